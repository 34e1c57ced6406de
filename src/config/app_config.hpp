// The generated application context: the build-time configuration (product
// name, identifier, version, the main window entry, deep-link scheme,
// updater settings), the package information, the default window icon, the
// embedded front end and the permission authority. Built once at start, on
// a thread of its own, and never changed afterwards.
#pragma once

#include "core/semver.hpp"

#include "config/permissions.hpp"
#include "core/platform/shell.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::config::app_config {

using Version = core::semver::Version;
// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]", or nothing.
inline std::optional<Version> parse_version(std::string_view text) { return core::semver::parse(text); }

struct Config {
    std::string product_name;
    std::string identifier;
    std::string version;
    std::string dev_url;                      // normalised; used by development builds only
    std::vector<core::platform::WindowSpec> windows;
    std::vector<std::string> link_schemes;    // from the "deep-link" settings, lower case
    std::string plugins_json;                 // {"deep-link": ..., "updater": ...}
    std::string updater_pubkey;               // Base64 public-key file
    bool require_signed_version = true;
    std::vector<std::string> packaging_icons; // 32, 128, 128@2x, icns, ico
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Context {
    Config config;
    PackageInfo package;
    const unsigned char* window_icon_rgba = nullptr;  // 32 x 32 RGBA
    std::size_t window_icon_size = 0;
    std::shared_ptr<const config::permissions::Authority> authority;
};

// The product's web site ("https://tidepost.app"), fixed at build time.
std::string_view product_site();

// The analytics client key the build was given (empty when none).
std::string_view analytics_client_key();

// Builds the context. Throws std::runtime_error when the development
// address or the version does not parse (a build fault).
Context build();

// The context of this process: `install` keeps the first one; `get` throws
// std::logic_error before one was installed.
void install(Context c);
const Context& get();
bool installed();

// The window entry with `label`, or nothing.
std::optional<core::platform::WindowSpec> window(const Context& c, std::string_view label);

// Lists the schemes of a deep-link settings text ({"desktop":{"schemes":[...]}}),
// lower case; entries that are not texts are skipped.
std::vector<std::string> schemes_of(std::string_view deep_link_settings_json);

// The embedded icons (tray image, default window icon, application logo).
struct Bytes {
    const unsigned char* data;
    std::size_t size;
};
Bytes tray_png();
Bytes app_icon_png();

}  // namespace tidepost::config::app_config

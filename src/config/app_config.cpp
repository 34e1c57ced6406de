/*
 * Turns the generated build constants into one context and holds it for the whole process. build()
 * works on a local Context and touches no shared state; install() moves the result to the heap
 * under the mutex, and get() and installed() read it from there. get() returns a reference that
 * outlives its lock, which holds only because the stored context is never replaced or reset.
 */
#include "config/app_config.hpp"

#include "app_config_gen.hpp"
#include "core/util.hpp"
#include "core/version.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <mutex>
#include <stdexcept>

namespace tidepost::icons::generated {
extern const char kTrayPng[];
extern const std::size_t kTrayPng_size;
extern const char kWindowIconRgba[];
extern const std::size_t kWindowIconRgba_size;
extern const char kAppIconPng[];
extern const std::size_t kAppIconPng_size;
}  // namespace tidepost::icons::generated

namespace tidepost::config::app_config {
namespace gen = generated;
namespace icons = tidepost::icons::generated;

namespace {

std::mutex g_mu;
std::unique_ptr<Context> g_context;

}  // namespace

// Parsing runs with exceptions off, so malformed text gives a value that is no object and the list
// comes back empty. {"desktop":{"schemes":["TidePost",7]}} gives just "tidepost".
std::vector<std::string> schemes_of(std::string_view settings) {
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(settings, nullptr, false);
    if (!j.is_object() || !j.contains("desktop") || !j["desktop"].is_object()) return out;
    // On a non-const value, operator[] adds a null for a missing key; the array check below then
    // covers both an absent and a mistyped list.
    auto& list = j["desktop"]["schemes"];
    if (!list.is_array()) return out;
    for (auto& s : list) {
        if (!s.is_string()) continue;
        out.push_back(core::util::ascii_lower(s.get<std::string>()));
    }
    return out;
}

Context build() {
    Context c;
    auto& cfg = c.config;
    cfg.product_name = gen::kProductName;
    cfg.identifier = gen::kIdentifier;
    cfg.version = core::version::program();
    // Checked here because the package entry below dereferences the result.
    auto version = parse_version(cfg.version);
    if (!version) throw std::runtime_error("the version " + cfg.version + " is no semantic version");
    // Written in the URL parser's normal form (the config tests hold it to
    // that), so a start need not load the parser's library to check it.
    cfg.dev_url = gen::kDevUrl;
    core::platform::WindowSpec w;
    w.label = gen::kWindowLabel;
    w.title = gen::kWindowTitle;
    w.width = gen::kWindowWidth;
    w.height = gen::kWindowHeight;
    w.min_width = gen::kWindowMinWidth;
    w.min_height = gen::kWindowMinHeight;
    w.start_page = gen::kWindowStartPage;
    cfg.windows.push_back(w);
    cfg.link_schemes = schemes_of(gen::kDeepLinkSettings);
    cfg.updater_pubkey = gen::kUpdaterPubkey;
    cfg.require_signed_version = gen::kUpdaterRequireSignedVersion;
    // This parse throws on malformed text, where schemes_of() would quietly return nothing. The
    // double braces around "installMode" matter: a list becomes an object only when its elements
    // are pairs that begin with a text, so a single pair of braces would give a two-item array.
    nlohmann::json plugins = {
        {"deep-link", nlohmann::json::parse(gen::kDeepLinkSettings)},
        {"updater",
         {{"pubkey", cfg.updater_pubkey},
          {"requireSignedVersion", gen::kUpdaterRequireSignedVersion},
          {"windows", {{"installMode", gen::kUpdaterWindowsInstallMode}}}}},
    };
    cfg.plugins_json = plugins.dump();
    cfg.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    c.package = {gen::kProductName, *version, gen::kAuthors, gen::kDescription, gen::kPackageName};
    // Borrowed from the embedded array, which lives as long as the program, so copies of the
    // context may share the pointer.
    c.window_icon_rgba = reinterpret_cast<const unsigned char*>(icons::kWindowIconRgba);
    c.window_icon_size = icons::kWindowIconRgba_size;
    c.authority = std::make_shared<config::permissions::Authority>(config::permissions::build());
    return c;
}

void install(Context c) {
    std::lock_guard lock(g_mu);
    // A later call changes nothing and its argument is dropped, which keeps references from get()
    // valid.
    if (!g_context) g_context = std::make_unique<Context>(std::move(c));
}

const Context& get() {
    std::lock_guard lock(g_mu);
    if (!g_context) throw std::logic_error("application context not built");
    return *g_context;
}

bool installed() {
    std::lock_guard lock(g_mu);
    return g_context != nullptr;
}

// Returns a copy of the first match, so changing it leaves the context as it was.
std::optional<core::platform::WindowSpec> window(const Context& c, std::string_view label) {
    for (auto& w : c.config.windows)
        if (w.label == label) return w;
    return std::nullopt;
}

Bytes tray_png() { return {reinterpret_cast<const unsigned char*>(icons::kTrayPng), icons::kTrayPng_size}; }
Bytes app_icon_png() { return {reinterpret_cast<const unsigned char*>(icons::kAppIconPng), icons::kAppIconPng_size}; }

std::string_view product_site() { return gen::kProductSite; }

std::string_view analytics_client_key() { return gen::kAnalyticsClientKey; }

}  // namespace tidepost::config::app_config

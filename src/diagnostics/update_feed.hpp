// The update feed's side of self-update: filling in the feed address, and
// reading the manifest it answers into the offer of a newer version (the
// version, the release notes, and the package's address and signature for
// this platform).
#pragma once

#include "core/semver.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::diagnostics::update_feed {

// What this build asks the feed for.
struct Platform {
    std::string target = "linux";
    std::string arch;                  // the build's architecture ("x86_64", "aarch64")
    std::string bundle_type = "tar";
};
// The platform this program was built for.
Platform this_platform();

// `address` with "{{target}}", "{{arch}}", "{{current_version}}" and
// "{{bundle_type}}" filled in, also where they are percent-encoded.
std::string fill(std::string_view address, const Platform& platform, std::string_view current_version);

struct Offer {
    std::string version;
    std::optional<std::string> notes;
    std::string url;        // the package's address
    std::string signature;  // Base64 text of the package's .minisig file
};

// The offer in `manifest`: none when its version is not above `running`; a
// failure text when the manifest cannot be read (no version, no package
// address or signature for this platform). The platform's entry is the one
// keyed "<target>-<arch>-<bundle_type>", else "<target>-<arch>", else the
// manifest's own "url" and "signature".
std::expected<std::optional<Offer>, std::string> read_manifest(const nlohmann::json& manifest, const Platform& platform,
                                                               const core::semver::Version& running);

}  // namespace tidepost::diagnostics::update_feed

// Semantic versions ("MAJOR.MINOR.PATCH[-PRE][+BUILD]"): reading one and
// ordering two by semantic-version precedence (pre-release identifiers
// compared one by one, numbers as numbers; build metadata ignored). The
// build's own version and the self-update's feed and minimum versions are
// read and compared here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidepost::core::semver {

struct Version {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::string pre, build;
};

// The version `text` spells, or nothing: three numbers without leading
// zeros, a pre-release of dot-separated identifiers ([0-9A-Za-z-]+, numeric
// ones without leading zeros) and build identifiers ([0-9A-Za-z-]+).
std::optional<Version> parse(std::string_view text);

// Negative, zero or positive as `a` orders before, with or after `b`.
int compare(const Version& a, const Version& b);

}  // namespace tidepost::core::semver

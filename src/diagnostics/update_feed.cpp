/*
 * Builds the address to ask for updates and turns the JSON answer into an offer, with no network
 * access of its own. One platform description serves both halves: its values fill the placeholders
 * in the address and form the keys looked up in the manifest. Reading keeps three outcomes apart:
 * an offer, nothing newer, and a failure text.
 */
#include "diagnostics/update_feed.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace tidepost::diagnostics::update_feed {
namespace {

// Works from left to right and steps past each inserted `to`, so inserted text is not searched
// again: a value containing `from` cannot make the loop run forever.
void replace_all(std::string& s, std::string_view from, std::string_view to, bool ignore_case) {
    auto eq = [&](std::size_t at) {
        if (at + from.size() > s.size()) return false;
        for (std::size_t i = 0; i < from.size(); ++i) {
            char a = s[at + i], b = from[i];
            if (ignore_case) {
                // tolower is undefined for negative values, which a plain char can hold for
                // non-ASCII bytes.
                a = static_cast<char>(std::tolower(static_cast<unsigned char>(a)));
                b = static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
            }
            if (a != b) return false;
        }
        return true;
    };
    for (std::size_t at = 0; at < s.size();) {
        if (eq(at)) {
            s.replace(at, from.size(), to);
            at += to.size();
        } else {
            ++at;
        }
    }
}

std::optional<std::string> text(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Platform this_platform() {
    Platform p;
#if defined(__x86_64__)
    p.arch = "x86_64";
#elif defined(__aarch64__)
    p.arch = "aarch64";
#elif defined(__i386__)
    p.arch = "i686";
#elif defined(__arm__)
    p.arch = "armv7";
#else
    p.arch = "unknown";
#endif
    return p;
}

std::string fill(std::string_view address, const Platform& platform, std::string_view current_version) {
    std::string out(address);
    const std::pair<std::string_view, std::string_view> names[] = {{"target", platform.target},
                                                                   {"arch", platform.arch},
                                                                   {"current_version", current_version},
                                                                   {"bundle_type", platform.bundle_type}};
    for (auto [name, value] : names) {
        // In a format string a doubled brace stands for one, so this yields {{target}} for the
        // name target.
        replace_all(out, fmt::format("{{{{{}}}}}", name), value, false);
        // Hex digits in percent-encoding may be written in either case, so %7b has to match as
        // well.
        replace_all(out, fmt::format("%7B%7B{}%7D%7D", name), value, true);
    }
    return out;
}

std::expected<std::optional<Offer>, std::string> read_manifest(const nlohmann::json& manifest, const Platform& platform,
                                                               const core::semver::Version& running) {
    if (!manifest.is_object()) return std::unexpected(std::string("升级清单不是 JSON 对象"));
    auto version_text = text(manifest, "version");
    if (!version_text) version_text = text(manifest, "name");
    if (!version_text) return std::unexpected(std::string("升级清单里没有版本号"));
    std::string_view v = *version_text;
    if (v.starts_with('v')) v.remove_prefix(1);
    auto version = core::semver::parse(v);
    if (!version) return std::unexpected(fmt::format("升级清单里的版本号 {} 不对", *version_text));
    // Checked before the package fields, so a manifest without this platform is no failure while
    // it has nothing newer.
    if (core::semver::compare(*version, running) <= 0) return std::optional<Offer>{};

    const nlohmann::json* entry = &manifest;
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && platforms->is_object()) {
        // The more specific key goes first: linux-x86_64-tar, then linux-x86_64. If neither names
        // an object, `entry` stays the manifest itself.
        for (auto key : {fmt::format("{}-{}-{}", platform.target, platform.arch, platform.bundle_type),
                         fmt::format("{}-{}", platform.target, platform.arch)}) {
            if (auto it = platforms->find(key); it != platforms->end() && it->is_object()) {
                entry = &*it;
                break;
            }
        }
    }
    Offer offer;
    offer.version = std::string(v);
    // Address and signature come from the same entry; a platform entry lacking one of them fails
    // instead of borrowing it from the top level.
    auto url = text(*entry, "url");
    auto signature = text(*entry, "signature");
    if (!url || url->empty()) return std::unexpected(std::string("升级清单里没有这个平台的下载地址"));
    if (!signature || signature->empty()) return std::unexpected(std::string("升级清单里没有这个平台的签名"));
    offer.url = *url;
    offer.signature = *signature;
    offer.notes = text(manifest, "notes");
    return std::optional<Offer>(std::move(offer));
}

}  // namespace tidepost::diagnostics::update_feed

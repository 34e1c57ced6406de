/*
 * Reduces a JSON value to the parts analytics may keep, and derives a language tag from the
 * environment. `clean_map` refuses members by key and hands the rest to `clean`, which checks
 * texts, shortens arrays and goes back into `clean_map` for nested objects. Both append the keys
 * of refused values to the caller's `dropped` and never clear it, so one list collects a whole
 * tree.
 */
#include "diagnostics/analytics_clean.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace tidepost::diagnostics::analytics {

namespace {

constexpr int kMaxDepth = 5;
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxArray = 100;

// Entries must be lower case, as the lowered key is compared whole: "Email" is refused,
// "email_count" is not.
constexpr std::array<std::string_view, 23> kSensitive = {
    "body",     "html",        "text",          "token",        "email",          "passwd",
    "cookie",   "secret",      "raw_ip",        "ip",           "subject",        "content",
    "message",  "filename",    "password",      "attachment",   "attachments",    "attachment_content",
    "access_token", "sender_email", "recipient_email", "refresh_token", "authorization"};

// The size must match the number of entries: a spare slot would be an empty view, which is found
// in any text and would refuse every string.
constexpr std::array<std::string_view, 7> kMarkup = {"<script", "<img", "<iframe", "onerror=", "data:/", "file:/",
                                                     "union select"};

bool sensitive(const std::string& key) {
    auto lower = core::util::to_lower(key);
    return std::find(kSensitive.begin(), kSensitive.end(), lower) != kSensitive.end();
}

// A word with "@" past its first character and a "." after that "@".
bool holds_address(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size()) {
            auto [c, n] = core::util::next_char(text, i);
            if (!core::util::is_space(c)) break;
            i += n;
        }
        std::size_t start = i;
        while (i < text.size()) {
            auto [c, n] = core::util::next_char(text, i);
            if (core::util::is_space(c)) break;
            i += n;
        }
        auto word = text.substr(start, i - start);
        auto at = word.find('@');
        if (at != std::string_view::npos && at != 0 && word.find('.', at + 1) != std::string_view::npos) return true;
    }
    return false;
}

// A run of digits and dots that reads as a dotted IPv4 address.
bool holds_ipv4(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto is_part = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
        while (i < text.size() && !is_part(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && is_part(text[i])) ++i;
        if (i > start && i - start <= 15) {
            std::string piece(text.substr(start, i - start));
            in_addr addr{};
            // inet_pton takes exactly four decimal parts of 0..255.
            if (inet_pton(AF_INET, piece.c_str(), &addr) == 1) return true;
        }
    }
    return false;
}

bool text_allowed(const std::string& key, const std::string& text) {
    if (core::util::char_length(text) > kMaxText) return false;
    auto lower = core::util::to_lower(text);
    for (auto m : kMarkup)
        if (lower.find(m) != std::string::npos) return false;
    // Domain keys skip only the address and IPv4 scans; length and markup have been checked by
    // now.
    if (key.ends_with("_domain")) return true;
    return !holds_address(lower) && !holds_ipv4(lower);
}

}  // namespace

nlohmann::json clean_map(const nlohmann::json& map, int depth, std::vector<std::string>& dropped) {
    auto out = nlohmann::json::object();
    if (!map.is_object()) return out;
    for (const auto& [key, value] : map.items()) {
        if (sensitive(key)) {
            dropped.push_back(key);
            continue;
        }
        if (auto v = clean(key, value, depth, dropped)) out[key] = std::move(*v);
    }
    return out;
}

std::optional<nlohmann::json> clean(const std::string& key, const nlohmann::json& value, int depth,
                                    std::vector<std::string>& dropped) {
    auto drop = [&]() -> std::optional<nlohmann::json> {
        dropped.push_back(key);
        return std::nullopt;
    };
    // Counted from depth 0, an object at depth 5 is still entered, but its members are at 6 and
    // dropped, which leaves {}.
    if (depth > kMaxDepth) return drop();
    if (value.is_null() || value.is_boolean() || value.is_number()) return value;
    if (value.is_string()) {
        if (!text_allowed(key, value.get_ref<const std::string&>())) return drop();
        return value;
    }
    if (value.is_array()) {
        auto out = nlohmann::json::array();
        std::size_t n = 0;
        for (const auto& e : value) {
            // Stops at the 101st element; refused ones count too, and the tail is cut without a
            // note in `dropped`.
            if (n++ == kMaxArray) break;
            if (auto v = clean(key, e, depth + 1, dropped)) out.push_back(std::move(*v));
        }
        return out;
    }
    return clean_map(value, depth + 1, dropped);
}

std::optional<std::string> locale_of(const EnvRead& env) {
    auto value = env("LC_ALL");
    if (!value || !core::util::utf8_valid(*value)) value = env("LANG");
    if (!value || !core::util::utf8_valid(*value)) return std::nullopt;
    // "zh_CN.UTF-8" becomes "zh-CN"; "C.UTF-8" is cut to "C" and refused as shorter than two.
    std::string tag = value->substr(0, value->find('.'));
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (tag.size() < 2 || tag.size() > 10 || tag == "POSIX") return std::nullopt;
    return tag;
}

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied, since a later change of the environment may invalidate the pointer.
    return std::string(v);
}

}  // namespace tidepost::diagnostics::analytics

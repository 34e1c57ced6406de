/*
 * Small text helpers without shared state: trimming, cutting, choosing between wordings and
 * reading strings out of JSON. Trimming and cutting work on whole UTF-8 characters through
 * `core::util`, so multi-byte characters are not split.
 */
#include "core/page_text.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::core::page_text {

namespace {

bool trimmed(char32_t c) { return c == 0xFEFF || util::is_space(c); }

}  // namespace

std::string_view js_trim(std::string_view s) {
    // `start` at the text's size means that no character has been kept yet. `end` moves past each
    // kept character, so inner blanks survive: " a b " gives start 1 and end 4, hence "a b".
    std::size_t start = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = util::next_char(s, i);
        if (!trimmed(cp)) {
            if (start == s.size()) start = i;
            end = i + n;
        }
        i += n;
    }
    return start == s.size() ? s.substr(0, 0) : s.substr(start, end - start);
}

std::string slice_utf16(std::string_view text, std::size_t max) { return std::string(util::utf16_prefix(text, max)); }

std::string text(std::string_view lang, std::string_view zh, std::string_view en) {
    return std::string(lang == "en" ? en : zh);
}

std::string_view plural(std::size_t n, std::string_view one, std::string_view other) { return n == 1 ? one : other; }

std::vector<std::string> label_keys_of(const nlohmann::json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& e : value)
        if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
    return out;
}

}  // namespace tidepost::core::page_text

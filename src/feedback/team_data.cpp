/*
 * Holds the text helpers and the derivation step of the team chat, working only on values already
 * in memory. settle turns a loaded Chat's address, label keys and flows into its derived members,
 * while the trimming and cutting helpers give proposals and confirm requests the same idea of
 * blank and too long.
 */
#include "feedback/team_context.hpp"

#include "core/page_text.hpp"
#include "core/util.hpp"
#include "guidance/content/text.hpp"

#include <algorithm>

// The pure half of the team chat's context: what the readers of AI answers
// and confirm requests use, built without the server layers.
namespace tidepost::feedback::team_feedback {

using nlohmann::json;
namespace util = core::util;

json Flow::view() const {
    return {{"id", id}, {"name", name}, {"enabled", enabled}, {"priority", priority}, {"labelKeys", label_keys}};
}

std::string domain_of(std::string_view address) {
    const auto at = address.rfind('@');
    const auto part = at == std::string_view::npos ? address : address.substr(at + 1);
    return util::lower_full(util::trim(part));
}

std::string units_prefix(std::string_view text, std::size_t units) { return std::string(util::utf16_prefix(text, units)); }

std::string trimmed_text(const json& object, const char* member) {
    const auto* t = api::http::text_member(object, member);
    return t ? std::string(core::page_text::js_trim(*t)) : std::string();
}

std::string cleaned_text(const json& object, const char* member, std::size_t max) {
    auto text = guidance::content::clean_text(api::http::member_or_null(object, member), max);
    // The trim only decides whether anything is left; the text returned is the cleaned one, not
    // the trimmed one.
    return core::page_text::js_trim(text).empty() ? std::string() : text;
}

bool same_rule_name(std::string_view a, std::string_view b) {
    return util::lower_full(util::trim(a)) == util::lower_full(util::trim(b));
}

// Clears or resets what it derives before filling it, so it can run again on the same chat.
void settle(Chat& chat) {
    chat.sender_domain = domain_of(chat.sender_address);
    chat.label_names.clear();
    for (const auto& key : chat.label_keys) {
        auto it = std::find_if(chat.labels.begin(), chat.labels.end(), [&](const auto& l) { return l.key == key; });
        chat.label_names.push_back(it != chat.labels.end() ? it->name : key);
    }
    chat.flow_name.reset();
    for (const auto& f : chat.flows) {
        if (!f.enabled) continue;
        // One shared label key is enough for a rule to cover the e-mail, and the search stops at
        // the first such rule.
        const bool covers = std::any_of(f.label_keys.begin(), f.label_keys.end(), [&](const auto& k) { return holds(chat.label_keys, k); });
        if (covers) {
            chat.flow_name = f.name;
            break;
        }
    }
    chat.has_workflow = chat.flow_name.has_value();
}

std::string with_max(std::string_view lang, Pair pair, long long number) {
    std::string text = pair.in(lang);
    const std::string digits = std::to_string(number);
    // The search resumes behind the inserted digits; 5 is the length of "{max}".
    for (auto at = text.find("{max}"); at != std::string::npos; at = text.find("{max}", at + digits.size()))
        text.replace(at, 5, digits);
    return text;
}

}  // namespace tidepost::feedback::team_feedback

/*
 * Turns a loaded Context into the JSON and texts of the feedback chat, and reads a few small
 * values from rows and request bodies. One Context feeds two outputs: chat_input carries the
 * e-mail's texts, the label descriptions and the handling verdict, while view keeps to keys, names
 * and short rules. Both give a rule's number as its id, the same number the proposal reader looks
 * up for conflicts. The Context methods only read, so its fields must be filled before they are
 * called.
 */
#include "feedback/context_data.hpp"

#include "core/util.hpp"

#include <algorithm>

namespace tidepost::feedback {

using nlohmann::json;
namespace util = core::util;

// The page's language choice, as core::page_text::text makes it; that module
// also reads numbers the way the page does, which the fuzz build's library
// cannot compile, so the one line stands here.
std::string Pair::in(std::string_view lang) const { return std::string(lang == "en" ? en : zh); }

bool holds(const std::vector<std::string>& list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

std::optional<std::string> text_opt(const json& row, const char* name) {
    if (const auto* t = api::http::text_member(row, name)) return *t;
    return std::nullopt;
}

// Tolerates missing members: a count that is absent, not an integer or out of range becomes 0, and
// any non-null user_touched_at marks the work as touched.
WorkInfo WorkInfo::from_row(const json& row) {
    WorkInfo w;
    w.status = api::http::text_or_empty(row, "status");
    w.app_id = text_opt(row, "app_id");
    const auto& count = api::http::member_or_null(row, "email_count");
    if (count.is_number_integer()) w.email_count = util::json_int64(count).value_or(0);
    w.user_touched = !api::http::member_or_null(row, "user_touched_at").is_null();
    return w;
}

// An unknown action type gives none rather than "skip", so an unfamiliar value is not taken for a
// decision.
std::optional<std::string> handling_of_action(const std::optional<std::string>& action_type) {
    if (!action_type) return std::nullopt;
    if (*action_type == "reply_required" || *action_type == "action_required") return "handle";
    if (*action_type == "fyi" || *action_type == "noise") return "skip";
    return std::nullopt;
}

std::expected<std::string, Error> read_email_id(const json& body, std::string_view lang) {
    const auto* raw = api::http::text_member(body, "emailId");
    const auto id = util::trim(raw ? std::string_view(*raw) : std::string_view());
    // The length is tested besides the UUID form, so only 36-character ids pass; a missing member
    // arrives here as empty text and ends in the 400.
    if (id.size() == 36 && util::is_uuid(id)) return std::string(id);
    return std::unexpected(Error(400, Pair{"缺少邮件", "Email is missing"}.in(lang)));
}

std::string Context::name_of(std::string_view key) const {
    for (const auto& l : labels)
        if (l.key == key) return l.name;
    // A key without a visible label stands for itself, so names_of returns as many entries as it
    // was given.
    return std::string(key);
}

std::vector<std::string> Context::names_of(const std::vector<std::string>& keys) const {
    std::vector<std::string> out;
    out.reserve(keys.size());
    for (const auto& k : keys) out.push_back(name_of(k));
    return out;
}

std::string Context::label_names() const {
    if (ai_labels.empty()) return Pair{"没有分类", "No category"}.in(lang);
    std::string out;
    for (const auto& name : names_of(ai_labels)) {
        if (!out.empty()) out += "、";
        out += name;
    }
    return out;
}

json Context::handling_verdict() const {
    // The order decides: existing work outweighs a "no_action" state, which in turn outweighs the
    // action type. With no work, "no_action" and "action_required" therefore give "skip".
    if (work) return "handle";
    if (handling_state == "no_action") return "skip";
    if (auto h = handling_of_action(action_type)) return *h;
    return nullptr;
}

json Context::chat_input() const {
    json shown_labels = json::array();
    for (const auto& l : labels)
        shown_labels.push_back({{"key", l.key}, {"name", l.name}, {"description", util::char_prefix(l.description, 500)}});
    json shown_rules = json::array();
    for (const auto& r : rules)
        shown_rules.push_back({{"id", r.number},
                               {"senderDomain", r.sender_domain},
                               {"subject", r.subject},
                               {"handling", r.handling},
                               {"note", r.note}});
    return {{"subject", subject},
            {"senderAddress", sender_address},
            {"senderDomain", sender_domain},
            {"summary", ai_summary},
            {"reason", ai_reason},
            {"preview", body_preview},
            {"handling", handling_verdict()},
            {"labelNames", names_of(ai_labels)},
            {"workTitle", work_title ? json(*work_title) : json()},
            {"labels", std::move(shown_labels)},
            {"rules", std::move(shown_rules)}};
}

json Context::view() const {
    json shown_labels = json::array();
    for (const auto& l : labels) shown_labels.push_back({{"key", l.key}, {"name", l.name}});
    json shown_rules = json::array();
    for (const auto& r : rules)
        shown_rules.push_back(
            {{"id", r.number}, {"senderDomain", r.sender_domain}, {"handling", r.handling}, {"note", r.note}});
    return {{"senderDomain", sender_domain},
            {"labels", std::move(shown_labels)},
            {"labelKeys", ai_labels},
            {"labelsBefore", labels_before_edit},
            {"rules", std::move(shown_rules)}};
}

}  // namespace tidepost::feedback

/*
 * Builds the history of one e-mail as JSON entries ready to show. One entry for the mail's arrival
 * is made from the item itself, each stored event is turned into an entry by entry_of, and
 * newest_first then puts them all in order. Titles and actors are worked out from the event's
 * kind, its metadata and the caller's scope, with general wording where an event says too little.
 * Missing members do not stop an entry from being made.
 */
#include "inbox/timeline.hpp"

#include "core/util.hpp"
#include "inbox/items.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>

namespace tidepost::inbox::timeline {

namespace {

using nlohmann::json;
using api::http::member_or_null;
using api::http::text_member;

std::optional<std::string_view> text_of(const json& row, const char* key) {
    if (const auto* t = text_member(row, key)) return *t;
    return std::nullopt;
}

// The first source that fits wins: a label edit is spelled out from its old and new labels, then
// comes a non-empty title in the metadata, then the fixed table, and last a general text. A label
// edit therefore ignores a stored title.
std::string action_title(const json& event, const json& meta, const std::vector<labels::catalog::Label>& catalog,
                         const account::remote::Scope& scope) {
    const auto key = text_of(event, "action_key");
    if (key == "labels_edited")
        return "修改分类：" + labels::catalog::names(catalog, member_or_null(meta, "from"), scope.profile_id) + " → " +
               labels::catalog::names(catalog, member_or_null(meta, "to"), scope.profile_id);
    if (const auto* title = text_member(meta, "title"); title && !title->empty()) return *title;
    static const std::pair<std::string_view, std::string_view> titles[] = {
        {"share_created", "生成分享链接"},       {"share_revoked", "撤销分享链接"},
        {"email_replied", "回复邮件"},           {"email_forwarded", "转发邮件"},
        {"history_archived", "按历史归档"},      {"undo_no_action", "撤销“确认无需处理”"},
        {"auto_rule_created", "建了自动无需处理规则"},
    };
    // Comparing an absent key with a text, as above, is simply false, but reading it with * needs
    // this check.
    if (key)
        for (const auto& [k, t] : titles)
            if (k == *key) return std::string(t);
    return "系统动作";
}

std::string actor_of(const json& event, const account::remote::Scope& scope) {
    const auto type = text_of(event, "actor_type");
    if (type == "ai") return "AI";
    if (type == "rule") return "规则";
    if (type == "system") return "系统";
    if (type == "webhook") {
        if (const auto* ext = text_member(event, "actor_external")) return "外部系统（" + *ext + "）";
        return "外部系统";
    }
    // Reached for every other actor type and for none at all. Only the caller is named; any other
    // profile, or a missing one, is shown as a member.
    const auto* actor = text_member(event, "actor_profile_id");
    if (actor && *actor == scope.profile_id) return scope.display_name.empty() ? "我" : scope.display_name;
    return "成员";
}

json entry_of(const json& event, const std::vector<labels::catalog::Label>& catalog,
              const account::remote::Scope& scope) {
    const json& raw_meta = member_or_null(event, "metadata");
    // Metadata that is not an object is replaced by an empty one, so the lookups below can treat
    // it as having no members.
    const json meta = raw_meta.is_object() ? raw_meta : json::object();
    const auto kind = text_of(event, "event_kind");
    const json& id = member_or_null(event, "id");
    // The prefix keeps an event's id apart from the fixed "received" of the arrival entry. A text
    // id is taken directly, other types are written out as text.
    json e = {{"id", "event:" + (id.is_string() ? id.get<std::string>() : core::util::json_text(id))},
              {"at", member_or_null(event, "created_at")},
              {"actor", actor_of(event, scope)},
              {"actorType", member_or_null(event, "actor_type")},
              {"detail", member_or_null(event, "reason")}};
    if (kind == "state") {
        e["kind"] = "state";
        e["title"] = items::state_name(text_of(event, "from_state"), meta, false) + " → " +
                     items::state_name(text_of(event, "to_state"), meta, true);
    } else if (kind == "stage") {
        e["kind"] = "node";
        std::string label;
        // The label in the metadata goes before the stage's key; with neither, the brackets in the
        // title stay empty.
        if (const auto* l = text_member(meta, "label")) label = *l;
        else if (const auto* s = text_member(event, "stage_key")) label = *s;
        const json& reset = member_or_null(meta, "reset");
        // Only a boolean true makes this a step back; a text "true" or the number 1 still reads as
        // completed.
        e["title"] = reset.is_boolean() && reset.get<bool>() ? "节点「" + label + "」回退" : "完成「" + label + "」";
    } else if (kind == "action") {
        e["kind"] = "action";
        e["title"] = action_title(event, meta, catalog, scope);
    } else {
        e["kind"] = "event";
        e["title"] = "事件";
    }
    return e;
}

}  // namespace

// Parses each time once and keeps it beside its value, so sorting does not parse again at every
// comparison. Values are moved out and back, and the vector is refilled in place.
void newest_first(std::vector<json>& values, const char* key) {
    std::vector<std::pair<std::optional<std::chrono::system_clock::time_point>, json>> keyed;
    keyed.reserve(values.size());
    for (auto& v : values) {
        const auto* t = text_member(v, key);
        keyed.emplace_back(t ? core::util::parse_rfc3339(*t) : std::nullopt, std::move(v));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        // Values without a readable time go last, and two of them count as equal, which keeps the
        // ordering consistent for the sort. No time, 10:00, 12:00 becomes 12:00, 10:00, no time;
        // equal times keep the order they came in.
        if (!a.first || !b.first) return a.first.has_value() && !b.first.has_value();
        return *a.first > *b.first;
    });
    values.clear();
    for (auto& [t, v] : keyed) values.push_back(std::move(v));
}

std::vector<json> timeline(const json& item, const std::vector<json>& events,
                           const std::vector<labels::catalog::Label>& catalog, const account::remote::Scope& scope) {
    std::string sender;
    // An empty sender name counts as missing and gives way to the address.
    if (const auto* name = text_member(item, "senderName"); name && !name->empty()) sender = *name;
    else if (const auto* address = text_member(item, "senderAddress")) sender = *address;
    std::vector<json> out;
    out.reserve(events.size() + 1);
    out.push_back({{"id", "received"},
                   {"at", member_or_null(item, "receivedAt")},
                   {"kind", "event"},
                   {"actor", "系统"},
                   {"actorType", "system"},
                   {"title", "收到邮件"},
                   {"detail", sender + " → " + api::http::text_or_empty(item, "mailboxEmail")}});
    for (const auto& event : events) out.push_back(entry_of(event, catalog, scope));
    newest_first(out, "at");
    return out;
}

}  // namespace tidepost::inbox::timeline

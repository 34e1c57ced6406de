/*
 * Lists, creates, changes and deletes a team's automatic no-action rules. Bodies for creation and
 * change go through parse_rule, which returns only checked fields ready to be written; creation
 * from a sender builds its fields itself. Conditions pass through the Conditions type on the way
 * in and out, so stored and listed rules have the same form. Queries on the rules start from
 * in_team().
 */
#include "labels/rules/auto_rules.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "labels/rules/conditions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::labels::rules {

namespace {

using api::http::ApiError;
using nlohmann::json;

constexpr const char* kTable = "mail_auto_no_action_rules";
// Counted in characters, for names typed by the user and for those generated from a sender.
constexpr std::size_t kNameLimit = 180;
constexpr std::uint64_t kListLimit = 200;

// Returns the bare std::unexpected, which converts both to a handler's Result and to parse_rule's
// expected value.
std::unexpected<ApiError> refuse(long status, const char* message) { return std::unexpected(ApiError(status, message)); }

// A priority: a JSON integer within 64 bits signed, or a text of one.
std::optional<std::int64_t> priority_of(const json& v) {
    // The text " 10 " gives 10, the same as the number 10.
    if (v.is_string()) return core::util::parse_signed(core::util::trim(v.get_ref<const std::string&>()));
    return core::util::json_int64(v);
}

// A sender address: one "@" with something on both sides, no white space.
bool plausible_address(std::string_view address) {
    const auto at = address.find('@');
    // "a@b" passes; "@b", "a@" and "a@b@c" are refused.
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size() || address.find('@', at + 1) != std::string_view::npos)
        return false;
    // Steps by whole characters rather than bytes, so that white space of several bytes is
    // recognised too.
    for (std::size_t i = 0; i < address.size();) {
        auto [c, n] = core::util::next_char(address, i);
        if (core::util::is_space(c)) return false;
        i += n;
    }
    return true;
}

// An enabled rule whose only condition kind is sender addresses, one of them `address`.
std::optional<json> equal_sender_rule(const std::vector<json>& rules, const std::string& address) {
    // Nothing here looks at `enabled`: the caller's query must already have filtered on it.
    for (const auto& r : rules) {
        auto c = Conditions::from_value(api::http::member_or_null(r, "conditions"));
        if (!c.sender_domains.empty() || !c.labels.empty() || !c.subject_keywords.empty()) continue;
        // Only the stored address is normalised here, so `address` must arrive trimmed and in
        // lower case. A rule listing several senders matches if one of them is equal.
        if (std::any_of(c.sender_addresses.begin(), c.sender_addresses.end(),
                        [&](const std::string& a) { return core::util::lower_full(core::util::trim(a)) == address; }))
            return r;
    }
    return std::nullopt;
}

}  // namespace

std::expected<json, ApiError> parse_rule(const json* body, bool partial) {
    json fields = json::object();
    // A change without a usable body yields no fields, while a creation fails on the name, its
    // first required member.
    if (!body || !body->is_object()) {
        if (partial) return fields;
        return refuse(400, "规则名称不能为空");
    }
    // On creation a missing name gets in here and is refused as empty. On a change the name is
    // tested only if present, and a null or blank one is refused as well.
    if (body->contains("name") || !partial) {
        const auto* text = api::http::text_member(*body, "name");
        auto name = core::util::char_prefix(core::util::trim(text ? *text : std::string()), kNameLimit);
        if (name.empty()) return refuse(400, "规则名称不能为空");
        fields["name"] = std::move(name);
    }
    // "enabled" and "priority" stay out of the result when not given: a change then leaves them
    // alone, and create() supplies its own defaults.
    if (body->contains("enabled")) {
        if (!(*body)["enabled"].is_boolean()) return refuse(400, "启用状态只能是开或关");
        fields["enabled"] = (*body)["enabled"];
    }
    if (body->contains("priority")) {
        auto priority = priority_of((*body)["priority"]);
        if (!priority) return refuse(400, "顺序要填整数");
        fields["priority"] = *priority;
    }
    // Given conditions are written as a whole, so a change has to send every condition that should
    // remain.
    if (body->contains("conditions") || !partial) {
        auto c = Conditions::from_value(api::http::member_or_null(*body, "conditions"));
        if (c.empty()) return refuse(400, "至少填一项条件：没有条件的规则会把所有邮件都判成无需处理");
        fields["conditions"] = c.to_value();
    }
    return fields;
}

json present(json row) {
    // Anything but an object is handed back untouched.
    if (!row.is_object()) return row;
    row["conditions"] = Conditions::from_value(api::http::member_or_null(row, "conditions")).to_value();
    return row;
}

api::http::Result list(const core::state::AppState& state, const account::remote::Remote* as) {
    auto remote = account::remote::connect_or(state, as);
    if (!remote) return std::unexpected(remote.error());
    auto q = remote->in_team();
    // Rules of equal priority appear in the order they were created.
    q.param("select", "id,name,enabled,priority,conditions,created_at,updated_at").order("priority.asc,created_at.asc");
    q.param("limit", kListLimit);
    auto rows = remote->rows(kTable, q);
    if (!rows) return std::unexpected(rows.error());
    json rules = json::array();
    for (auto& r : *rows) rules.push_back(present(std::move(r)));
    return api::http::Resp::json({{"rules", std::move(rules)}, {"canManageTeam", remote->scope.team_role == "team_admin"}});
}

api::http::Result create(const core::state::AppState& state, const api::http::Req& req, const account::remote::Remote* as) {
    auto parsed = req.json();
    // Null for a body that is unreadable or not an object; parse_rule then refuses it. The pointer
    // refers into `parsed`, which has to outlive it.
    const json* body = parsed && parsed->is_object() ? &*parsed : nullptr;
    auto remote = account::remote::connect_or(state, as);
    if (!remote) return std::unexpected(remote.error());

    json fields;
    std::optional<std::string> from_email;  // the sender as stored on the e-mail the rule was made from
    // "senderAddress" always selects the shortcut, and any conditions beside it are ignored.
    // "emailId" selects it only without "conditions"; with them, the body is an ordinary rule and
    // no event is left on the e-mail.
    const bool sender_rule = body && (body->contains("senderAddress") || (body->contains("emailId") && !body->contains("conditions")));
    if (sender_rule) {
        const auto* email_id = api::http::text_member(*body, "emailId");
        if (email_id && !email_id->empty()) {
            auto q = remote->in_team();
            // An e-mail of another team or one already deleted is not found, which gives 404.
            q.param("select", "id,sender_address").filter("id", "eq", *email_id).filter("deleted_at", "is", "null");
            auto row = remote->row("email_messages", q);
            if (!row) return std::unexpected(row.error());
            if (!*row) return refuse(404, "邮件不存在");
            // Kept even when the body names an address itself, because the event written at the
            // end needs it.
            from_email = api::http::text_or_empty(**row, "sender_address");
        }
        const auto* given = api::http::text_member(*body, "senderAddress");
        const std::string address = core::util::lower_full(core::util::trim(given ? *given : from_email.value_or("")));
        if (!plausible_address(address)) return refuse(400, "发件地址不对");

        auto q = remote->in_team();
        q.filter("enabled", "eq", true).param("select", "id,conditions").param("limit", kListLimit);
        auto rules = remote->rows(kTable, q);
        if (!rules) return std::unexpected(rules.error());
        // Repeating the request is harmless: it returns the existing rule's id, and neither a row
        // nor an event is written.
        if (auto existing = equal_sender_rule(*rules, address)) {
            return api::http::Resp::json(
                {{"success", true}, {"id", api::http::text_or_empty(*existing, "id")}, {"existed", true}});
        }
        Conditions c;
        c.sender_addresses = {address};
        fields = {{"name", core::util::char_prefix("发件人 " + address + " 的邮件自动无需处理", kNameLimit)}, {"conditions", c.to_value()}};
    } else {
        auto checked = parse_rule(body, false);
        if (!checked) return std::unexpected(checked.error());
        fields = std::move(*checked);
    }

    json row = {{"organization_id", remote->scope.organization_id},
                {"team_id", remote->scope.team_id},
                {"enabled", true},
                {"priority", 100},
                {"created_by", remote->scope.profile_id}};
    // Checked fields replace the defaults, so a given priority of 5 overrides 100. Neither branch
    // puts the space or the creator into `fields`, so those come from the connection alone.
    row.update(fields);
    auto written = remote->db->write(remote->token, "POST", kTable, server::serverdb::Query(), row);
    if (!written) return std::unexpected(account::remote::db_error(std::move(written.error())));
    // Stays empty when the server returns no row or no text id. The creation still counts as a
    // success, with a null id and no event.
    std::optional<std::string> id;
    if (!written->empty())
        if (const auto* text = api::http::text_member(written->front(), "id")) id = *text;

    // `from_email` is set only in the sender branch, which requires a body, so `body` is not null
    // here.
    if (from_email && id) {
        const auto email_id = api::http::text_or_empty(*body, "emailId");
        const std::string reason = "以后 " + *from_email + " 发来的邮件都自动无需处理";
        auto event = remote->add_action_event(email_id, "auto_rule_created", reason, {{"rule_id", *id}, {"title", "建了自动无需处理规则"}});
        // The rule already exists by now, so a failed event is logged and the request still
        // succeeds.
        if (!event) core::logging::write("[RULES] 规则已建好，处理记录没写上：{}", event.error().message);
    }
    return api::http::Resp::json({{"success", true}, {"id", id ? json(*id) : json(nullptr)}, {"existed", false}});
}

api::http::Result update(const core::state::AppState& state, const api::http::Req& req, const account::remote::Remote* as) {
    auto body = req.json();
    // Points into `body`, which therefore has to live until the filter below has used it.
    const auto* id = body ? api::http::text_member(*body, "id") : nullptr;
    if (!body || !body->is_object() || !id || id->empty()) return refuse(400, "缺少规则 ID");
    // The partial check returns only the members given, so columns not mentioned keep their
    // values. A body with just an id changes nothing but the update time.
    auto fields = parse_rule(&*body, true);
    if (!fields) return std::unexpected(fields.error());
    (*fields)["updated_at"] = core::util::now_iso();
    auto remote = account::remote::connect_or(state, as);
    if (!remote) return std::unexpected(remote.error());
    auto q = remote->in_team();
    q.filter("id", "eq", *id);
    auto rows = remote->update(kTable, q, *fields);
    if (!rows) return std::unexpected(rows.error());
    // No changed row means that the team has no rule with this id.
    if (rows->empty()) return refuse(404, "规则不存在");
    return api::http::Resp::json({{"success", true}});
}

api::http::Result remove(const core::state::AppState& state, const api::http::Req& req, const account::remote::Remote* as) {
    auto id = req.query("id");
    if (!id) return refuse(400, "缺少规则 ID");
    auto remote = account::remote::connect_or(state, as);
    if (!remote) return std::unexpected(remote.error());
    auto q = remote->in_team();
    // Added to the team's own query, so an id belonging to another team matches nothing.
    q.filter("id", "eq", *id);
    if (auto gone = remote->remove(kTable, q); !gone) return std::unexpected(gone.error());
    return api::http::Resp::json({{"success", true}});
}

}  // namespace tidepost::labels::rules

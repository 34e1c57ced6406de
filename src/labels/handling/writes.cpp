/*
 * Holds the database side of handling: guarded state writes for one e-mail or a group, the search
 * for a conversation's unsettled peers, and the lookup of past state events. Each write sets the
 * state together with its source, snooze end, actor and reason, so no value of the former state
 * lingers. The peers found by `grouped_peers` are meant for `settle_peers`, which checks again
 * that they are unsettled. Queries on e-mails and the feed are bound to the team; the event lookup
 * goes by e-mail id alone, so its callers load the e-mail first.
 */
#include "labels/handling/writes.hpp"

#include "core/util.hpp"
#include "inbox/items.hpp"
#include "labels/handling/body.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::labels::handling {

namespace {

using api::http::member_or_null;
using api::http::text_member;
using nlohmann::json;

constexpr const char* kEmails = "email_messages";
constexpr const char* kFeed = "inbox_mail_workflow_feed";
constexpr std::size_t kBlock = 100;
constexpr std::size_t kPeerRows = 500;
constexpr std::size_t kReasonLimit = 2000;

std::vector<std::string> unsettled() { return std::vector<std::string>(std::begin(kUnsettled), std::end(kUnsettled)); }

}  // namespace

// The id comes from the caller, not from the row. A row without a state keeps the member's
// default, while the other fields stay empty.
HandlingEmail HandlingEmail::from_row(std::string_view id, const json& row) {
    HandlingEmail e;
    e.id = std::string(id);
    if (auto s = text_of(row, "handling_state")) e.handling_state = std::move(*s);
    e.state_actor_type = text_of(row, "state_actor_type");
    e.action_type = text_of(row, "action_type");
    e.importance = text_of(row, "importance");
    return e;
}

std::expected<void, api::http::ApiError> set_state(const account::remote::Remote& remote, const HandlingEmail& email,
                                                   std::string_view state, std::string_view reason,
                                                   std::optional<std::string> done_source,
                                                   std::optional<std::string> snooze_until) {
    // Source and snooze end are written as null unless the new state uses them: moving a snoozed
    // e-mail to "open" drops its end, and "done" without a source becomes "manual".
    json change = {{"handling_state", state},
                   {"done_source", state == "done" ? json(done_source.value_or("manual")) : json()},
                   {"snooze_until", state == "snoozed" && snooze_until ? json(*snooze_until) : json()},
                   {"state_actor_type", "user"},
                   {"state_changed_by", remote.scope.profile_id},
                   {"state_reason", core::util::char_prefix(reason, kReasonLimit)}};
    auto q = remote.in_team();
    // The filter on the state the caller loaded makes this a compare-and-set. If the e-mail was
    // read as "open" and someone has since made it "done", no row matches and the empty answer
    // below becomes the 409.
    q.filter("id", "eq", email.id).filter("handling_state", "eq", email.handling_state).param("select", "id");
    auto written = remote.update(kEmails, q, change);
    if (!written) return std::unexpected(written.error());
    if (written->empty()) return std::unexpected(api::http::ApiError(409, "这封邮件的状态刚刚变过，请刷新后再操作"));
    return {};
}

std::expected<void, api::http::ApiError> settle_peers(const account::remote::Remote& remote,
                                                      const std::vector<std::string>& ids, std::string_view state) {
    const bool done = state == "done";
    const json change = {{"handling_state", state},
                         {"done_source", done ? json("manual") : json()},
                         {"snooze_until", nullptr},
                         {"state_actor_type", "user"},
                         {"state_changed_by", remote.scope.profile_id},
                         {"state_reason", done ? "整组已完成" : "整组无需处理"}};
    // Writes in blocks of 100 ids, so 250 ids take three updates of 100, 100 and 50. A failing
    // block ends the loop, and the blocks before it stay written.
    for (std::size_t from = 0; from < ids.size(); from += kBlock) {
        const std::vector<std::string> block(ids.begin() + from, ids.begin() + std::min(ids.size(), from + kBlock));
        auto q = remote.in_team();
        // A peer settled by someone else since the lookup no longer matches and keeps its state;
        // unlike `set_state`, this is not reported as a conflict.
        q.is_in("id", block).is_in("handling_state", unsettled()).param("select", "id");
        if (auto written = remote.update(kEmails, q, change); !written) return std::unexpected(written.error());
    }
    return {};
}

std::vector<std::string> conversation_peers(const catalog::Catalog& catalog, std::vector<json> rows, std::string_view id,
                                            std::string_view profile_id) {
    // Narrows `rows` in place for this member before the ids are taken, so the order of these two
    // calls matters.
    inbox::items::visible_rows(rows, catalog, profile_id);
    auto ids = inbox::items::page_ids(rows);
    std::erase(ids, std::string(id));
    return ids;
}

std::expected<Group, api::http::ApiError> grouped_peers(const account::remote::Remote& remote, std::string_view id,
                                                        bool matter, bool batch) {
    auto q = remote.in_team();
    q.filter("email_id", "eq", id).param("select", "conversation_id,conversation_run_id,conversation_latest_at");
    auto head = remote.row(kFeed, q);
    if (!head) return std::unexpected(head.error());
    if (!*head) return Group();
    // Only an e-mail with a conversation, a latest time and no workflow run on that conversation
    // can have a group; otherwise it is handled alone.
    const auto* conversation = text_member(**head, "conversation_id");
    if (!conversation || member_or_null(**head, "conversation_latest_at").is_null() ||
        !member_or_null(**head, "conversation_run_id").is_null())
        return Group();

    auto rq = remote.in_team();
    // Peers are unsettled rows without a workflow run of their own. At most 500 rows are read, the
    // e-mail's own row included, which also bounds the group.
    rq.filter("conversation_id", "eq", *conversation)
        .filter("mail_workflow_run_id", "is", "null")
        .is_in("handling_state", unsettled())
        .param("select", "email_id,ai_labels,alert_id")
        .param("limit", kPeerRows);
    auto rows = remote.rows(kFeed, rq);
    if (!rows) return std::unexpected(rows.error());
    inbox::items::without_alert_rows(*rows);
    // The e-mail's own row is never its peer; without another candidate the
    // catalogue need not be read.
    std::erase_if(*rows, [&](const json& r) {
        const auto* e = text_member(r, "email_id");
        return e && *e == id;
    });
    if (rows->empty()) return Group();

    auto cat = catalog::load_catalog(remote);
    if (!cat) return std::unexpected(cat.error());
    auto peers = conversation_peers(*cat, std::move(*rows), id, remote.scope.profile_id);
    if (peers.empty()) return Group();
    // Comes before the scope is looked at, so a batch is refused for unsettled peers even when the
    // whole matter was asked for.
    if (batch)
        return std::unexpected(api::http::ApiError(409, "这组往来邮件还有别的没处理完，请在详情里选择整组还是只这一封")
                                   .with_code("conversation_needs_scope"));
    if (!matter) return Group();
    return Group(std::move(peers));
}

std::expected<std::optional<json>, api::http::ApiError> last_state_event(const account::remote::Remote& remote,
                                                                       std::string_view id,
                                                                       std::optional<std::string_view> into) {
    server::serverdb::Query q;
    q.param("select", "id,from_state,to_state,actor_type,actor_profile_id,metadata,created_at")
        .filter("email_message_id", "eq", id)
        .filter("event_kind", "eq", "state");
    if (into) q.filter("to_state", "eq", *into);
    // Descending ids put the latest recorded event first, without relying on timestamps that may
    // be equal.
    q.order("id.desc");
    return remote.row("email_handling_events", q);
}

// A value that is not a string gives none, so callers can pass a missing member straight in and
// choose their own fallback.
std::optional<Time> parse_time(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return core::util::parse_rfc3339(value.get_ref<const std::string&>());
}

void audit_email(const account::remote::Remote& remote, std::string_view action, const json& row) {
    const auto* id = text_member(row, "id");
    // A row without an id is still audited, with an empty id.
    remote.audit(action, "email_message", id ? std::string_view(*id) : std::string_view(),
                 {{"subject", member_or_null(row, "subject")}, {"sender_address", member_or_null(row, "sender_address")}});
}

}  // namespace tidepost::labels::handling

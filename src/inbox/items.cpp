/*
 * Turns feed rows into page items and holds the row and id helpers around that step. The caller
 * reads the remote read states first, hands them with the rows to the local lookup, then shapes
 * each row against the resulting maps. Shaping therefore does no I/O, and a value it lacks becomes
 * null, false or a fallback text instead of an error. Where a lookup map has an entry for the
 * preview or the read flag, it wins over the row's own column.
 */
#include "inbox/items.hpp"

#include "core/logging.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace tidepost::inbox::items {

namespace {

using nlohmann::json;
using api::http::member_or_null;
using api::http::text_member;
using api::http::text_or_empty;

// Strict: only the JSON boolean true counts. Null, the number 1 and the text "true" all give
// false.
bool is_true(const json& row, const char* column) { return member_or_null(row, column) == json(true); }

// A JSON number as it is; a text holding a finite decimal number as a float.
json score(const json& value) {
    if (value.is_number()) return value;
    if (!value.is_string()) return nullptr;
    const auto& t = value.get_ref<const std::string&>();
    double d = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // The whole text must be consumed: "0.75" gives 0.75, while "0.75x" and "" give null. The
    // finite test is needed because from_chars also accepts "inf" and "nan", which JSON numbers
    // cannot express.
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d)) return nullptr;
    return d;
}

}  // namespace

// `shape_item` reads these by name through lookups that tolerate absence, so a column dropped here
// shows up as null or false in the item, not as an error. The `extern` declaration in the header
// gives this constant external linkage; a namespace-level const would otherwise be local to its
// file.
const std::string_view kFeedColumns =
    "email_id,mailbox_id,subject,sender_name,sender_address,received_at,body_preview,has_attachments,is_read,"
    "processing_status,ai_labels,importance,importance_score,ai_summary,ai_reason,action_type,ai_force_reason,"
    "handling_state,effective_display_state,done_source,snooze_until,state_changed_at,state_actor_type,state_reason,"
    "is_merged_email,history_archived,run_id,conversation_id,conversation_run_id,conversation_subject,"
    "conversation_latest_at,conversation_sort_at";

json shape_item(const json& row, const Lookups& lookups) {
    const std::string id = text_or_empty(row, "email_id");
    const std::string mailbox = text_or_empty(row, "mailbox_id");
    json conversation = nullptr;
    // Both columns must hold text, otherwise the item has no conversation. The test also guards
    // the `row["conversation_id"]` below, since operator[] on a const json requires the key to
    // exist. `emailCount` covers just this row.
    if (text_member(row, "conversation_id") && text_member(row, "conversation_latest_at"))
        conversation = {{"id", row["conversation_id"]}, {"runId", member_or_null(row, "conversation_run_id")}, {"emailCount", 1}};
    // The feed's preview is the fallback; a local one replaces it when the e-mail has an entry.
    json preview = member_or_null(row, "body_preview");
    if (!lookups.previews.empty())
        if (auto it = lookups.previews.find(id); it != lookups.previews.end()) preview = it->second;
    auto mailbox_email = lookups.mailbox_emails.find(mailbox);
    // An entry decides even when it is false: a row marked read by the feed is shown unread if the
    // caller's own state says so.
    auto read = lookups.read_states.find(id);
    // Keys with no source in the row are written as null, so every item carries the same set of
    // top-level keys.
    return {
        {"id", id},
        {"subject", member_or_null(row, "subject")},
        {"senderName", member_or_null(row, "sender_name")},
        {"senderAddress", member_or_null(row, "sender_address")},
        {"receivedAt", member_or_null(row, "received_at")},
        {"mailboxId", mailbox},
        {"mailboxEmail", mailbox_email != lookups.mailbox_emails.end() ? mailbox_email->second : std::string("未知邮箱")},
        {"bodyPreview", std::move(preview)},
        {"hasAttachments", is_true(row, "has_attachments")},
        {"isRead", read != lookups.read_states.end() ? read->second : is_true(row, "is_read")},
        {"processingStatus", member_or_null(row, "processing_status")},
        {"labels", labels::catalog::string_list(member_or_null(row, "ai_labels"))},
        {"importance", member_or_null(row, "importance")},
        {"importanceScore", score(member_or_null(row, "importance_score"))},
        {"ai",
         {{"summary", member_or_null(row, "ai_summary")},
          {"reason", member_or_null(row, "ai_reason")},
          {"actionType", member_or_null(row, "action_type")},
          {"forceReason", member_or_null(row, "ai_force_reason")}}},
        {"handlingState", member_or_null(row, "handling_state")},
        {"displayState", member_or_null(row, "effective_display_state")},
        {"doneSource", member_or_null(row, "done_source")},
        {"snoozeUntil", member_or_null(row, "snooze_until")},
        {"stateReason", member_or_null(row, "state_reason")},
        {"stateActorType", member_or_null(row, "state_actor_type")},
        {"stateChangedAt", member_or_null(row, "state_changed_at")},
        {"isMergedEmail", is_true(row, "is_merged_email")},
        {"historyArchived", is_true(row, "history_archived")},
        {"finance", nullptr},
        {"workflow", nullptr},
        {"mailWorkflow", nullptr},
        {"conversation", std::move(conversation)},
        {"work", nullptr},
    };
}

std::expected<Lookups, api::http::ApiError> local_lookups(core::db::Conn& conn,
                                                          std::map<std::string, bool, std::less<>> read_states,
                                                          const std::vector<const json*>& rows) {
    auto fail = [](const core::db::Error& e) { return std::unexpected(api::http::ApiError::from_db(e)); };
    Lookups out;
    out.read_states = std::move(read_states);
    // No space clause here: all local mailboxes are loaded, whichever team they belong to.
    auto mailboxes = conn.query("SELECT id, email FROM mailbox_connections");
    if (!mailboxes) return fail(mailboxes.error());
    for (;;) {
        auto step = mailboxes->step();
        if (!step) return fail(step.error());
        if (!*step) break;
        auto id = mailboxes->text_opt(0);
        auto email = mailboxes->text_opt(1);
        // One row with a null id or address fails the whole lookup instead of being skipped.
        if (!id || !email) return fail(core::db::Error{"本机邮箱的编号或地址是空的", "", 0});
        out.mailbox_emails[*id] = *email;
    }
    const auto ids = lookup_ids(rows);
    // Batches keep the number of bound parameters bounded: 1200 ids run as 500, 500 and 200. With
    // no ids the loop body never runs, so an empty `IN ()` is never built.
    for (std::size_t at = 0; at < ids.size(); at += 500) {
        const auto n = std::min<std::size_t>(500, ids.size() - at);
        // Null previews are filtered out so that they leave no entry, and `shape_item` then keeps
        // the feed's preview.
        std::string sql = "SELECT id, body_preview FROM email_messages WHERE body_preview IS NOT NULL AND id IN (";
        for (std::size_t i = 0; i < n; ++i) sql += i ? ", ?" : "?";
        sql += ")";
        auto st = conn.prepare(sql);
        if (!st) return fail(st.error());
        // Parameters count from 1 and `ids` from 0: in the second batch parameter 1 takes
        // ids[500].
        for (std::size_t i = 0; i < n; ++i) st->bind(static_cast<int>(i + 1), ids[at + i]);
        for (;;) {
            auto step = st->step();
            if (!step) return fail(step.error());
            if (!*step) break;
            out.previews[st->text(0)] = st->text(1);
        }
    }
    return out;
}

// The result is sparse: an e-mail without a usable state row has no entry, and `shape_item` then
// falls back to the row's `is_read`.
std::expected<std::map<std::string, bool, std::less<>>, api::http::ApiError> read_states(
    const account::remote::Remote& remote, const std::vector<std::string>& ids) {
    std::map<std::string, bool, std::less<>> out;
    if (ids.empty()) return out;
    server::serverdb::Query q;
    q.param("select", "email_message_id,is_read").filter("profile_id", "eq", remote.scope.profile_id).param("limit", std::uint64_t{1000});
    auto rows = remote.rows_in("email_read_states", "email_message_id", ids, q);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& r : *rows) {
        const auto* id = text_member(r, "email_message_id");
        const auto& read = member_or_null(r, "is_read");
        // A row without a text id or a boolean flag is skipped; storing false for it would
        // override the feed's flag.
        if (id && read.is_boolean()) out[*id] = read.get<bool>();
    }
    return out;
}

// Work links are optional to the page: after a failure it gets an empty map, and the list is drawn
// without grouping by work instead of failing.
Links links_or_none(std::expected<Links, api::http::ApiError> result) {
    if (result) return std::move(*result);
    core::logging::write("[INBOX] 读邮件所属工作失败：" + result.error().message);
    return {};
}

// Sorting comes first because `unique` removes only neighbouring duplicates: w2, w1, w2 becomes
// w1, w2, w2 and then w1, w2. The list's link merge also runs a binary search on this result, so
// the order must stay ascending.
std::vector<std::string> distinct_works(const Links& links) {
    std::vector<std::string> out;
    out.reserve(links.size());
    for (const auto& [email, work] : links) out.push_back(work);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string state_name(std::optional<std::string_view> state, const json& row, bool archive_form) {
    if (!state) return "—";
    if (*state == "triaging") return "待判定";
    // `row` is consulted only for this state, and only in the archive form.
    if (*state == "no_action") return archive_form && is_true(row, "history_archived") ? "历史归档" : "无需处理";
    if (*state == "open") return "待办";
    if (*state == "done") return "已完成";
    if (*state == "snoozed") return "延后";
    // A state without a translation is shown under its raw name.
    return std::string(*state);
}

// `erase_if` removes what the predicate accepts, hence the negation. Missing labels are passed on
// as null, leaving that case to the catalogue's rule.
void visible_rows(Rows& rows, const std::vector<labels::catalog::Label>& catalog, std::string_view viewer) {
    std::erase_if(rows, [&](const json& r) { return !labels::catalog::email_visible_to(catalog, member_or_null(r, "ai_labels"), viewer); });
}

// The rows must have been read with `alert_id` selected, which `kFeedColumns` does not include: an
// absent column counts as no alert, and the row stays.
void without_alert_rows(Rows& rows) {
    std::erase_if(rows, [](const json& r) { return !member_or_null(r, "alert_id").is_null(); });
}

// Keeps row order and duplicates, so the result can be shorter than `rows` but its ids do not line
// up with row positions once one is skipped.
std::vector<std::string> page_ids(const Rows& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        if (const auto* id = text_member(r, "email_id")) out.push_back(*id);
    return out;
}

std::vector<std::string> lookup_ids(const std::vector<const json*>& rows) {
    std::vector<std::string> out;
    for (const auto* r : rows)
        if (const auto* id = text_member(*r, "email_id")) out.push_back(*id);
    return out;
}

// Ids come grouped by conversation in map key order, each group in its row order. The temporary
// list from `page_ids` lives for the whole inner loop, so its strings can be moved out.
std::vector<std::string> child_ids(const Children& children) {
    std::vector<std::string> out;
    for (const auto& [conversation, rows] : children)
        for (auto& id : page_ids(rows)) out.push_back(std::move(id));
    return out;
}

std::vector<std::string> missing_ids(const Links& links, const std::vector<std::string>& known) {
    // The set holds views into `known`, not copies, so `known` must stay unchanged while the set
    // is in use.
    std::set<std::string_view> k(known.begin(), known.end());
    std::vector<std::string> out;
    for (const auto& [email, work] : links)
        if (!k.contains(email)) out.push_back(email);
    return out;
}

std::vector<std::string> conversation_heads(const Rows& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        // A head has a latest time but no conversation run id; a row that lacks the first or has
        // the second is passed over. Two heads of one conversation would list its id twice.
        if (member_or_null(r, "conversation_latest_at").is_null() || !member_or_null(r, "conversation_run_id").is_null()) continue;
        if (const auto* id = text_member(r, "conversation_id")) out.push_back(*id);
    }
    return out;
}

// Taken by value so that kept items can be moved out. With ids a, b and then b, c the result is a,
// b, c, with b from `first`. Items without an id share the key "", so only the first of them
// survives.
Rows unite_related(Rows first, Rows second) {
    Rows out;
    std::set<std::string, std::less<>> seen;
    for (auto* list : {&first, &second})
        for (auto& item : *list)
            if (seen.insert(text_or_empty(item, "id")).second) out.push_back(std::move(item));
    return out;
}

}  // namespace tidepost::inbox::items

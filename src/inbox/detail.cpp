/*
 * Builds the answer for one e-mail in phases: each phase starts its server reads side by side and
 * joins the results the next one depends on. The feed row decides whether the e-mail exists and
 * may be shown, and it names the conversation, while the work link names the work. The e-mails of
 * both are merged, filtered by related_rows and shaped together with the main row from one set of
 * local lookups. A failed read of the work links or the work view does not end the request; the
 * other failed reads do.
 */
#include "inbox/detail.hpp"

#include "account/remote.hpp"
#include "api/timing.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "inbox/filters.hpp"
#include "inbox/items.hpp"
#include "inbox/side.hpp"
#include "inbox/timeline.hpp"
#include "labels/catalog/catalog.hpp"
#include "works/links/links.hpp"
#include "works/links/view.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace tidepost::inbox::detail {

namespace {

using nlohmann::json;
using api::http::ApiError;
using account::remote::Remote;
using items::Links;
using items::Rows;
using server::serverdb::Query;
using ReadStates = std::map<std::string, bool, std::less<>>;
using WorkView = std::optional<json>;

// The body_preview read here is replaced in get by the shaped item's preview.
constexpr std::string_view kRecordColumns =
    "id,mailbox_id,sender_name,sender_address,recipients,to_recipients,cc_recipients,bcc_recipients,reply_to,"
    "rfc_message_id,subject,body_preview,received_at,has_attachments,processing_status,ai_labels,importance,"
    "importance_score,ai_summary,ai_reason";
constexpr std::string_view kEventColumns =
    "id,event_kind,stage_key,action_key,from_state,to_state,actor_type,actor_profile_id,actor_external,reason,"
    "metadata,created_at";
// Caps the work's e-mails from outside the conversation. The feed read for them has its own limit
// of 200, so the two numbers must change together. The conversation has a separate limit of 200,
// so up to 400 rows can reach related_rows.
constexpr std::size_t kMaxRelated = 200;

// The other rows of the e-mail: never the e-mail itself, each id once (a
// missing id counts as ""), only those the caller may see, newest first.
Rows related_rows(Rows rows, std::string_view id, const std::vector<labels::catalog::Label>& catalog,
                  std::string_view viewer) {
    // The set starts with the e-mail's own id, so its row fails the insert and is erased like a
    // repeat. With id a, the rows a, b, b, c become b, c. The predicate holds the set by
    // reference, so a copied predicate still shares it.
    std::set<std::string, std::less<>> seen{std::string(id)};
    std::erase_if(rows, [&](const json& r) { return !seen.insert(api::http::text_or_empty(r, "email_id")).second; });
    items::visible_rows(rows, catalog, viewer);
    // The sort is needed although the conversation came ordered, because the work's rows are
    // appended after it in no set order.
    timeline::newest_first(rows, "received_at");
    return rows;
}

}  // namespace

api::http::Result get(const core::state::AppState& state, std::string_view id, std::string_view lang) {
    api::timing::Steps timer("邮件详情");
    auto connected = account::remote::connect(state);
    if (!connected) return std::unexpected(connected.error());
    const Remote& remote = *connected;
    const auto& scope = remote.scope;
    const std::string email_id(id);

    // first phase: catalogue, record, events and work link beside the feed row
    Side<std::vector<labels::catalog::Label>> catalog_side([&] { return labels::catalog::load_catalog(remote); });
    Side<std::optional<json>> record_side([&] {
        Query q = remote.in_team();
        q.param("select", kRecordColumns).filter("id", "eq", email_id);
        return remote.row("email_messages", q);
    });
    Side<Rows> events_side([&] {
        Query q;
        q.param("select", kEventColumns)
            .filter("email_message_id", "eq", email_id)
            .param("order", "created_at.desc")
            .param("limit", std::uint64_t{200});
        return remote.rows("email_handling_events", q);
    });
    Side<Links> link_side([&] { return works::links::work_links(remote, "email_id", {email_id}); });
    Query fq = remote.in_team();
    fq.param("select", items::kFeedColumns).filter("email_id", "eq", email_id);
    auto feed_row = remote.row(filters::kFeed, fq);
    auto catalog = joined(catalog_side, "读分类目录");
    auto record = joined(record_side, "读邮件");
    auto events = joined(events_side, "读处理记录");
    auto own_link = joined(link_side, "读邮件所属工作");

    // Errors are looked at only after all four reads are joined, and the feed row goes first, so
    // an unknown id gives 404 even when another read failed too.
    if (!feed_row) return std::unexpected(feed_row.error());
    if (!*feed_row) return std::unexpected(ApiError(404, "邮件不存在"));
    const json& row = **feed_row;
    if (!catalog) return std::unexpected(catalog.error());
    // Visibility is judged on the feed row's own labels, before anything from the record or the
    // events is used.
    if (!labels::catalog::email_visible_to(*catalog, api::http::member_or_null(row, "ai_labels"), scope.profile_id))
        return std::unexpected(ApiError(404, "未找到该邮件"));
    if (!record) return std::unexpected(record.error());
    if (!events) return std::unexpected(events.error());
    const Links own = items::links_or_none(std::move(own_link));
    std::optional<std::string> work_id;
    if (auto it = own.find(email_id); it != own.end()) work_id = it->second;
    timer.mark("邮件、处理记录和所属工作");

    // A row with a conversation_run_id gets no conversation here, so its related e-mails can come
    // only from the work.
    std::optional<std::string> conversation;
    if (const auto* c = api::http::text_member(row, "conversation_id");
        c && api::http::member_or_null(row, "conversation_run_id").is_null())
        conversation = *c;

    // second phase: the work view and the work's e-mails beside the conversation
    Side<WorkView> view_side([&]() -> std::expected<WorkView, ApiError> {
        // Without a work this is an empty success and no server call; the same holds for the
        // work's e-mails below.
        if (!work_id) return WorkView{};
        return works::links::view_of(state, remote, *work_id, lang);
    });
    Side<Links> work_mails_side([&]() -> std::expected<Links, ApiError> {
        if (!work_id) return Links{};
        return works::links::work_links(remote, "work_id", {*work_id});
    });
    // Starts as an empty success so that the error check below passes when there is no
    // conversation to read.
    std::expected<Rows, ApiError> conversation_rows = Rows{};
    if (conversation) {
        Query q = remote.in_team();
        q.param("select", std::string(items::kFeedColumns) + ",alert_id")
            .filter("conversation_id", "eq", *conversation)
            .filter("mail_workflow_run_id", "is", "null")
            .param("order", "received_at.desc")
            .param("limit", std::uint64_t{200});
        conversation_rows = remote.rows(filters::kFeed, q);
        if (conversation_rows) items::without_alert_rows(*conversation_rows);
    }
    auto work_mails = joined(work_mails_side, "读工作的邮件");
    if (!conversation_rows) return std::unexpected(conversation_rows.error());
    timer.mark("同会话和工作里的邮件");

    // Leaves only the work's e-mails that are not yet at hand. With a and b in the conversation
    // and a and c in the work, only c is fetched. The e-mail itself is added because it may have
    // no conversation.
    auto seen = items::page_ids(*conversation_rows);
    seen.push_back(email_id);
    const Links work_links = items::links_or_none(std::move(work_mails));
    auto others = items::missing_ids(work_links, seen);
    if (others.size() > kMaxRelated) others.resize(kMaxRelated);
    // Read states are asked for every row that may be shaped: the conversation, the e-mail itself
    // and the work's other e-mails.
    auto state_ids = seen;
    state_ids.insert(state_ids.end(), others.begin(), others.end());
    Side<ReadStates> states_side([&] { return items::read_states(remote, state_ids); });
    std::expected<Rows, ApiError> other_rows = Rows{};
    if (!others.empty()) {
        Query q;
        // The ids come from the work's links, so the team filter keeps this read inside the
        // caller's team whatever they name.
        q.param("select", items::kFeedColumns).filter("team_id", "eq", scope.team_id).param("limit", std::uint64_t{200});
        other_rows = remote.rows_in(filters::kFeed, "email_id", others, q);
    }
    auto states = joined(states_side, "读已读状态");
    if (!other_rows) return std::unexpected(other_rows.error());
    Rows rows = std::move(*conversation_rows);
    for (auto& r : *other_rows) rows.push_back(std::move(r));
    if (!states) return std::unexpected(states.error());
    timer.mark("补工作里的邮件和已读状态");

    // Joined last so that the view can load beside the two phases before it. A failure is logged
    // and leaves work null, the same answer as for an e-mail without a work.
    auto view = joined(view_side, "读所属工作");
    json work = nullptr;
    if (!view) core::logging::write("[INBOX] 详情读所属工作失败：" + view.error().message);
    else if (*view) work = std::move(**view);
    timer.mark("所属工作");

    const Rows related = related_rows(std::move(rows), email_id, *catalog, scope.profile_id);
    // The local connection is taken only now, when the server reads are done, so it is not held
    // while they are waited for.
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(ApiError::from_db(conn.error()));
    // The pointers lead into feed_row and related, so neither may be changed or moved while they
    // are in use.
    std::vector<const json*> to_shape{&row};
    for (const auto& r : related) to_shape.push_back(&r);
    auto lookups = items::local_lookups(*conn, std::move(*states), to_shape);
    if (!lookups) return std::unexpected(lookups.error());

    json item = items::shape_item(row, *lookups);
    json related_items = json::array();
    for (const auto& r : related) related_items.push_back(items::shape_item(r, *lookups));
    // The record can be absent although the feed row exists; email is then null.
    json email = record->has_value() ? std::move(**record) : json(nullptr);
    // The preview comes from the item so that both parts show the same text. This and the timeline
    // must read item before it is moved into the answer.
    if (email.is_object()) email["body_preview"] = api::http::member_or_null(item, "bodyPreview");
    auto entries = timeline::timeline(item, *events, *catalog, scope);

    json out = json::object();
    out["item"] = std::move(item);
    out["email"] = std::move(email);
    out["timeline"] = std::move(entries);
    out["relatedEmails"] = std::move(related_items);
    out["work"] = std::move(work);
    out["run"] = nullptr;
    out["finance"] = json::array();
    out["flows"] = json::array();
    out["permissions"] = {{"canAct", scope.can_act()},
                          {"canManageTeam", scope.team_role == "team_admin"},
                          {"isOwner", false}};
    out["cairnWebOrigin"] = nullptr;
    out["serverNow"] = core::util::now_iso();
    return api::http::Resp::json(std::move(out));
}

}  // namespace tidepost::inbox::detail

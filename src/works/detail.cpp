/*
 * Assembles the answer for one work from several server reads in two stages. The first reads the
 * work, its e-mail links and its timeline; these give the e-mail ids and plug-in ids that the
 * second needs for e-mails, attachments, names and the completed view. Reads that can run beside
 * each other go through DetailBranches on their own threads, which work on references to locals of
 * detail_with. Failures of the core reads end the request, while attachments, names and the
 * completed view have fallbacks.
 */
#include "works/detail.hpp"

#include "api/timing.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "scenes/catalog/catalog.hpp"
#include "works/present.hpp"
#include "works/record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::works {

using nlohmann::json;
using server::serverdb::Query;

namespace {

using api::http::member_or_null;

// A malformed id and an id without a work get this same 404.
api::http::ApiError missing() { return api::http::ApiError(404, "工作不存在"); }

// The e-mails are read with ai_summary too, but that column serves the work's summary and is not
// passed on here.
json email_item(const json& e) {
    return json{{"id", member_or_null(e, "id")},
                {"subject", member_or_null(e, "subject")},
                {"senderName", member_or_null(e, "sender_name")},
                {"senderAddress", member_or_null(e, "sender_address")},
                {"receivedAt", member_or_null(e, "received_at")},
                {"handlingState", member_or_null(e, "handling_state")}};
}

// The id goes out as text even when the row holds a number, and a detail that is not an object
// becomes {}. toAppName is added only when `names` knows the target: {"toAppId": "us:a"} with
// "us:a" mapped to "Tool" gains "toAppName": "Tool", otherwise the detail stays as it is.
json event_item(const json& e, const std::map<std::string, std::string>& names) {
    const auto& id = member_or_null(e, "id");
    json detail = member_or_null(e, "detail").is_object() ? member_or_null(e, "detail") : json::object();
    if (const auto* to = api::http::text_member(detail, "toAppId"))
        if (auto it = names.find(*to); it != names.end()) detail["toAppName"] = it->second;
    return json{{"id", id.is_string() ? id : json(core::util::json_text(id))},
                {"kind", member_or_null(e, "kind")},
                {"detail", std::move(detail)},
                {"actorType", member_or_null(e, "actor_type")},
                {"actorId", member_or_null(e, "actor_id")},
                {"createdAt", member_or_null(e, "created_at")}};
}

}  // namespace

RowsResult joined(std::future<RowsResult>& handle, std::string_view label) {
    try {
        // get() rethrows whatever the thread threw, so a crash becomes an ordinary error here. It
        // also empties the future, so each handle can be joined once.
        return handle.get();
    } catch (...) {
        return std::unexpected(api::http::ApiError(500, std::string(label) + "崩溃了"));
    }
}

// The tests run in order of strength. An explicit "attachment" wins even with a content id; after
// that a non-empty content id means the body refers to the part, so it is not listed; what remains
// is listed unless it says "inline". A row with neither field is therefore listed. Case does not
// matter: "INLINE" counts as "inline".
bool is_listed_attachment(const json& a) {
    std::string disposition;
    if (const auto* d = api::http::text_member(a, "content_disposition")) disposition = core::util::ascii_lower(*d);
    if (disposition == "attachment") return true;
    if (const auto* cid = api::http::text_member(a, "content_id"); cid && !cid->empty()) return false;
    return disposition != "inline";
}

std::expected<std::vector<json>, api::http::ApiError> work_attachments(const account::remote::Remote& remote,
                                                                      const std::vector<json>& emails) {
    std::vector<json> out;
    if (emails.empty()) return out;
    std::vector<std::string> ids;
    // The map points into `emails`, which must stay unchanged until the function is done.
    std::map<std::string, const json*> by_id;
    for (const auto& e : emails)
        if (const auto* id = api::http::text_member(e, "id")) {
            ids.push_back(*id);
            by_id[*id] = &e;
        }
    Query q;
    q.filter("organization_id", "eq", remote.scope.organization_id);
    q.param("select", "id,email_message_id,filename,content_type,size_bytes,content_disposition,content_id,"
                      "password_required,extraction_status,created_at");
    q.param("limit", std::uint64_t{1000});
    auto rows = remote.rows_in("email_attachments", "email_message_id", ids, q);
    if (!rows) return std::unexpected(rows.error());
    std::vector<const json*> kept;
    for (const auto& a : *rows)
        if (is_listed_attachment(a)) kept.push_back(&a);
    // This first sort puts the oldest attachment first and fixes the order within one e-mail,
    // which the second sort must keep. A missing or unreadable time counts as 0.
    std::stable_sort(kept.begin(), kept.end(), [](const json* a, const json* b) {
        return instant_ms(member_or_null(*a, "created_at")).value_or(0) < instant_ms(member_or_null(*b, "created_at")).value_or(0);
    });
    std::vector<std::pair<std::int64_t, json>> pairs;
    for (const json* a : kept) {
        const auto* mail_id = api::http::text_member(*a, "email_message_id");
        if (!mail_id) continue;
        auto found = by_id.find(*mail_id);
        // A row that cannot be matched to one of the given e-mails is left out, as its subject and
        // time come from there.
        if (found == by_id.end()) continue;
        const json& e = *found->second;
        const auto* filename = api::http::text_member(*a, "filename");
        // A size that is not an integer goes out as null, not as 0.
        auto size = core::util::json_int64(member_or_null(*a, "size_bytes"));
        const auto& pw = member_or_null(*a, "password_required");
        pairs.emplace_back(instant_ms(member_or_null(e, "received_at")).value_or(0),
                           json{{"id", member_or_null(*a, "id")},
                                {"filename", filename && !filename->empty() ? *filename : std::string("attachment")},
                                {"contentType", member_or_null(*a, "content_type")},
                                {"size", size ? json(*size) : json(nullptr)},
                                {"emailId", member_or_null(e, "id")},
                                {"subject", member_or_null(e, "subject")},
                                {"receivedAt", member_or_null(e, "received_at")},
                                {"passwordRequired", pw.is_boolean() && pw.get<bool>()},
                                {"status", member_or_null(*a, "extraction_status")}});
    }
    // Stability matters here. Say e-mail A was received at 2000 and B at 1000, with attachments
    // created b1 at 5, a1 at 7, a2 at 9: the first sort gives b1, a1, a2 and this one a1, a2, b1.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& p : pairs) {
        // The cut comes after sorting, so it drops the attachments of the oldest e-mails.
        if (out.size() == 100) break;
        out.push_back(std::move(p.second));
    }
    return out;
}

DetailBranches detail_branches(const core::state::AppState& state, std::string_view lang) {
    DetailBranches b;
    b.links = [](const account::remote::Remote& r, const std::string& id) -> RowsResult {
        Query q = r.in_team();
        q.param("select", "email_id").filter("work_id", "eq", id).param("limit", std::uint64_t{1000});
        return r.rows("work_emails", q);
    };
    b.timeline = [](const account::remote::Remote& r, const std::string& id) -> RowsResult {
        Query q = r.in_team();
        q.param("select", "id,kind,detail,actor_type,actor_id,created_at").filter("work_id", "eq", id);
        // Newest first, so the limit cuts off the oldest events.
        q.order("created_at.desc").param("limit", std::uint64_t{200});
        return r.rows("work_events", q);
    };
    // The language is copied into the closure because a string_view could dangle by the time the
    // branch runs. The state is held by reference and must outlive the branches.
    b.view = [&state, lang = std::string(lang)](const account::remote::Remote& r, const json& row, std::int64_t now) {
        return view_named(state, r, row, lang, now);
    };
    b.names = [](const account::remote::Remote& r, const std::vector<std::string>& apps) {
        std::map<std::string, std::string> out;
        if (apps.empty()) return out;
        auto names = scenes::catalog::names(r, apps);
        if (!names) {
            // Missing names only cost the timeline its labels, so the failure is logged and an
            // empty map returned.
            core::logging::write("[WORKS] 读时间线里的插件名失败：" + names.error().message);
            return out;
        }
        return std::move(*names);
    };
    return b;
}

api::http::Result detail(const core::state::AppState& state, std::string_view id, std::string_view lang) {
    return detail_with(state, id, detail_branches(state, lang));
}

api::http::Result detail_with(const core::state::AppState& state, std::string_view id_text,
                              const DetailBranches& branches) {
    // The id is judged before connecting, so a malformed one costs no server call.
    if (id_text.size() != 36 || !core::util::is_uuid(id_text)) return std::unexpected(missing());
    const std::string id(id_text);
    api::timing::Steps steps("工作详情");
    auto connected = account::remote::connect(state);
    if (!connected) return std::unexpected(connected.error());
    const auto& remote = *connected;
    // One clock reading serves both the completed view and its fallback.
    const auto now = core::util::now_millis();

    // Stage 1: the links and the timeline beside the work itself.
    auto links_task = std::async(std::launch::async, [&] { return branches.links(remote, id); });
    // The threads capture locals by reference. This holds on early returns too, because the
    // destructor of a future from std::async waits for its thread.
    auto timeline_task = std::async(std::launch::async, [&] { return branches.timeline(remote, id); });
    auto work = get_work(remote, id);
    // Both threads are joined before any result is judged; then the work's own error or absence
    // takes precedence over those of the links and the timeline.
    auto links = joined(links_task, "读工作的邮件");
    auto timeline = joined(timeline_task, "读工作时间线");
    if (!work) return std::unexpected(work.error());
    if (!*work) return std::unexpected(missing());
    if (!links) return std::unexpected(links.error());
    if (!timeline) return std::unexpected(timeline.error());
    steps.mark("工作、关联邮件和时间线");
    const json& row = **work;

    std::vector<std::string> email_ids;
    for (const auto& l : *links)
        if (const auto* e = api::http::text_member(l, "email_id")) email_ids.push_back(*e);
    std::vector<std::string> moved_to;
    // Only "moved" events name a target plug-in, and only ids starting with "us:" are looked up.
    for (const auto& ev : *timeline) {
        const auto* kind = api::http::text_member(ev, "kind");
        if (!kind || *kind != "moved") continue;
        const auto* to = api::http::text_member(member_or_null(ev, "detail"), "toAppId");
        if (to && to->size() > 2 && to->starts_with("us:")) moved_to.push_back(*to);
    }

    // Stage 2: the view and the timeline's plug-in names beside the e-mails.
    auto view_task = std::async(std::launch::async, [&] { return branches.view(remote, row, now); });
    auto names_task = std::async(std::launch::async, [&] { return branches.names(remote, moved_to); });
    std::expected<std::vector<json>, api::http::ApiError> emails = std::vector<json>{};
    std::vector<json> attachments;
    // Without links both lists stay empty and no read is made. The e-mail read runs on this thread
    // while the view and the names are fetched.
    if (!email_ids.empty()) {
        Query q = remote.in_team();
        q.param("select", "id,subject,sender_name,sender_address,received_at,handling_state,ai_summary");
        q.filter("deleted_at", "is", "null");
        emails = remote.rows_in("email_messages", "id", email_ids, q);
        if (emails) {
            // A failed attachment read is logged and the detail is still answered, with no
            // attachments.
            auto listed = work_attachments(remote, *emails);
            if (listed) attachments = std::move(*listed);
            else core::logging::write("[WORKS] 读工作 {} 的附件失败：{}", id, listed.error().message);
        }
    }
    json work_view;
    try {
        work_view = view_task.get();
    } catch (...) {
        // When the branch throws, the view is built from the row alone.
        work_view = view(row, now);
    }
    std::map<std::string, std::string> names;
    try {
        // If this throws, the map stays empty and the events go out without toAppName.
        names = names_task.get();
    } catch (...) {
    }
    if (!emails) return std::unexpected(emails.error());
    steps.mark("邮件、附件和插件显示");

    // Newest first; an e-mail without a readable time counts as 0 and goes last.
    std::stable_sort(emails->begin(), emails->end(), [](const json& a, const json& b) {
        return instant_ms(member_or_null(a, "received_at")).value_or(0) > instant_ms(member_or_null(b, "received_at")).value_or(0);
    });
    if (auto s = latest_summary(*emails)) work_view["summary"] = *s;
    json email_items = json::array();
    for (const auto& e : *emails) email_items.push_back(email_item(e));
    json events = json::array();
    for (const auto& ev : *timeline) events.push_back(event_item(ev, names));
    return api::http::Resp::json(json{{"work", std::move(work_view)},
                                      {"emails", std::move(email_items)},
                                      {"events", std::move(events)},
                                      {"attachments", std::move(attachments)}});
}

}  // namespace tidepost::works

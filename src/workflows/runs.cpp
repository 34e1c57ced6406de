/*
 * Lists the assignments a workflow has made and moves an open one to another person. Both handlers
 * pass the shared gate and then load the workflow through the caller's team before they touch its
 * runs. Listing joins runs with e-mails and profiles in memory; reassigning checks the run step by
 * step and then repeats the open-status condition inside the update itself.
 */
#include "workflows/runs.hpp"

#include "core/page_text.hpp"
#include "core/util.hpp"
#include "workflows/members.hpp"
#include "workflows/records.hpp"
#include "workflows/shapes.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace tidepost::workflows {

using nlohmann::json;
using api::http::member_or_null;
using server::serverdb::Query;

namespace {

// Reassigning tests `workflow_id`, `team_id`, `run_type`, `status` and `assignee_profile_id` from
// these columns; dropping one would make its test fail for every run.
constexpr std::string_view kRunColumns =
    "id,team_id,workflow_id,email_id,assignee_profile_id,run_type,status,notified_at,notify_channel,completed_at,created_at";
constexpr Pair kInvalid{"参数无效", "Invalid parameters"};
constexpr Pair kNoRun{"派单记录不存在", "Assignment not found"};
constexpr Pair kNotYours{"只有负责人或管理者可以改派", "Only the assignee or a manager can reassign this item"};
constexpr Pair kUrgent{"紧急提醒不能改派", "Urgent reminders cannot be reassigned"};
constexpr Pair kEnded{"已结束的派单不能改派", "Completed assignments cannot be reassigned"};

// Missing or non-numeric text gives 50; numbers are held between 1 and 200 and cut to whole ones,
// so "0" gives 1, "12.7" gives 12 and "500" gives 200. NaN is handled first because clamping would
// let it through to the integer cast.
std::uint64_t run_limit(const std::optional<std::string>& text) {
    if (!text) return 50;
    double n = core::page_text::js_number(std::string_view(*text));
    if (std::isnan(n)) return 50;
    return static_cast<std::uint64_t>(std::trunc(std::clamp(n, 1.0, 200.0)));
}

// A linear search, good enough for the short lists here. The pointer leads into `rows` and is
// valid only as long as that vector is unchanged.
const json* first_with_id(const std::vector<json>& rows, const json& id) {
    for (const auto& r : rows)
        if (member_or_null(r, "id") == id) return &r;
    return nullptr;
}

// Rows where the column is null or not text are skipped, so the result can be shorter than `rows`;
// duplicates are kept.
std::vector<std::string> texts_of(const std::vector<json>& rows, const char* column) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        if (const auto* s = api::http::text_member(r, column)) out.push_back(*s);
    return out;
}

// `email` and `profile` may be empty objects when the join found nothing. The record then still
// has all its members: a general name, an empty subject, and the run's creation time in place of
// the time received.
json run_record(const json& run, const json& email, const json& profile) {
    std::string name = "成员";
    if (const auto* n = api::http::text_member(profile, "display_name"); n && !n->empty()) name = *n;
    else if (const auto* e = api::http::text_member(profile, "email"); e && !e->empty()) name = *e;
    const auto* subject = api::http::text_member(email, "subject");
    const auto& received = member_or_null(email, "received_at");
    return {{"id", member_or_null(run, "id")},
            {"emailId", member_or_null(run, "email_id")},
            {"status", member_or_null(run, "status")},
            {"assigneeProfileId", member_or_null(run, "assignee_profile_id")},
            {"assigneeName", name},
            {"notifiedAt", member_or_null(run, "notified_at")},
            {"notifyChannel", member_or_null(run, "notify_channel")},
            {"completedAt", member_or_null(run, "completed_at")},
            {"createdAt", member_or_null(run, "created_at")},
            {"subject", subject ? *subject : std::string()},
            {"sender", sender_of(email)},
            {"receivedAt", received.is_null() ? member_or_null(run, "created_at") : received},
            {"summary", member_or_null(email, "ai_summary")}};
}

// A missing or non-text column counts as unequal, so the checks built on this refuse when a value
// is absent.
bool text_is(const json& row, const char* column, std::string_view value) {
    const auto* s = api::http::text_member(row, column);
    return s && *s == value;
}

}  // namespace

api::http::Result runs(const core::state::AppState& state, std::string_view id, const api::http::Req& req,
                       const account::remote::Remote* as) {
    auto remote = context(state, req, false, as);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // Malformed ids get the same 404 as unknown ones, without being sent to the database.
    if (!core::util::is_uuid(id)) return std::unexpected(fail(req.lang, 404, kNotFound));
    const auto limit = run_limit(req.query("limit"));
    const auto status = req.query("status");
    // An unknown status is not refused; it falls back to the default list, which is everything
    // except "merged".
    const bool one_status = status && (*status == "pending" || *status == "done" || *status == "cancelled");
    // This read is also the team check: the query for runs below filters by `workflow_id` alone
    // and relies on it.
    auto found = get_workflow(*remote, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(fail(req.lang, 404, kNotFound));

    Query q;
    q.param("select", kRunColumns).filter("workflow_id", "eq", id).filter("run_type", "eq", "assignment");
    if (one_status) q.filter("status", "eq", *status);
    else q.filter("status", "neq", "merged");
    q.order("created_at.desc").param("limit", limit);
    auto rows = remote->rows("mail_workflow_runs", q);
    if (!rows) return std::unexpected(std::move(rows.error()));

    std::vector<json> emails, profiles;
    // With no runs there are no ids to ask for, so both lookups are skipped.
    if (!rows->empty()) {
        // Both id lists are captured by reference, so they are declared outside the tasks and live
        // until `parallel` returns.
        const auto email_ids = texts_of(*rows, "email_id");
        const auto profile_ids = texts_of(*rows, "assignee_profile_id");
        std::vector<account::remote::Task<account::remote::Rows>> reads;
        // Deleted e-mails are filtered out here, but their runs stay in the list and are shown
        // without e-mail details.
        reads.push_back([&]() {
            Query e;
            e.param("select", "id,subject,sender_address,sender_name,received_at,ai_summary")
                .filter("deleted_at", "is", "null")
                .param("limit", std::uint64_t{500});
            return remote->rows_in("email_messages", "id", email_ids, e);
        });
        reads.push_back([&]() {
            Query p;
            p.param("select", "id,display_name,email").param("limit", std::uint64_t{200});
            return remote->rows_in("profiles", "id", profile_ids, p);
        });
        auto joined = account::remote::parallel(std::move(reads));
        if (!joined) return std::unexpected(std::move(joined.error()));
        // Index 0 is the e-mail read and index 1 the profile read, in the order the tasks were
        // pushed.
        emails = std::move((*joined)[0]);
        profiles = std::move((*joined)[1]);
    }
    static const json empty = json::object();
    json out = json::array();
    for (const auto& run : *rows) {
        const auto* e = first_with_id(emails, member_or_null(run, "email_id"));
        const auto* p = first_with_id(profiles, member_or_null(run, "assignee_profile_id"));
        out.push_back(run_record(run, e ? *e : empty, p ? *p : empty));
    }
    return api::http::Resp::json({{"runs", std::move(out)}});
}

// Refusals come in a fixed order: malformed ids, unknown workflow, unknown run, no right to
// reassign, inactive new assignee, and last the run's own type and status. The caller's rights are
// thus settled before anything about the run's state is told.
api::http::Result reassign(const core::state::AppState& state, std::string_view id, const api::http::Req& req,
                           const account::remote::Remote* as) {
    auto remote = context(state, req, false, as);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (!core::util::is_uuid(id)) return std::unexpected(fail(req.lang, 404, kNotFound));
    const auto body = body_object(req);
    // A missing or non-text member becomes an empty text, which fails the UUID test and ends in a
    // 400.
    const auto run_id = api::http::text_or_empty(body, "runId");
    const auto assignee = api::http::text_or_empty(body, "assigneeProfileId");
    if (!core::util::is_uuid(run_id) || !core::util::is_uuid(assignee)) return std::unexpected(fail(req.lang, 400, kInvalid));
    auto found = get_workflow(*remote, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(fail(req.lang, 404, kNotFound));

    Query q;
    q.param("select", kRunColumns).filter("id", "eq", run_id);
    auto run = remote->row("mail_workflow_runs", q);
    if (!run) return std::unexpected(std::move(run.error()));
    // The run was read by id alone, so its workflow and team are compared here. A mismatch is
    // answered like a run that does not exist.
    if (!*run || !text_is(**run, "workflow_id", id) || !text_is(**run, "team_id", remote->scope.team_id))
        return std::unexpected(fail(req.lang, 404, kNoRun));
    // A team admin may move any run that got this far; others only one currently assigned to
    // themselves.
    if (remote->scope.team_role != "team_admin" && !text_is(**run, "assignee_profile_id", remote->scope.profile_id))
        return std::unexpected(fail(req.lang, 403, kNotYours));
    auto active = is_active_member(*remote, assignee);
    if (!active) return std::unexpected(std::move(active.error()));
    if (!*active) return std::unexpected(fail(req.lang, 400, kInactiveAssignee));
    if (!text_is(**run, "run_type", "assignment")) return std::unexpected(fail(req.lang, 400, kUrgent));
    if (!text_is(**run, "status", "pending")) return std::unexpected(fail(req.lang, 400, kEnded));

    // Only a run that is still open changes hands: one the server ended
    // after the checks above is refused as ended.
    Query w;
    w.filter("id", "eq", run_id).filter("status", "eq", "pending");
    // The notification time and channel belong to the previous assignee, so they are cleared along
    // with the change.
    auto updated = remote->update("mail_workflow_runs", w,
                                  {{"assignee_profile_id", assignee},
                                   {"notified_at", nullptr},
                                   {"notify_channel", nullptr},
                                   {"updated_at", core::util::now_iso()}});
    if (!updated) return std::unexpected(std::move(updated.error()));
    // No returned row means the status filter matched nothing, so the run was no longer pending.
    if (updated->empty()) return std::unexpected(fail(req.lang, 400, kEnded));
    const auto& row = updated->front();
    // Only an explicit JSON false turns the notification off; a missing member, null or the text
    // "false" still queues it. The job is queued after the update, when the run already names the
    // new assignee.
    if (member_or_null(body, "renotify") != json(false)) {
        auto notified = remote->rpc("enqueue_mail_workflow_notify_job", {{"p_run_id", member_or_null(row, "id")}});
        if (!notified) return std::unexpected(std::move(notified.error()));
    }
    // Answered from the updated row the database returned, not from the request.
    return api::http::Resp::json({{"run",
                                   {{"id", member_or_null(row, "id")},
                                    {"assigneeProfileId", member_or_null(row, "assignee_profile_id")},
                                    {"status", member_or_null(row, "status")},
                                    {"notifiedAt", member_or_null(row, "notified_at")}}}});
}

}  // namespace tidepost::workflows

// A workflow's runs (limits, status, the join with e-mails and profiles)
// and reassignment (its checks in order, the pending filter, renotifying).
#include "workflows/runs.hpp"

#include "workflows/fixture.hpp"

#include <future>

namespace tidepost::workflows {
namespace {

using nlohmann::json;

// Checks two routes over the same run rows: listing a workflow's runs and handing a run to another
// member. The Runs fixture creates one workflow for each test, run() seeds rows under it, and
// list() and move() call the routes with the identity in remote.scope. Tests change that scope to
// act as a manager or a plain member. The last test holds a write at the gateway to let a run end
// between the checks and the update.
const std::string kRun = "dddddddd-0000-4000-8000-000000000001";

class Runs : public WorkflowServer {
protected:
    // Set by a member initializer, so the workflow exists before the test body runs and after the
    // WorkflowServer base has been constructed.
    std::string wf = workflow(1);
    // Seeds a pending assignment to kBob; fields in extra replace the defaults of the same name or
    // are added to them.
    json run(const std::string& id, json extra = json::object()) {
        json r = {{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"workflow_id", wf}, {"email_id", "e1"},
                  {"assignee_profile_id", kBob}, {"run_type", "assignment"}, {"status", "pending"},
                  {"created_at", "2026-01-01T00:00:00.000Z"}};
        r.update(extra);
        gw.seed("mail_workflow_runs", {r});
        return r;
    }
    // An empty id means the fixture's own workflow.
    api::http::Result list(std::map<std::string, std::string> query = {}, const std::string& id = "") {
        return runs(state, id.empty() ? wf : id, request("GET", nullptr, std::move(query)), &remote);
    }
    api::http::Result move(json body, const std::string& id = "") {
        return reassign(state, id.empty() ? wf : id, request("POST", body), &remote);
    }
};

// The limit is checked as the gateway receives it, not by counting rows. It lies between 1 and
// 200: "-5" is raised to 1, and "1000" and "Infinity" are cut to 200. "7.9" loses its fraction,
// while an absent or unreadable value gives 50.
TEST_F(Runs, LimitsAndStatus) {
    struct Limit { std::optional<std::string> text; std::string sent; };
    for (const auto& l : {Limit{std::nullopt, "50"}, Limit{"0", "1"}, Limit{"7.9", "7"}, Limit{"1000", "200"},
                          Limit{"Infinity", "200"}, Limit{"x", "50"}, Limit{"-5", "1"}}) {
        // Without this, at(0) would keep returning the first round's request.
        gw.clear_log();
        std::map<std::string, std::string> q;
        if (l.text) q["limit"] = *l.text;
        ASSERT_TRUE(list(q));
        EXPECT_EQ(gw.log_for(gw.table_path("mail_workflow_runs")).at(0).param("limit"), l.sent) << l.text.value_or("absent");
    }
    // The urgent run r3 keeps the default status "pending", which matters for the last filter
    // below.
    run("r1", {{"status", "done"}});
    run("r2", {{"status", "merged"}});
    run("r3", {{"run_type", "urgent"}});
    auto ids = [](const api::http::Result& r) {
        std::vector<std::string> out;
        for (const auto& x : body_of(r)["runs"]) out.push_back(x["id"]);
        return out;
    };
    // "merged" is not taken as a filter, or r2 would be the answer. The plain list comes back,
    // which leaves out the merged r2 and the urgent r3.
    EXPECT_EQ(ids(list({{"status", "merged"}})), std::vector<std::string>{"r1"});
    EXPECT_EQ(ids(list({{"status", "Done"}})), std::vector<std::string>{"r1"});
    EXPECT_EQ(ids(list({{"status", "done"}})), std::vector<std::string>{"r1"});
    // r3 is the one pending row, and it stays hidden because it is urgent.
    EXPECT_TRUE(ids(list({{"status", "pending"}})).empty());
    expect_error(list({}, "abc"), 404, "工作流不存在");
}

TEST_F(Runs, JoinedWithEmailsAndProfiles) {
    gw.clear_log();
    EXPECT_EQ(body_of(list()), json({{"runs", json::array()}}));
    // With no runs there are no ids to join, so neither table is read.
    EXPECT_EQ(reads_of("email_messages") + reads_of("profiles"), 0u);

    run("r1", {{"email_id", "e1"}});
    run("r2", {{"email_id", "e2"}, {"assignee_profile_id", kCarol}, {"created_at", "2026-01-02T00:00:00.000Z"}});
    // e1 has a blank sender name, so its address is shown. e2 is marked deleted and must be
    // treated as if it did not exist: its subject "Gone" may not appear.
    gw.seed("email_messages", {{{"id", "e1"}, {"subject", "Quote"}, {"sender_name", "  "}, {"sender_address", "a@x"},
                                {"received_at", "2025-12-31T00:00:00.000Z"}, {"ai_summary", "s"}},
                               {{"id", "e2"}, {"subject", "Gone"}, {"deleted_at", "2026-01-01T00:00:00Z"}}});
    gw.seed("profiles", {{{"id", kBob}, {"display_name", ""}, {"email", "bob@x"}}});
    auto all = body_of(list())["runs"];
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["id"], "r2");  // newest first
    EXPECT_EQ(all[0]["subject"], "");
    EXPECT_EQ(all[0]["sender"], "");
    EXPECT_EQ(all[0]["summary"], nullptr);
    // Without a usable e-mail, the run's own created_at stands in for the time of receipt.
    EXPECT_EQ(all[0]["receivedAt"], "2026-01-02T00:00:00.000Z");
    // Carol's profile is not seeded here, so the generic name is used; Bob's has an empty display
    // name and gives his e-mail.
    EXPECT_EQ(all[0]["assigneeName"], "成员");
    EXPECT_EQ(all[1]["subject"], "Quote");
    EXPECT_EQ(all[1]["sender"], "a@x");
    EXPECT_EQ(all[1]["assigneeName"], "bob@x");
}

// Several cases break two rules at once, so the answer shows which check comes first. The run of
// another workflow is requested by a plain member and still gives 404, not 403; the one who is not
// the assignee also names an inactive member and still gets 403, not 400.
TEST_F(Runs, ReassignRefusalsInOrder) {
    auto other = workflow(2);
    run(kRun);
    run("dddddddd-0000-4000-8000-000000000002", {{"workflow_id", other}});
    run("dddddddd-0000-4000-8000-000000000003", {{"run_type", "urgent"}});
    run("dddddddd-0000-4000-8000-000000000004", {{"status", "done"}});
    // Makes Carol a valid target, so the urgent and ended cases get past the assignee check and
    // fail on the run itself.
    member(kCarol, "member");
    struct Case {
        const char* what;
        std::string workflow;
        json body;
        std::string role;
        int status;
        std::string en;
    };
    const Case cases[] = {
        {"bad workflow id beats bad body", "abc", "not json", "team_admin", 404, "Workflow not found"},
        {"body not JSON", wf, "not json", "team_admin", 400, "Invalid parameters"},
        {"run id in braces", wf, {{"runId", "{" + kRun + "}"}, {"assigneeProfileId", kCarol}}, "team_admin", 400, "Invalid parameters"},
        {"no such workflow", "eeeeeeee-0000-4000-8000-000000000099", {{"runId", kRun}, {"assigneeProfileId", kCarol}}, "team_admin", 404, "Workflow not found"},
        {"run of another workflow", wf, {{"runId", "dddddddd-0000-4000-8000-000000000002"}, {"assigneeProfileId", kCarol}}, "member", 404, "Assignment not found"},
        {"not the assignee", wf, {{"runId", kRun}, {"assigneeProfileId", "aaaaaaaa-0000-4000-8000-000000000099"}}, "member", 403, "Only the assignee or a manager can reassign this item"},
        {"assignee not active", wf, {{"runId", kRun}, {"assigneeProfileId", "aaaaaaaa-0000-4000-8000-000000000099"}}, "team_admin", 400, "The assignee must be an active member"},
        {"urgent", wf, {{"runId", "dddddddd-0000-4000-8000-000000000003"}, {"assigneeProfileId", kCarol}}, "team_admin", 400, "Urgent reminders cannot be reassigned"},
        {"ended", wf, {{"runId", "dddddddd-0000-4000-8000-000000000004"}, {"assigneeProfileId", kCarol}}, "team_admin", 400, "Completed assignments cannot be reassigned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The scope outlives the round, so each case sets its own role.
        remote.scope.team_role = c.role;
        auto r = reassign(state, c.workflow, request("POST", c.body, {}, "en"), &remote);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_EQ(r.error().message, c.en);
    }
    // The log spans the whole test: none of the refusals queued a notification.
    EXPECT_TRUE(gw.log_for(gw.table_path("rpc/enqueue_mail_workflow_notify_job")).empty());
}

TEST_F(Runs, TheAssigneeHandsOnAndIsNotifiedUnlessRenotifyIsFalse) {
    run(kRun, {{"notified_at", "2026-01-01T00:00:00Z"}, {"notify_channel", "feishu"}});
    member(kCarol, "member");
    // Bob holds the run, and that alone lets him pass it on as a plain member.
    remote.scope.profile_id = kBob;
    remote.scope.team_role = "member";
    // The string "false" is not the boolean, so the notification goes out and one notice is
    // stored.
    auto r = move({{"runId", kRun}, {"assigneeProfileId", kCarol}, {"renotify", "false"}});
    EXPECT_EQ(body_of(r)["run"]["assigneeProfileId"], kCarol);
    EXPECT_EQ(rows("mail_workflow_notices").size(), 1u);
    auto stored = rows("mail_workflow_runs")[0];
    EXPECT_EQ(stored["notify_channel"], "auto");  // the stand-in's job notified again

    // The run now belongs to Carol while the caller is still Bob, so he needs the manager role for
    // this second move.
    remote.scope.team_role = "team_admin";
    r = move({{"runId", kRun}, {"assigneeProfileId", kBob}, {"renotify", false}});
    // The boolean false does suppress the notice: the count stays at one. notifiedAt is null, so
    // the new assignee does not inherit the mark of an earlier notification.
    EXPECT_EQ(body_of(r)["run"], json({{"id", kRun}, {"assigneeProfileId", kBob}, {"status", "pending"}, {"notifiedAt", nullptr}}));
    EXPECT_EQ(rows("mail_workflow_notices").size(), 1u);
}

TEST_F(Runs, ARunEndedDuringTheChecksKeepsItsAssignee) {
    run(kRun);
    member(kCarol, "member");
    // The checks have seen a pending run by the time this write is held. The status changes to
    // done while it waits.
    gw.inject({.method = "PATCH", .path = gw.table_path("mail_workflow_runs"), .hold = true});
    auto pending = std::async(std::launch::async, [&] { return move({{"runId", kRun}, {"assigneeProfileId", kCarol}}); });
    // The status may change just after the write is held; any earlier and the ordinary check for
    // ended runs could refuse the move, giving the same message for another reason.
    ASSERT_TRUE(gw.wait_held(1));
    gw.update("mail_workflow_runs", [](auto& rows) { rows[0]["status"] = "done"; });
    gw.release();
    // The released write matches no pending run, and that must surface as the refusal for an ended
    // one, with the assignee unchanged and no notice stored.
    expect_error(pending.get(), 400, "已结束的派单不能改派");
    EXPECT_EQ(rows("mail_workflow_runs")[0]["assignee_profile_id"], kBob);
    EXPECT_TRUE(rows("mail_workflow_notices").empty());
}

}  // namespace
}  // namespace tidepost::workflows

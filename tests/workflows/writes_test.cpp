// The entry step of every workflow route, and creating, changing and
// deleting workflows with their webhook targets and audit records.
#include "workflows/writes.hpp"

#include "workflows/fixture.hpp"
#include "workflows/records.hpp"
#include "workflows/webhooks.hpp"

namespace tidepost::workflows {
namespace {

using nlohmann::json;

// Adds nothing to the fixture; it gives the tests of the entry step a suite name of their own.
class Gate : public WorkflowServer {};

TEST_F(Gate, SignedOutGetsTheWorkflowText) {
    for (const char* lang : {"zh", "en"}) {
        // No remote is handed in here, unlike in the other tests of this suite, and the call ends
        // in 401. Both languages run, since the message follows the request while the code stays
        // the same.
        auto r = context(state, request("GET", nullptr, {}, lang), false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 401);
        // lang is a const char*, so it is wrapped in a std::string to compare the text; a bare ==
        // would compare pointers.
        EXPECT_EQ(r.error().message, std::string(lang) == "en" ? "Your session has expired or the organization no longer exists"
                                                               : "登录已失效或账户不存在");
        EXPECT_EQ(r.error().code, "login_required");
    }
}

TEST_F(Gate, AppSwitchBeforeRole) {
    // The request below asks for English and still gets this text: the refusal for a switched-off
    // app has one wording for both languages.
    const std::string off = "「邮件工作流」还没启用。请账户管理员在「应用中心」启用后再使用。";
    // With the role lowered and the app off, both refusals could apply. The message and the single
    // logged request then show which check ran first.
    remote.scope.team_role = "member";
    app(false);
    // Drops whatever setting up the switch has logged, so that the count below covers context()
    // alone.
    gw.clear_log();
    auto r = context(state, request("POST", nullptr, {}, "en"), true, &remote);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().message, off);
    EXPECT_EQ(gw.log().size(), 1u);  // the switch alone

    app(true);
    // The same member may read once the app is on. The third argument is what separates the calls:
    // true asks for the right to change workflows, false does not.
    EXPECT_TRUE(context(state, request("GET"), false, &remote));
    r = context(state, request("POST", nullptr, {}, "en"), true, &remote);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Only admins can modify workflows");
    remote.scope.team_role = "owner";
    // An owner is refused as well when a change is asked for; ranking above a member is not
    // enough.
    EXPECT_FALSE(context(state, request("POST"), true, &remote));
}

TEST_F(Gate, OnlyExactlyTrueSwitchesOn) {
    struct Case { json answer; bool on; };
    // Three shapes of yes are accepted: a bare true, a list holding it, and an object keyed by the
    // function's name. Anything merely truthy, such as the string "true" or the number 1, counts
    // as off, and so does null.
    for (const auto& c : {Case{json::array({true}), true}, Case{{{"organization_app_enabled", true}}, true},
                          Case{true, true}, Case{false, false}, Case{nullptr, false}, Case{"true", false}, Case{1, false}}) {
        // The answer is captured by copy because the handler stays registered after the loop, when
        // the case it came from is gone.
        gw.on_rpc("organization_app_enabled", [a = c.answer](const json&) { return a; });
        EXPECT_EQ(context(state, request("GET"), false, &remote).has_value(), c.on) << c.answer.dump();
    }
}

TEST(DuplicateOr, NameClashesAndOtherFailures) {
    // A clash is recognised in two ways, whatever status came with it: by the wording of the
    // database error, here under a 500, and below by the code 23505 inside a JSON body under a
    // 400.
    auto clash = duplicate_or("en", {500, "ERROR: duplicate key value violates unique constraint"});
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.message, "A workflow with this name already exists");
    EXPECT_EQ(duplicate_or("zh", {400, "{\"code\":\"23505\"}"}).message, "同名工作流已存在");
    // Any other failure turns into a 502 with a general text; neither the 500 nor "boom" reaches
    // the caller.
    auto other = duplicate_or("zh", {500, "boom"});
    EXPECT_EQ(other.status, 502);
    EXPECT_EQ(other.message, "tidepost 服务出错了，请稍后再试");
}

class Writes : public WorkflowServer {
protected:
    // body() below chooses label "a", so it has to exist before the first create; a key without a
    // label is refused.
    Writes() {
        label("a");
        label("b");
    }
    // The wrappers share the fixture's name, so the free functions need the workflows:: prefix;
    // unqualified, the call would find the member itself. Each passes the fixture's remote, so a
    // role changed on remote.scope counts from the next call on.
    api::http::Result create(const json& body) { return workflows::create(state, request("POST", body), &remote); }
    api::http::Result update(const std::string& id, const json& body) {
        return workflows::update(state, id, request("PATCH", body), &remote);
    }
    api::http::Result remove(const std::string& id) { return workflows::remove(state, id, request("DELETE"), &remote); }
    json body(json extra = json::object()) {
        json b = {{"name", "Orders"}, {"labelKeys", {"a"}}, {"assigneeProfileId", kBob}};
        // Replaces whole top-level members and merges nothing inside them: {"labelKeys", {"gone"}}
        // leaves only "gone", not "a" and "gone". The name stays "Orders" unless given, so two
        // plain bodies in one test clash.
        b.update(extra);
        return b;
    }
    // An empty list stands for a workflow without targets and also for a selection that could not
    // be read.
    std::vector<std::string> targets_of(const std::string& id) {
        auto s = webhook_selections(remote);
        return s && s->contains(id) ? s->at(id) : std::vector<std::string>{};
    }
};

TEST_F(Writes, CreateWritesTheFixedColumnsAndAnswers201) {
    auto hook = channel(1);
    auto r = create(body({{"webhookChannelIds", {hook}}}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->as_json()->status, 201);
    const auto& w = r->as_json()->value["workflow"];
    EXPECT_EQ(w["name"], "Orders");
    // The body names no priority. The first workflow gets 10 and the next one, further down, 20.
    EXPECT_EQ(w["priority"], 10);
    EXPECT_EQ(w["notifyVia"], "auto");
    EXPECT_EQ(w["webhookChannelIds"], json({hook}));
    // Read from the table, since these columns are not in the body that was sent; create fills
    // them in itself.
    auto row = rows("mail_workflows").at(0);
    EXPECT_EQ(row["only_action"], true);
    EXPECT_EQ(row["min_importance"], "any");
    EXPECT_EQ(row["urgent_fyi_action"], "ignore");
    EXPECT_EQ(row["created_by"], kMe);
    EXPECT_EQ(targets_of(w["id"].get<std::string>()), std::vector<std::string>{hook});
    auto audit = audits("mail_workflow.create");
    ASSERT_EQ(audit.size(), 1u);
    // The whole object is compared, so the record holds what the body asked for and nothing else:
    // neither the priority of 10 nor the fixed columns appear.
    EXPECT_EQ(audit[0]["changes"], json({{"name", "Orders"}, {"labelKeys", {"a"}}, {"assigneeProfileId", kBob}, {"webhookChannelIds", {hook}}}));

    // an empty list saves nothing and is not audited
    auto again = create(body({{"name", "Other"}, {"webhookChannelIds", json::array()}}));
    ASSERT_TRUE(again);
    // The answer still carries the member as an empty list, though the audit record leaves it out.
    EXPECT_EQ(again->as_json()->value["workflow"]["webhookChannelIds"], json::array());
    EXPECT_FALSE(audits("mail_workflow.create").at(1)["changes"].contains("webhookChannelIds"));
    EXPECT_EQ(again->as_json()->value["workflow"]["priority"], 20);
}

TEST_F(Writes, DefaultPriorityIsCappedAtTheHighestABodyMaySet) {
    workflow(1, {{"priority", 40}});
    // A stored priority that is no number is passed over, so the highest is 40 and the new
    // workflow gets 40 + 10 = 50.
    workflow(2, {{"priority", "oops"}});
    EXPECT_EQ(body_of(create(body({{"name", "x"}})))["workflow"]["priority"], 50);
    // One step above this would be 100010, which an update could not send back; the default
    // therefore stops at 100000.
    workflow(3, {{"priority", 100000}});
    auto capped = create(body({{"name", "y"}}));
    EXPECT_EQ(body_of(capped)["workflow"]["priority"], 100000);
    // and the row can be sent back unchanged
    const std::string id = body_of(capped)["workflow"]["id"];
    EXPECT_TRUE(update(id, {{"priority", 100000}}));
}

TEST_F(Writes, CreateRefusals) {
    // The result is not looked at: this call only takes the name "Orders" for the clash that
    // follows.
    create(body());
    expect_error(create(body()), 409, "同名工作流已存在");
    // A body that is valid JSON but a string, not an object, is answered like one without a name.
    expect_error(workflows::create(state, request("POST", json("not json")), &remote), 400, "名称须为 1～80 个字");
    expect_error(create(body({{"name", "z"}, {"labelKeys", {"gone"}}})), 400, "所选分类不存在或已被删除");
    remote.scope.team_role = "member";
    expect_error(create(body({{"name", "w"}})), 403, "只有管理员能修改工作流");
    // Only the first create has left a row; none of the refusals wrote one.
    EXPECT_EQ(rows("mail_workflows").size(), 1u);
}

TEST_F(Writes, ACreateWhoseTargetsFailLeavesNoWorkflow) {
    auto hook = channel(1);
    // The failure is used up by one request, which is why the retry at the end goes through.
    gw.inject({.method = "POST", .path = gw.table_path("mail_workflow_webhook_targets"),
               .answer = testsupport::Answer::json({{"message", "boom"}}, 500)});
    expect_error(create(body({{"webhookChannelIds", {hook}}})), 502, "tidepost 服务出错了，请稍后再试");
    EXPECT_TRUE(rows("mail_workflows").empty());
    EXPECT_TRUE(audits("mail_workflow.create").empty());
    // the retry does not meet its own name
    EXPECT_TRUE(create(body({{"webhookChannelIds", {hook}}})));
}

TEST_F(Writes, ChangeOnlyWhatTheBodySets) {
    auto id = workflow(1);
    auto hook = channel(1);
    target(id, hook);
    expect_error(update("abc", {{"name", "x"}}), 404, "工作流不存在");
    // The id belongs to no workflow, yet the answer is 400: an empty body is refused before the
    // workflow is looked for. With a field to change, the same id gives 404.
    expect_error(update("eeeeeeee-0000-4000-8000-000000000099", json::object()), 400, "没有可更新的字段");
    expect_error(update("eeeeeeee-0000-4000-8000-000000000099", {{"name", "x"}}), 404, "工作流不存在");

    auto r = update(id, {{"webhookChannelIds", json::array()}});
    ASSERT_TRUE(r) << r.error().message;
    auto patch = requests("mail_workflows", "PATCH").back();
    // A body that names only targets still patches the workflow's row. The size is pinned so that
    // a column the body did not set cannot slip in unnoticed.
    EXPECT_EQ(patch.size(), 5u) << patch.dump();
    EXPECT_TRUE(targets_of(id).empty());
    EXPECT_EQ(body_of(r)["workflow"]["webhookChannelIds"], json::array());

    // The update before this emptied the list, so the target is put back to show the difference:
    // an empty list removes the targets, a missing one keeps them.
    target(id, hook);
    r = update(id, {{"name", "Renamed"}, {"enabled", false}});
    EXPECT_EQ(body_of(r)["workflow"]["name"], "Renamed");
    EXPECT_EQ(body_of(r)["workflow"]["webhookChannelIds"], json({hook}));  // current targets reported
    auto audit = audits("mail_workflow.update").back();
    EXPECT_EQ(audit["changes"]["name"], "Renamed");
    EXPECT_FALSE(audit["changes"].contains("webhookChannelIds"));

    workflow(2, {{"name", "Taken"}});
    expect_error(update(id, {{"name", "Taken"}}), 409, "同名工作流已存在");
}

TEST_F(Writes, DeleteWaitsForPendingAssignments) {
    auto id = workflow(1);
    // An assignment still pending blocks the deletion. The same row is set to done below, so the
    // status alone makes the difference.
    gw.seed("mail_workflow_runs", {{{"id", "r1"}, {"team_id", kTeam}, {"workflow_id", id}, {"run_type", "assignment"}, {"status", "pending"}}});
    expect_error(remove(id), 409, "还有未完成的派单，请先处理完再删除，或先暂停工作流");
    EXPECT_EQ(rows("mail_workflows").size(), 1u);
    gw.update("mail_workflow_runs", [](auto& rows) { rows[0]["status"] = "done"; });
    auto r = remove(id);
    EXPECT_EQ(body_of(r), json({{"ok", true}}));
    EXPECT_TRUE(rows("mail_workflows").empty());
    // The record keeps the name, which can no longer be read from the table once the row is
    // deleted.
    EXPECT_EQ(audits("mail_workflow.delete").at(0)["changes"], json({{"name", "flow 1"}}));
    expect_error(remove(id), 404, "工作流不存在");
}

class Targets : public WorkflowServer {};

TEST_F(Targets, WhichChannelsMayBeChosen) {
    auto wf = workflow(1);
    auto on = channel(1);
    auto off = channel(2, false);
    auto off2 = channel(3, false);
    auto owned = channel(4, true, {{"owner_rule_id", "rule-1"}});
    auto cased = channel(5, true, {{"provider", "Generic"}});
    // Makes the disabled channel one the workflow already has. It may stay in the list, whereas
    // off2, equally disabled, may not be added.
    target(wf, off);
    struct Case {
        const char* what;
        // Empty for a workflow that does not exist yet, which has no earlier targets to keep.
        std::optional<std::string> workflow;
        std::vector<std::string> ids;
        bool ok;
    };
    const Case cases[] = {
        {"nothing, no channel needed", std::nullopt, {}, true},
        {"new: enabled", std::nullopt, {on}, true},
        {"new: disabled", std::nullopt, {off}, false},
        {"existing: keeps its disabled one", wf, {on, off}, true},
        {"existing: adds another disabled one", wf, {off, off2}, false},
        {"owned by an alert rule", wf, {owned}, false},
        {"provider in another case", std::nullopt, {cased}, false},
        {"unknown channel", std::nullopt, {std::string(36, '-')}, false},
    };
    for (const auto& c : cases) {
        auto j = check_webhooks(remote, c.workflow, c.ids);
        // Two layers: the outer result says whether the check could be made, the inner optional
        // whether the list is accepted. A refused list is therefore not an error here.
        ASSERT_TRUE(j);
        EXPECT_EQ(j->has_value(), c.ok) << c.what;
    }
    // channels past the 50th of the team are never seen
    for (int n = 10; n < 60; ++n) channel(n);
    // Five channels exist from above and the loop adds fifty, so this is the 56th. It is enabled
    // and would be accepted if it were seen.
    auto late = channel(61);
    EXPECT_FALSE(*check_webhooks(remote, std::nullopt, {late}));
}

TEST_F(Targets, ReplacingInsertsFirstAndRefusesWhatMayNotBeSaved) {
    auto wf = workflow(1);
    auto a = channel(1), b = channel(2), off = channel(3, false);
    target(wf, a);
    // same set in another order: nothing written
    gw.clear_log();
    ASSERT_TRUE(save_webhooks(remote, "zh", wf, {a}));
    EXPECT_TRUE(requests("mail_workflow_webhook_targets", "POST").empty());
    EXPECT_TRUE(requests("mail_workflow_webhook_targets", "DELETE").empty());

    // a failed insert leaves the earlier targets
    gw.inject({.method = "POST", .path = gw.table_path("mail_workflow_webhook_targets"),
               .answer = testsupport::Answer::json({{"message", "boom"}}, 500)});
    EXPECT_FALSE(save_webhooks(remote, "zh", wf, {b}));
    // The old target survives because the new one is inserted before anything is deleted; the
    // other order would leave the workflow with none.
    EXPECT_EQ(*webhook_selections(remote), (Selections{{wf, {a}}}));

    // a list that may not be saved is refused, not passed as saved
    auto refused = save_webhooks(remote, "en", wf, {off});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().message, "Select up to 10 active external system webhooks");
    EXPECT_EQ(*webhook_selections(remote), (Selections{{wf, {a}}}));

    // The injected failure is spent, so the same replacement now succeeds: b comes in and a goes.
    ASSERT_TRUE(save_webhooks(remote, "zh", wf, {b}));
    EXPECT_EQ(*webhook_selections(remote), (Selections{{wf, {b}}}));
}

}  // namespace
}  // namespace tidepost::workflows

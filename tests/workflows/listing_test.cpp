// The workflow list in both forms, its pure shapes, and the preview.
#include "workflows/listing.hpp"

#include "core/util.hpp"
#include "workflows/fixture.hpp"
#include "workflows/preview.hpp"
#include "workflows/shapes.hpp"

namespace tidepost::workflows {
namespace {

using nlohmann::json;

// Checks the pure shapers on literal rows, then the list and preview handlers over seeded tables.
// The shapers rename columns to the answer's keys, give absent columns a null or a default, and
// filter label keys. The handler tests seed first, call through the fixture's request() and
// compare parts of the JSON answer, sometimes with a count of table reads. The caller's role and
// kind of space come from remote.scope, which the tests change between calls.
TEST(Shapes, PresentAndMatchInput) {
    // Entries that are falsy in the JavaScript sense are dropped: "", null, 0 and false go, while
    // 2 and the empty array stay.
    json row = {{"id", "w"}, {"name", "n"}, {"label_keys", {"k", "", nullptr, 0, 2, false, json::array()}},
                {"notify_via", "Feishu"}, {"priority", 5}};
    auto p = present(row);
    EXPECT_EQ(p["labelKeys"], json({"k", 2, json::array()}));
    EXPECT_EQ(p["notifyVia"], "auto");
    EXPECT_EQ(p["createdAt"], nullptr);
    EXPECT_EQ(p.size(), 11u);
    auto m = match_input(row);
    EXPECT_EQ(m["labelKeys"], p["labelKeys"]);
    EXPECT_EQ(m.size(), 7u);
    for (const char* via : {"auto", "cairn", "wecom", "feishu", "dingtalk"})
        EXPECT_EQ(present({{"notify_via", via}})["notifyVia"], via);
    EXPECT_EQ(present({{"label_keys", nullptr}})["labelKeys"], json::array());
    EXPECT_EQ(present({{"notify_via", nullptr}})["notifyVia"], "auto");
}

TEST(Shapes, EmailMatchAndSender) {
    // Stricter than present(): the number 3 is dropped from the labels here, while 2 was kept
    // there.
    auto e = email_match({{"id", 1}, {"ai_labels", {"a", "", 3}}, {"processing_status", "completed"}});
    EXPECT_EQ(e, json({{"id", 1}, {"labels", {"a"}}, {"actionType", nullptr}, {"importance", nullptr}, {"pending", false}}));
    // The status must be exactly "completed" to end pending; another letter case or a missing
    // status still counts as pending.
    EXPECT_EQ(email_match({{"processing_status", "Completed"}})["pending"], true);
    EXPECT_EQ(email_match(json::object())["pending"], true);
    EXPECT_EQ(sender_of({{"sender_name", " Ann "}, {"sender_address", "a@x"}}), "Ann");
    // A blank name falls back to the address, which is returned untrimmed, unlike the name.
    EXPECT_EQ(sender_of({{"sender_name", "   "}, {"sender_address", " a@x "}}), " a@x ");
    EXPECT_EQ(sender_of({{"sender_name", 5}}), "");
}

TEST(Shapes, Days) {
    struct Case { json value; int days; };
    // Blank, null, false and 0 give 0, which the list takes as no date limit. Values that are not
    // offered, such as "45" or "abc", give 30.
    for (const auto& c : {Case{"", 0}, Case{"  ", 0}, Case{"45", 30}, Case{" 180 ", 180}, Case{0, 0}, Case{nullptr, 0},
                          Case{false, 0}, Case{"60.0", 60}, Case{"abc", 30}, Case{30, 30}, Case{json::array({60}), 60}})
        EXPECT_EQ(normalise_days(c.value), c.days) << c.value.dump();
}

class Listing : public WorkflowServer {
protected:
    api::http::Result list(std::map<std::string, std::string> query = {}) {
        // Passed by pointer, so a change a test makes to remote.scope applies to its next call.
        return workflows::list(state, request("GET", nullptr, std::move(query)), &remote);
    }
};

TEST_F(Listing, FullForm) {
    label("a");
    label("a1", "a");
    // "old" has no label of its own. The merge record below leads it to "a1", so the answer lists
    // ["a", "a1"] and counts one repairable reference.
    auto wf = workflow(1, {{"label_keys", {"a", "old"}}, {"notify_via", "wecom"}});
    auto hook = channel(1, true, {{"webhook_hint", "…/x"}});
    channel(2, true, {{"provider", "feishu"}});
    target(wf, hook);
    gw.seed("audit_logs", {{{"id", "m1"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"action", "email_label.merge"},
                            {"changes", {{"source", "old"}, {"target", "a1"}}}, {"created_at", "2026-01-02T00:00:00Z"}}});
    gw.seed("profiles", {{{"id", kBob}, {"display_name", "Bob"}}});
    gw.seed("organizations", {{{"id", kOrg}, {"platform_cairn_enabled", true}}});
    gw.seed("organization_im_apps", {{{"organization_id", kOrg}, {"provider", "feishu"}, {"enabled", true}}});
    // Taken from the clock because the window runs back from the present; a fixed date would drop
    // out of it in time.
    const auto now = core::util::iso_millis(std::chrono::system_clock::now());
    // With 60 days e1 alone remains: e2 is too old and e3 is deleted. With days 0 further down, e2
    // comes back and e3 stays out, which makes two.
    gw.seed("email_messages", {{{"id", "e1"}, {"team_id", kTeam}, {"ai_labels", {"a1"}}, {"received_at", now}, {"processing_status", "completed"}},
                               {{"id", "e2"}, {"team_id", kTeam}, {"received_at", "2020-01-01T00:00:00Z"}},
                               {{"id", "e3"}, {"team_id", kTeam}, {"received_at", now}, {"deleted_at", now}}});

    auto r = list({{"days", " 60 "}});
    const auto& b = body_of(r);
    EXPECT_EQ(b["days"], 60);
    EXPECT_EQ(b["canManage"], true);
    EXPECT_EQ(b["chainName"], "销售组");
    EXPECT_EQ(b["cairnConfigured"], true);
    EXPECT_EQ(b["repairableLabelReferences"], 1);
    EXPECT_EQ(b["workflows"][0]["labelKeys"], json({"a", "a1"}));
    EXPECT_EQ(b["workflows"][0]["notifyVia"], "wecom");
    EXPECT_EQ(b["workflows"][0]["webhookChannelIds"], json({hook}));
    EXPECT_EQ(b["webhookOptions"], json({{{"id", hook}, {"name", "hook 1"}, {"hint", "…/x"}, {"enabled", true}}}));
    EXPECT_EQ(b["imApps"]["feishu"]["enabled"], true);
    ASSERT_EQ(b["members"].size(), 1u);  // Bob has a profile; the caller has none
    EXPECT_EQ(b["matching"]["emails"], json({{{"id", "e1"}, {"labels", {"a1"}}, {"actionType", nullptr}, {"importance", nullptr}, {"pending", false}}}));
    // The catalogue names a parent by its key, though the row stores "id-a".
    EXPECT_EQ(b["matching"]["catalog"], json({{{"key", "a"}, {"parentKey", nullptr}}, {{"key", "a1"}, {"parentKey", "a"}}}));
    EXPECT_EQ(b["matching"]["workflows"][0]["labelKeys"], json({"a", "a1"}));
    EXPECT_TRUE(rows("mail_workflows")[0]["label_keys"] == json({"a", "old"}));  // nothing written

    EXPECT_EQ(body_of(list({{"days", "0"}}))["matching"]["emails"].size(), 2u);
    remote.scope.team_role = "member";
    // The view name is case-sensitive: "Labels" gets the full form, which is where canManage comes
    // from.
    EXPECT_EQ(body_of(list({{"view", "Labels"}}))["canManage"], false);
}

TEST_F(Listing, LabelViewBySpaceKind) {
    label("a");
    workflow(1, {{"label_keys", {"a", "a", ""}}});
    // r1 alone is listed: r2 is disabled and r3 has no keys.
    gw.seed("team_work_assign_rules", {{{"id", "r1"}, {"team_id", kTeam}, {"enabled", true}, {"label_keys", {"a"}}},
                                       {{"id", "r2"}, {"team_id", kTeam}, {"enabled", false}, {"label_keys", {"a"}}},
                                       {{"id", "r3"}, {"team_id", kTeam}, {"enabled", true}, {"label_keys", json::array()}}});
    gw.clear_log();
    EXPECT_EQ(body_of(list({{"view", "labels"}})), json({{"workflows", {{{"id", "r1"}, {"labelKeys", {"a"}}}}}}));
    EXPECT_EQ(reads_of("mail_workflows"), 0u);
    // A personal space takes its answer from mail_workflows instead. The repeated "a" stays and
    // the blank key goes.
    remote.scope.personal = true;
    gw.clear_log();
    EXPECT_EQ(body_of(list({{"view", "labels"}})),
              json({{"workflows", {{{"id", "eeeeeeee-0000-4000-8000-000000000001"}, {"labelKeys", {"a", "a"}}}}}}));
    EXPECT_EQ(reads_of("team_work_assign_rules"), 0u);
    EXPECT_EQ(reads_of("audit_logs"), 0u);  // no stale key, no merge read
}

TEST_F(Listing, Preview) {
    label("a");
    auto wf = workflow(1);
    const auto now = core::util::iso_millis(std::chrono::system_clock::now());
    gw.seed("email_messages", {{{"id", "e1"}, {"team_id", kTeam}, {"received_at", now}, {"subject", "Hi"},
                                {"sender_name", " "}, {"sender_address", "s@x"}, {"ai_summary", "sum"}}});
    auto preview = [&](json body) { return workflows::preview(state, request("POST", body), &remote); };
    // The label does not exist and Carol is not in the team, yet the preview answers: it checks a
    // draft's form, not its references.
    json draft = {{"name", " Draft "}, {"labelKeys", {"nope"}}, {"assigneeProfileId", kCarol}, {"workflowId", wf}, {"days", false}};
    auto r = preview(draft);
    const auto& b = body_of(r);
    EXPECT_EQ(b["days"], 0);
    EXPECT_EQ(b["matching"]["draft"], json({{"id", wf}, {"name", "Draft"}, {"enabled", true}, {"priority", 10},
                                            {"labelKeys", {"nope"}}, {"assigneeProfileId", kCarol}, {"notifyVia", "auto"}}));
    EXPECT_EQ(b["matching"]["emails"][0]["sender"], "s@x");
    EXPECT_EQ(b["matching"]["emails"][0]["summary"], "sum");
    EXPECT_EQ(b["matching"]["workflows"].size(), 1u);

    // An id in braces does not match the stored workflow, and the draft gets the id "draft"
    // instead of an error.
    draft["workflowId"] = "{" + wf + "}";
    // A null priority comes out as 10 here, while parse_fields turns it into 0.
    draft["priority"] = nullptr;
    EXPECT_EQ(body_of(preview(draft))["matching"]["draft"]["id"], "draft");
    EXPECT_EQ(body_of(preview(draft))["matching"]["draft"]["priority"], 10);
    draft["priority"] = 5;
    EXPECT_EQ(body_of(preview(draft))["matching"]["draft"]["priority"], 5);
    draft["enabled"] = "yes";
    expect_error(preview(draft), 400, "enabled 须为布尔值");
    // The text is valid JSON but not an object, so it is refused like an empty body, at the name.
    expect_error(workflows::preview(state, request("POST", json("[1]")), &remote), 400, "名称须为 1～80 个字");
}

}  // namespace
}  // namespace tidepost::workflows

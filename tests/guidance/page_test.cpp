// The guidance page against the stand-in: the overview, the e-mails offered
// for a test, test runs on mail screened by the stand-in's workflow (which
// follows the guidance text it gets), and the re-screen's count and queue.
#include "guidance/page_world.hpp"
#include "guidance/versions/versions.hpp"
#include "screening/queue.hpp"

#include <fmt/format.h>

#include <thread>

namespace tidepost::guidance {
namespace {

using namespace testing;
using nlohmann::json;

// Pads n with zeros to twelve digits, so uuid(249) ends in 000000000249 and ids sort in the order
// of their numbers. The result has the 36 characters the test run expects; TestRefusals makes it
// one shorter and one longer to be turned away.
std::string uuid(int n) { return fmt::format("0e0e0e0e-0000-4000-8000-{:012}", n); }

// GoogleTest builds a new fixture object for each test, so a test starts from its own world and
// has to seed the labels, mails and versions it relies on.
class Page : public ::testing::Test {
protected:
    PageWorld world;
    testsupport::Gateway& gw = world.gw;

    // For calls that must succeed. A refusal is recorded with its message, and the test goes on
    // with a null json, because EXPECT does not end the test. Tests that want a refusal call run
    // or rescreen directly and look at error().
    json answer(const api::http::Result& r) {
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? r->as_json()->value : json();
    }
    // Goes through the page's own handler with a signed-in request, so sign-in, rights and input
    // checks take part in each test run.
    api::http::Result run(json body) { return page::test_run(world.state, PageWorld::post("ai-guidance/test", std::move(body))); }
    api::http::Result rescreen(json body) {
        return page::rescreen(world.state, PageWorld::post("ai-guidance/rescreen", std::move(body)));
    }

    // An active version without items and a draft that lowers the
    // importance of the customer's mail: the draft judges that mail looser.
    void looser_draft() {
        world.seed(content_of(json::array()));
        world.act({{"action", "create"}, {"example", item("customer.example", "客户的询价不急", "fyi", "low")}});
    }
};

// Seeds one row for each case the overview has to tell apart, then reads them all from a single
// answer. The second half repeats the call with the profiles table failing.
TEST_F(Page, Overview) {
    world.label("open", "订单");
    world.label("off", "发票", {{"enabled", false}});
    // A label with visibility "members" is shown only to the profiles it lists. Sam is p-sam, so
    // this one must be missing from the answer while "mine" below stays in it.
    world.label("hidden", "人事", {{"visibility", "members"}, {"visible_profile_ids", {"p-other"}}});
    world.label("mine", "合同", {{"visibility", "members"}, {"visible_profile_ids", {"p-sam"}}});
    // Only s1 and s2 count: s3 is no longer pending and s4 belongs to another team, which gives
    // the 2 expected below.
    gw.seed("ai_guidance_suggestions", {{{"id", "s1"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"status", "pending"}},
                                        {{"id", "s2"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"status", "pending"}},
                                        {{"id", "s3"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"status", "done"}},
                                        {{"id", "s4"}, {"organization_id", kOrg}, {"team_id", "other"}, {"status", "pending"}}});
    // Two steps of the fallback for names: an empty display name gives way to the e-mail address,
    // and a profile with neither gives the text for an unknown member.
    gw.seed("profiles", {{{"id", "p-ann"}, {"display_name", ""}, {"email", "ann@example.com"}},
                         {{"id", "p-bob"}, {"display_name", nullptr}, {"email", ""}}});
    world.seed(content_of({stored("a.example", "a1")}));
    // Only the active version exists at this point, so rows[0] is that one. The draft is seeded
    // after it and is therefore rows[1] in the next update.
    gw.update("ai_guidance_versions", [](std::vector<json>& rows) {
        rows[0]["created_by"] = "p-ann";
        rows[0]["published_by"] = "p-bob";
    });
    // The second example has no valid domain and no expected judgement. Cleaning drops it, so the
    // overview shows one example of the two stored.
    world.seed(content_of({stored("a.example", "a1"), {{"sender_domain", "NOT A DOMAIN"}}}), "draft", 2);
    // No profile row has this id. That gives a null name, unlike p-bob, whose row exists but holds
    // nothing to show.
    gw.update("ai_guidance_versions", [](std::vector<json>& rows) { rows[1]["created_by"] = "p-gone"; });

    const auto o = answer(page::overview(world.state));
    EXPECT_EQ(o["team"], (json{{"id", kTeam}, {"name", "组"}, {"teamType", nullptr}}));
    EXPECT_EQ(o["canManage"], true);
    // Managing the team and managing the whole tenant are separate rights; Sam has the first only.
    EXPECT_EQ(o["canManageTenant"], false);
    std::vector<std::string> rules;
    for (const auto& l : o["labelRules"]) rules.push_back(l["key"]);
    // The disabled label stays in the list with enabled false, because switching a label off does
    // not hide it. Only the label Sam may not see is left out.
    EXPECT_EQ(rules, (std::vector<std::string>{"open", "off", "mine"}));
    EXPECT_EQ(o["labelRules"][1], (json{{"key", "off"}, {"name", "发票"}, {"description", ""}, {"enabled", false}, {"color", "slate"}}));
    EXPECT_EQ(o["labels"].size(), 3u);
    EXPECT_EQ(o["pendingSuggestions"], 2);
    // These limits are the ones the handlers enforce: ARunOfFiveMails is stopped after 5 mails and
    // RescreenCount looks at no more than 200.
    EXPECT_EQ(o["rescreenLimit"], 200);
    EXPECT_EQ(o["testLimit"], 5);
    EXPECT_EQ(o["limits"]["examples"], 20);
    EXPECT_EQ(o["actionTypes"].size(), 4u);
    EXPECT_EQ(o["importances"][0]["label"], "紧急");
    EXPECT_EQ(o["suggestionKinds"][3], (json{{"value", "finance_amount"}, {"label", "金额读错了"}}));
    EXPECT_EQ(o["active"]["createdBy"], "ann@example.com");
    EXPECT_EQ(o["active"]["publishedBy"], "未知成员");
    EXPECT_EQ(o["active"]["publishBlock"], nullptr);
    EXPECT_EQ(o["draft"]["createdBy"], nullptr);
    // The block is worked out for the draft, which has no test yet. The active version above has
    // nothing left to publish and gets null.
    EXPECT_EQ(o["draft"]["publishBlock"], "not_tested");
    EXPECT_EQ(o["draft"]["publishBlockMessage"], "还没拿邮件看过效果。请先至少选一封，看判断会怎么变");
    EXPECT_EQ(o["draft"]["content"]["examples"].size(), 1u) << "the cleaned content";

    // Names that cannot be read are only logged.
    testsupport::Fault broken;
    // The fault is injected only now, so that the names above were read from a working table.
    broken.path = gw.table_path("profiles");
    broken.answer = testsupport::Answer::json({{"message", "down"}}, 500);
    gw.inject(broken);
    const auto again = answer(page::overview(world.state));
    // The overview itself still succeeds, as answer() checks; the name is just null, and the log
    // is the one place that tells a failed read from a missing profile.
    EXPECT_EQ(again["active"]["createdBy"], nullptr);
    EXPECT_NE(testsupport::log_text().find("[AI-GUIDANCE] 读取成员名字失败："), std::string::npos);
}

// With no version at all, the overview answers null for both and creates no draft by being read.
// The fixed choice lists still come, since the page needs them to write a first item.
TEST_F(Page, OverviewOfATeamWithoutGuidance) {
    const auto o = answer(page::overview(world.state));
    EXPECT_TRUE(o["active"].is_null());
    EXPECT_TRUE(o["draft"].is_null());
    EXPECT_EQ(o["importances"].size(), 4u);
    EXPECT_EQ(o["suggestionKinds"].size(), 5u);
}

// Five mails, each an hour older than the one before. Number 3 carries a label hidden from Sam and
// number 4 cannot be read here, so newest first leaves 1, 2 and 5.
TEST_F(Page, OfferedEmails) {
    world.label("hidden", "人事", {{"visibility", "members"}, {"visible_profile_ids", {"p-other"}}});
    // A null subject is shown as the placeholder text, while the empty subject of mail 5 is passed
    // on as it is; the two are not treated alike.
    world.mail(uuid(1), {{"subject", nullptr}, {"received_at", "2025-03-01T09:00:00.000Z"}});
    world.mail(uuid(2), {{"subject", "订单 50%"}, {"received_at", "2025-03-01T08:00:00.000Z"}});
    world.mail(uuid(3), {{"ai_labels", {"hidden"}}, {"received_at", "2025-03-01T07:00:00.000Z"}});
    // gone mailbox, no local copy
    gw.seed("email_messages", {{{"id", uuid(4)}, {"organization_id", kOrg}, {"team_id", kTeam}, {"subject", "走了"},
                                {"received_at", "2025-03-01T06:00:00.000Z"}, {"mailbox_gone_at", "2025-03-02T00:00:00.000Z"}}});
    world.mail(uuid(5), {{"subject", ""}, {"received_at", "2025-03-01T05:00:00.000Z"}});
    // The query decodes to a percent sign, an underscore and a space. The first two are wildcards
    // in a LIKE pattern, so the search strips them, and the blank rest must not turn into a filter
    // that matches nothing.
    auto all = answer(page::test_emails(world.state, testsupport::SignedInWorld::request("GET", "ai-guidance/test?q=%25_%20")));
    EXPECT_EQ(all["limit"], 5);
    std::vector<std::string> ids;
    for (const auto& e : all["emails"]) ids.push_back(e["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{uuid(1), uuid(2), uuid(5)}));
    EXPECT_EQ(all["emails"][0]["subject"], "（无主题）");
    EXPECT_EQ(all["emails"][2]["subject"], "");
    EXPECT_EQ(all["emails"][1]["senderAddress"], "client@customer.example");
    // The last logged read of the table is the one made by the call above.
    const auto read = gw.log_for(gw.table_path("email_messages")).back();
    EXPECT_FALSE(read.param("subject.like")) << "a search of stripped characters only is no filter";

    // The query is 订单 in percent-encoded UTF-8, which only the subject of mail 2 contains.
    auto found = answer(page::test_emails(world.state, testsupport::SignedInWorld::request("GET", "ai-guidance/test?q=%E8%AE%A2%E5%8D%95")));
    // Has to be an ASSERT, since the next line reads the first element.
    ASSERT_EQ(found["emails"].size(), 1u);
    EXPECT_EQ(found["emails"][0]["id"], uuid(2));
}

// Follows one run from its first mail to its limit, then a refused sixth mail, a repeat, a foreign
// run id and a changed draft. The steps build on each other, so their order matters.
TEST_F(Page, ARunOfFiveMails) {
    looser_draft();
    // One mail more than a run allows, so that the sixth request fails on the limit and not on a
    // missing mail.
    for (int i = 1; i <= 6; ++i) world.mail(uuid(i));
    const auto draft = world.version("draft");
    // Taken before any test. The run's results are tied to this revision, and it must still be the
    // draft's revision after six stored tests.
    const auto r = draft["revision"].get<std::int64_t>();
    std::string run_id;
    for (int i = 1; i <= 5; ++i) {
        // The spaces around the id are trimmed by the handler; without that the id would fail the
        // check of its form.
        json body = {{"emailId", " " + uuid(i) + " "}};
        // The first request has no run id and starts a run. The later ones send back the id it
        // returned, and so add to the same summary: after the second mail the count is 2 and 3
        // remain.
        if (!run_id.empty()) body["runId"] = run_id;
        const auto a = answer(run(body));
        if (run_id.empty()) run_id = a["runId"];
        EXPECT_EQ(a["runId"], run_id);
        EXPECT_EQ(a["summary"]["remaining"], 5 - i);
        EXPECT_EQ(a["summary"]["count"], i);
        EXPECT_EQ(a["result"]["looserReasons"], json({"importance:medium->low"}));
        EXPECT_EQ(a["result"]["looser"], true);
        EXPECT_EQ(a["result"]["details"]["after"]["screening"]["importance"], "low");
        // "before" is the judgement under the active version and "after" the one under the draft,
        // so the low importance shows up only in "after".
        EXPECT_EQ(a["result"]["details"]["before"]["screening"]["destination"], "待判定");
        // A looser result does not stop the publication here; it only has to have been tested. The
        // confirmation is asked for when publishing.
        EXPECT_EQ(a["summary"]["canPublish"], true);
        EXPECT_EQ(a["hasActive"], true);
    }
    auto sixth = run({{"emailId", uuid(6)}, {"runId", run_id}});
    ASSERT_FALSE(sixth);
    EXPECT_EQ(sixth.error().status, 400);
    EXPECT_EQ(sixth.error().message, "一次最多试 5 封，请重新开始一轮");
    // Mail 3 is already in the run, so testing it again takes no new place and is allowed although
    // the run is full. The count stays 5.
    const auto repeat = answer(run({{"emailId", uuid(3)}, {"runId", run_id}}));
    EXPECT_EQ(repeat["summary"]["count"], 5);

    const auto stored = world.version("draft");
    EXPECT_EQ(stored["revision"], r) << "test columns leave the revision alone";
    EXPECT_EQ(stored["tested_revision"], r);
    EXPECT_EQ(stored["looser_seen_revision"], r);
    EXPECT_TRUE(stored["tested_at"].is_string());
    EXPECT_EQ(stored["test_summary"]["runId"], run_id);
    EXPECT_EQ(stored["test_summary"]["results"].back()["emailId"], uuid(3)) << "the repeat replaced its entry, last";
    const auto audits = gw.select("audit_logs", {{"action.eq", "ai_guidance.test"}});
    // Five mails and the repeat. The refused sixth mail leaves no audit entry.
    ASSERT_EQ(audits.size(), 6u);
    EXPECT_EQ(audits[0]["changes"]["looser_reasons"], json({"importance:medium->low"}));
    EXPECT_EQ(audits[0]["changes"]["revision"], r);

    // Another run id, then a draft edited meanwhile.
    auto expired = run({{"emailId", uuid(1)}, {"runId", "someone-else"}});
    ASSERT_FALSE(expired);
    // The draft is unchanged here, so the unknown run id alone is the reason. The code lets the
    // page tell this case from the limit reached above.
    EXPECT_EQ(expired.error().code, "run_expired");
    // A new item raises the draft's revision. The run's earlier results then describe an older
    // draft, so the correct run id is refused as well.
    world.act({{"action", "create"}, {"example", item("other.example", "另一条")}});
    auto changed = run({{"emailId", uuid(1)}, {"runId", run_id}});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().status, 409);
    EXPECT_EQ(changed.error().code, "changed_during_test");
    EXPECT_EQ(changed.error().message, "草稿在试的过程中被改过，请重新开始试一试");
}

// When the AI fails, the request still succeeds and carries the error in the result of that mail.
// Such a mail must not count as a test, or a draft could be published without anyone having seen
// its effect.
TEST_F(Page, EveryComparisonFailing) {
    looser_draft();
    world.mail(uuid(1));
    // One mail is judged twice, once for each side of the comparison, so it takes two queued
    // errors to make both fail.
    world.ai.push_error("AI_TIMEOUT", "超时", 504);
    world.ai.push_error("AI_TIMEOUT", "超时", 504);
    const auto a = answer(run({{"emailId", uuid(1)}}));
    EXPECT_EQ(a["result"]["error"], "AI 这次没跑成，请稍后再试这封");
    EXPECT_EQ(a["result"]["looserReasons"], json::array());
    EXPECT_TRUE(a["result"]["details"]["after"]["screening"].is_null());
    EXPECT_EQ(a["summary"]["canPublish"], false);
    EXPECT_TRUE(a["summary"]["testedAt"].is_null());
    const auto stored = world.version("draft");
    // The failed mail is kept in the summary as failed, and the columns that would mark the draft
    // as tested stay null.
    EXPECT_EQ(stored["test_summary"]["tested"], 0);
    EXPECT_EQ(stored["test_summary"]["failed"], 1);
    EXPECT_TRUE(stored["tested_at"].is_null());
    EXPECT_TRUE(stored["tested_revision"].is_null());
    EXPECT_NE(testsupport::log_text().find("[AI-GUIDANCE] 试一试 " + uuid(1) + " 加上这一条没跑成："), std::string::npos);
}

// Starting a new run must not make an earlier looser result disappear, or a manager could get past
// the confirmation by testing a harmless mail afterwards.
TEST_F(Page, LooserResultsCarryIntoANewRun) {
    looser_draft();
    world.mail(uuid(1));
    // The draft's item names customer.example, so a mail from this sender is judged the same on
    // both sides.
    world.mail(uuid(2), {{"sender_address", "someone@elsewhere.example"}});
    answer(run({{"emailId", uuid(1)}}));
    // No run id is sent, so this starts a second run, whose own results hold only mail 2.
    const auto fresh = answer(run({{"emailId", uuid(2)}}));
    EXPECT_EQ(fresh["result"]["looser"], false);
    EXPECT_EQ(fresh["summary"]["looser"], true) << "carried from the earlier run";
    EXPECT_EQ(fresh["summary"]["looserCount"], 1);
    EXPECT_EQ(world.version("draft")["test_summary"]["looserCarried"][0]["emailId"], uuid(1));
    // The carried mail tested again in this run is counted once.
    const auto again = answer(run({{"emailId", uuid(1)}, {"runId", fresh["runId"]}}));
    // Mail 1 is now among the results of the current run, so its carried entry is dropped. Keeping
    // both would give a count of 2 for one mail.
    EXPECT_EQ(again["summary"]["looserCount"], 1);
    EXPECT_FALSE(world.version("draft")["test_summary"].contains("looserCarried"));
}

// A test with itemKey tries a single draft item and is stored under itemTests by that key, apart
// from the results of a whole-draft run.
TEST_F(Page, ItemTests) {
    world.seed(content_of({stored("a.example", "a1")}));
    const auto d = item("customer.example", "客户的询价不急", "noise", "low");
    world.act({{"action", "create"}, {"example", d}});
    world.mail(uuid(1));
    // Read before the test, to compare the draft's own test columns with afterwards.
    const auto before = world.version("draft");
    const auto a = answer(run({{"emailId", uuid(1)}, {"itemKey", key_of(d)}}));
    EXPECT_EQ(a["summary"]["looser"], true);
    const auto stored = world.version("draft");
    EXPECT_EQ(stored["tested_at"], before["tested_at"]) << "an item test leaves the top level alone";
    EXPECT_EQ(stored["test_summary"]["itemTests"][key_of(d)]["looserCount"], 1);
    EXPECT_FALSE(stored["test_summary"].contains("results"));
    const auto calls = world.ai.calls();
    // One call for each side of the comparison.
    ASSERT_EQ(calls.size(), 2u);
    // The texts of both calls are joined, so the check does not depend on which side is asked
    // first.
    std::string guidance;
    for (const auto& c : calls) guidance += c["input"]["guidanceText"].get<std::string>();
    EXPECT_NE(guidance.find("客户的询价不急"), std::string::npos) << "the tried side has the item";

    // The key of a1 is found in the active version, so there is nothing left to try. A key that is
    // in neither version gives 404 below.
    auto published = run({{"emailId", uuid(1)}, {"itemKey", key_of(item("a.example", "a1"))}});
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message, "这条已经发布了");
    auto missing = run({{"emailId", uuid(1)}, {"itemKey", "nothing"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 404);

    // The publish reads the item's looser test.
    auto refused = world.items({{"action", "publish"}, {"key", key_of(d)}});
    // The looser result stored above was made at the draft's present revision, and the request
    // carries no confirmLooser.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "looser_unconfirmed");
}

// Each refusal needs the step before it to pass: first the form of the id, then the draft, then
// the mail, then whether it can be read.
TEST_F(Page, TestRefusals) {
    world.mail(uuid(1));
    // Ids of 35, 37 and 0 characters. There is no draft yet either, so getting the message about
    // the mail shows that the id is checked first.
    for (const std::string& id : {uuid(1).substr(1), uuid(1) + "0", std::string()}) {
        auto r = run({{"emailId", id}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "请选择要试的邮件");
    }
    auto no_draft = run({{"emailId", uuid(1)}});
    ASSERT_FALSE(no_draft);
    EXPECT_EQ(no_draft.error().message, "还没有草稿：先改一改、保存成草稿再试");
    looser_draft();
    auto missing = run({{"emailId", uuid(9)}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "没找到这封邮件");
    // a mail whose mailbox is gone and that this desktop has no copy of
    gw.seed("email_messages", {{{"id", uuid(4)}, {"organization_id", kOrg}, {"team_id", kTeam}, {"subject", "走了"},
                                {"received_at", "2025-03-01T06:00:00.000Z"}, {"mailbox_gone_at", "2025-03-02T00:00:00.000Z"}}});
    // The row exists, but its text cannot be had on this desktop. The answer is the same as for a
    // mail that does not exist.
    auto unreadable = run({{"emailId", uuid(4)}});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().status, 404);
    EXPECT_EQ(unreadable.error().message, "没找到这封邮件");
    EXPECT_TRUE(world.ai.calls().empty()) << "refused before any AI call";
}

// The draft is changed between the AI's judgement and the write of its result. The write must then
// miss, because the result belongs to a draft that no longer stands.
TEST_F(Page, AnItemTestWhoseDraftChangedMeanwhileStoresNothing) {
    world.seed(content_of(json::array()));
    const auto d = item("customer.example", "客户的询价不急", "noise", "low");
    world.act({{"action", "create"}, {"example", d}});
    world.mail(uuid(1));
    // Injected after the create above, whose own write would otherwise be the one held.
    auto hold = testsupport::Fault::held(gw.table_path("ai_guidance_versions"));
    hold.method = "PATCH";
    gw.inject(hold);
    // Starts as an error with status 500, so a handler that never ran cannot be taken for the
    // expected 409.
    api::http::Result tried = std::unexpected(api::http::ApiError(500, "not run"));
    // The handler blocks while its write is held, so it needs a thread of its own; the test
    // changes the draft from this one.
    std::thread testing([&] { tried = run({{"emailId", uuid(1)}, {"itemKey", key_of(d)}}); });
    ASSERT_TRUE(gw.wait_held(1));
    // The held write has already used up the fault, so this one goes through and raises the
    // revision the waiting write was made for.
    world.act({{"action", "create"}, {"example", item("other.example", "另一条")}});
    gw.release();
    // The result may be read only after the join, since the other thread writes it.
    testing.join();
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error().status, 409);
    EXPECT_EQ(tried.error().code, "changed_during_test");
    EXPECT_FALSE(world.version("draft")["test_summary"].contains("itemTests"));
}

// ---- re-screen ----

void candidates(testsupport::Gateway& gw, int n) {
    // Mails as the AI left them: still in triage and completely processed, which makes them
    // candidates for a re-screen. They arrive a minute apart, so number 100 has 01:40 and number
    // 249 has 04:09, and a higher number is a newer mail.
    std::vector<json> rows;
    for (int i = 0; i < n; ++i)
        rows.push_back({{"id", uuid(i)},
                        {"organization_id", kOrg},
                        {"team_id", kTeam},
                        {"handling_state", "triaging"},
                        {"state_actor_type", "ai"},
                        {"processing_status", "completed"},
                        {"received_at", fmt::format("2025-01-01T{:02}:{:02}:00.000Z", i / 60, i % 60)},
                        {"subject", "s"}});
    gw.seed("email_messages", rows);
}

TEST_F(Page, RescreenCount) {
    candidates(gw, 250);
    // Removes the requests made so far, so that the check for an empty log covers only the count
    // below.
    gw.clear_log();
    const auto none = answer(page::rescreen_count(world.state));
    EXPECT_EQ(none, (json{{"total", 0}, {"count", 0}, {"alreadyCurrent", 0}, {"limit", 200}, {"activeVersionNo", nullptr}}));
    // Without an active version there is nothing to judge by, so the answer is given without
    // reading any mail.
    EXPECT_TRUE(gw.log_for(gw.table_path("email_messages")).empty());

    world.seed(content_of({stored("a.example", "a1")}), "active", 3);
    // the newest are the highest numbers; three of the newest 200 and one older have alerts
    gw.seed("mail_alerts", {{{"id", "m1"}, {"organization_id", kOrg}, {"email_message_id", uuid(249)}},
                            {{"id", "m2"}, {"organization_id", kOrg}, {"email_message_id", uuid(100)}},
                            {{"id", "m3"}, {"organization_id", kOrg}, {"email_message_id", uuid(60)}},
                            {{"id", "m4"}, {"organization_id", kOrg}, {"email_message_id", uuid(10)}}});
    const auto some = answer(page::rescreen_count(world.state));
    EXPECT_EQ(some["total"], 250);
    // The newest 200 are numbers 50 to 249. Alerts on 249, 100 and 60 take three of them out,
    // which leaves 197; the alert on number 10 lies outside and changes nothing. The total still
    // counts all 250.
    EXPECT_EQ(some["count"], 197);
    EXPECT_EQ(some["activeVersionNo"], 3);
    EXPECT_EQ(gw.log_for(gw.table_path("mail_alerts")).size(), 2u) << "in groups of 100";
}

// First the requests that are refused, then one that queues three mails, then one that finds
// nothing to do. The single audit entry at the end shows that only the middle one left a trace.
TEST_F(Page, RescreenQueuesWithTheChosenKeys) {
    candidates(gw, 3);
    const auto a1 = item("a.example", "a1");
    world.seed(content_of({stored("a.example", "a1"), stored("b.example", "b1")}));
    const auto key = key_of(a1);
    // The text "true" is no confirmation; only the boolean is. Keys that are empty or not text are
    // ignored, so the third case counts as nothing chosen. The 21 equal keys show that the limit
    // counts repeats, and one unknown key refuses the whole request even beside a valid one.
    struct Case {
        json body;
        int status;
        std::string text;
    } cases[] = {
        {json::object(), 400, "请先看一下要重判的数量，再确认执行"},
        {{{"confirm", "true"}, {"keys", {key}}}, 400, "请先看一下要重判的数量，再确认执行"},
        {{{"confirm", true}, {"keys", {"", 3, nullptr}}}, 400, "请先勾选已发布的资料"},
        {{{"confirm", true}, {"keys", std::vector<std::string>(21, key)}}, 400, "一次最多勾选 20 条资料，请少选一些"},
        {{{"confirm", true}, {"keys", {key, "gone"}}}, 409, "有的资料已经停用，请刷新后再选"},
    };
    for (const auto& c : cases) {
        auto r = rescreen(c.body);
        ASSERT_FALSE(r) << c.body.dump();
        EXPECT_EQ(r.error().status, c.status) << c.body.dump();
        EXPECT_EQ(r.error().message, c.text) << c.body.dump();
    }
    const auto done = answer(rescreen({{"confirm", true}, {"keys", {key, key}}}));
    EXPECT_EQ(done, (json{{"success", true}, {"queued", 3}, {"total", 3}, {"alreadyCurrent", 0}}));
    const auto events = gw.select("email_handling_events", {{"action_key.eq", "ai_rescreen"}});
    // One event for each mail, and none from the five refused requests.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["metadata"]["exampleKeys"], json({key, key})) << "repeats within the limit stay";
    EXPECT_EQ(events[0]["metadata"]["title"], "按勾选的规则重新交给 AI 判断");
    // The number in the reason counts the keys as sent, so one key given twice reads as 2.
    EXPECT_EQ(events[0]["reason"], "按勾选的 2 条规则重新判定");
    const auto audits = gw.select("audit_logs", {{"action.eq", "ai_guidance.rescreen"}});
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0]["changes"]["queued"], 3);
    EXPECT_EQ(audits[0]["changes"]["version_no"], 1);

    // Every candidate alerted: nothing to do, no audit.
    gw.update("email_messages", [](std::vector<json>& rows) {
        // Puts the status back to that of a candidate, so that the alerts seeded next are what
        // leaves nothing to queue.
        for (auto& r : rows) r["processing_status"] = "completed";
    });
    for (int i = 0; i < 3; ++i) gw.seed("mail_alerts", {{{"id", "m" + std::to_string(i)}, {"organization_id", kOrg}, {"email_message_id", uuid(i)}}});
    const auto nothing = answer(rescreen({{"confirm", true}, {"keys", {key}}}));
    EXPECT_EQ(nothing["queued"], 0);
    EXPECT_EQ(nothing["message"], "没有需要重新判断的邮件");
    EXPECT_EQ(gw.select("audit_logs", {{"action.eq", "ai_guidance.rescreen"}}).size(), 1u);
}

TEST_F(Page, RescreenNeedsAnActiveVersion) {
    // The key is well formed, so the request passes the input checks and gets as far as the
    // missing version.
    auto no_active = rescreen({{"confirm", true}, {"keys", {"k"}}});
    ASSERT_FALSE(no_active);
    EXPECT_EQ(no_active.error().status, 409);
    EXPECT_EQ(no_active.error().message, "还没有发布过，不需要重新判断");
}

// The request below is valid in every other way, with a confirmation, a published key and two
// candidates, so the 403 can only come from the app being switched off.
TEST_F(Page, RescreenNeedsTheApp) {
    gw.update("organization_app_purchases", [](std::vector<json>& rows) {
        for (auto& r : rows) r["enabled"] = false;
    });
    world.seed(content_of({stored("a.example", "a1")}));
    candidates(gw, 2);
    auto off = rescreen({{"confirm", true}, {"keys", {key_of(item("a.example", "a1"))}}});
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().status, 403);
    EXPECT_EQ(off.error().message, "「智能分类」还没启用。请账户管理员在「应用中心」启用后再使用。");
    EXPECT_TRUE(gw.select("email_handling_events", {{"action_key.eq", "ai_rescreen"}}).empty());
}

}  // namespace
}  // namespace tidepost::guidance

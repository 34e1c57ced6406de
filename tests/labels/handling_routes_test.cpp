// The handling routes with a signed-in member against the gateway stand-in:
// the single-e-mail state route, batch handling (its checks in order, its
// answer and summary) and the per-member read marks.
#include "labels/handling/batch.hpp"
#include "labels/handling/read_marks.hpp"
#include "labels/handling/state_route.hpp"

#include "api/route.hpp"
#include "core/util.hpp"
#include "labels/handling/clock.hpp"
#include "support/api_state.hpp"
#include "support/gateway_handling.hpp"
#include "support/gateway_labels.hpp"
#include "support/mail_space.hpp"
#include "support/temp_dir.hpp"

#include "support/text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace tidepost::labels::handling {
namespace {

using nlohmann::json;
using namespace std::chrono;

const std::string kOrg = "org-1";
const std::string kTeam = "33333333-3333-4333-8333-333333333333";
const std::string kMe = "profile-ann";

// Pads n to twelve digits, so uuid(7) ends in 000000000007. The text is 36 characters plus the
// terminator, which fits the buffer.
std::string uuid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

class Routes : public ::testing::Test {
protected:
    testsupport::SignedInWorld world;
    // This is 2026-03-01T08:15:30Z. The literal timestamps expected further down are this moment
    // plus whatever the test advances, so changing it means changing them too. It must stay
    // declared before the clock, which is initialised from it.
    const sys_seconds at = sys_days(2026y / 3 / 1) + hours(8) + minutes(15) + seconds(30);
    FixedClock clock{at};

    void SetUp() override {
        testsupport::serve_labels(world.gw);
        testsupport::serve_handling(world.gw);
    }
    void sign_in(const std::string& role = "member") { testsupport::sign_in_to(world, {.role = role}); }

    // Seeds one e-mail in the signed-in member's organization and team. The extra members are
    // merged last and win, which is how a test puts an e-mail into another team.
    void mail(const std::string& id, const std::string& state, json extra = json::object()) {
        json r = {{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"handling_state", state}, {"ai_labels", json::array()}};
        r.update(extra);
        world.gw.seed("email_messages", {r});
    }
    // Gives a null value when no row has the id. Indexing that value yields null again, so a
    // missing row shows up as a failed comparison, not as an exception.
    json row(const std::string& table, const std::string& id) const {
        for (const auto& r : world.gw.rows(table))
            if (r.value("id", "") == id) return r;
        return nullptr;
    }
    // Sets the body as literal text, for input a json value cannot express, such as a repeated key
    // or text after the closing brace.
    static api::http::Req raw(const std::string& method, const std::string& path, std::string body) {
        auto req = testsupport::SignedInWorld::request(method, path);
        req.body = std::move(body);
        return req;
    }
    // Folds success and failure into one json value so that a test can compare either with a
    // single expectation. The code member is added only when the error has one, so an exact
    // comparison also proves that no code was sent.
    static json answer(const api::http::Result& r) {
        if (!r) {
            json e = {{"status", r.error().status}, {"error", r.error().message}};
            if (r.error().code) e["code"] = *r.error().code;
            return e;
        }
        return r->as_json()->value;
    }
    json state_call(const std::string& id, json body) {
        return answer(change_state(world.state, id, testsupport::SignedInWorld::request("POST", "emails/" + id + "/state", body)));
    }
    json batch(json body) {
        return answer(batch_state(world.state, testsupport::SignedInWorld::request("POST", "emails/batch-state", body)));
    }
    json mark(json body) { return answer(mark_read(world.state, testsupport::SignedInWorld::request("PATCH", "emails", body))); }
    // The gateway requests since the log was cleared, as "METHOD path", less
    // the sign-in's own-workspace call: that one runs on a thread of its own
    // and may reach the stand-in after the test cleared the log, so a count
    // of every request would race it.
    std::vector<std::string> routes_requests() const {
        std::vector<std::string> out;
        const auto own_workspace = world.gw.workflow_path("desktop-own-workspace");
        for (const auto& r : world.gw.log())
            if (r.path != own_workspace) out.push_back(r.method + " " + r.path);
        return out;
    }
};

// ---- the single-e-mail route ----

TEST_F(Routes, TheStateRoute) {
    sign_in();
    const auto e1 = uuid(1), e2 = uuid(2), peer = uuid(3);
    // Sharing a conversation id and a latest time is what makes the first and third e-mail peers;
    // the second stands alone.
    const json conversation = {{"conversation_id", "c1"}, {"conversation_latest_at", "2024-05-01T08:00:00.000Z"}};
    mail(e1, "open", conversation);
    mail(peer, "open", conversation);
    mail(e2, "triaging");

    world.gw.clear_log();
    EXPECT_EQ(state_call(e1, {{"action", "done"}, {"scope", "everything"}}),
              (json{{"status", 400}, {"error", "处理范围只能是整件事或只这一封"}}));
    // The bad scope is turned down before the gateway is asked for anything, even for the e-mail
    // itself.
    EXPECT_EQ(routes_requests(), std::vector<std::string>{});

    // an empty scope is no choice: this e-mail alone, peers or not
    EXPECT_EQ(state_call(e1, {{"action", "done"}, {"scope", ""}, {"reason", "  \t "}}),
              (json{{"alertId", nullptr}, {"emailId", e1}, {"notice", "已标为已完成"}, {"state", "done"}, {"success", true}}));
    // A reason of blanks and a tab is trimmed to nothing, and the default text is stored in its
    // place.
    EXPECT_EQ(row("email_messages", e1)["state_reason"], "人工标为已完成");
    EXPECT_EQ(row("email_messages", peer)["handling_state"], "open");

    // a reason is trimmed and cut; the matter scope takes the peers along
    auto r = state_call(e1, {{"action", "reopen"}, {"reason", " " + testsupport::repeat("由", 2001) + " "}});
    EXPECT_EQ(r["notice"], "已改为需要处理，放进待办");
    // The 2001 characters left after trimming are cut to 2000. The limit counts characters, not
    // bytes: each of these takes three bytes in UTF-8.
    EXPECT_EQ(row("email_messages", e1)["state_reason"], testsupport::repeat("由", 2000));
    EXPECT_EQ(state_call(e1, {{"action", "no_action"}, {"scope", "matter"}})["notice"], "已确认无需处理，这组往来邮件一起处理了");
    EXPECT_EQ(row("email_messages", peer)["handling_state"], "no_action");

    // mistyped or repeated members read as an empty body: no action
    const json unsupported = {{"status", 400}, {"error", "不支持的操作"}};
    EXPECT_EQ(state_call(e2, {{"action", 1}}), unsupported);
    EXPECT_EQ(answer(change_state(world.state, e2, raw("POST", "emails/x/state", R"({"action":"done","action":"done"})"))), unsupported);
    EXPECT_EQ(answer(change_state(world.state, e2, raw("POST", "emails/x/state", R"({"action":"done"} x)"))), unsupported);
    EXPECT_EQ(state_call(uuid(99), {{"action", 1}}), (json{{"status", 404}, {"error", "邮件不存在"}}));  // found first
    // None of the refused calls above wrote anything to the second e-mail.
    EXPECT_EQ(row("email_messages", e2)["handling_state"], "triaging");
}

TEST_F(Routes, StateAndUndoThroughTheRouter) {
    sign_in();
    const auto id = uuid(1);
    mail(id, "open");
    clock.set(system_clock::now());
    auto call = [&](json body) { return answer(api::route(world.state, testsupport::SignedInWorld::request("POST", "emails/" + id + "/state", body))); };
    EXPECT_EQ(call({{"action", "no_action"}})["notice"], "已确认无需处理");
    // The undo comes 600 seconds later on the fixture's clock, the same ten minutes a batch answer
    // gives in undoUntil, and is still accepted.
    clock.advance(seconds(600));
    EXPECT_EQ(call({{"action", "undo_no_action"}}),
              (json{{"alertId", nullptr}, {"emailId", id}, {"notice", "已撤销，回到“待办”"}, {"state", "open"}, {"success", true}}));
}

// ---- batch handling ----

TEST_F(Routes, TheBatchChecksInOrder) {
    sign_in();
    mail(uuid(1), "open");
    // The limit of 100 counts entries before duplicates are dropped: 101 copies of one id are
    // refused, while 100 copies pass and are handled as one e-mail.
    const json many_dups = json(std::vector<std::string>(101, uuid(1)));
    const json hundred_dups = json(std::vector<std::string>(100, uuid(1)));
    struct Case {
        std::string name;
        std::string body;  // raw
        json expected;
    };
    const json none_selected = {{"status", 400}, {"error", "没有选中邮件"}};
    // The cases pin which check answers first. Assign is refused even without ids, but with ids as
    // a text the whole body is mistyped, reads as empty and ends in the no-selection error; a
    // numeric action loses its valid id the same way. An unknown action with only an empty id also
    // reports the selection, so that is checked before the action. The sender confirmation answers
    // before the limit of 100 applies, since 101 entries still succeed.
    const std::vector<Case> cases = {
        {"assign before ids", R"({"action":"assign"})", {{"status", 403}, {"error", "个人空间没有负责人可以改派"}}},
        {"confirm_sender", json{{"action", "confirm_sender"}, {"ids", many_dups}, {"senderAddress", "a@b.c"}}.dump(),
         {{"success", true}, {"succeeded", 0}, {"failed", 0}, {"notice", "没有可确认的邮件"}, {"results", json::array()}, {"more", false}}},
        {"no ids", R"({"action":"done"})", none_selected},
        {"null ids", R"({"action":"done","ids":null})", none_selected},
        {"not JSON", "ids", none_selected},
        {"ids not an array", R"({"action":"assign","ids":"x"})", none_selected},
        {"101 entries", json{{"action", "done"}, {"ids", many_dups}}.dump(), {{"status", 400}, {"error", "一次最多处理 100 封"}}},
        {"only non-texts and empties", R"({"action":"done","ids":[1,"",null]})", none_selected},
        {"unknown action, empty selection", R"({"action":"archive","ids":[""]})", none_selected},
        {"unknown action", json{{"action", "archive"}, {"ids", {uuid(1)}}}.dump(), {{"status", 400}, {"error", "这个动作不能批量执行"}}},
        {"no action", json{{"ids", {uuid(1)}}}.dump(), {{"status", 400}, {"error", "这个动作不能批量执行"}}},
        {"numeric action", json{{"action", 3}, {"ids", {uuid(1)}}}.dump(), none_selected},
    };
    world.gw.clear_log();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(batch_state(world.state, raw("POST", "emails/batch-state", c.body))), c.expected);
    }
    // All these answers, the successful one included, are given without a single gateway request.
    EXPECT_EQ(routes_requests(), std::vector<std::string>{});

    auto one = batch({{"action", "done"}, {"ids", hundred_dups}});
    EXPECT_EQ(one["results"].size(), 1u);
    EXPECT_EQ(one["notice"], "已完成 1 封");
}

TEST_F(Routes, ABatchAnswersPerEmail) {
    sign_in();
    // The label is visible to another profile only, so the e-mail carrying it is reported as not
    // found to this member.
    world.gw.seed("email_labels", {{{"id", "l1"}, {"key", "c_secret"}, {"name", "Secret"}, {"organization_id", kOrg}, {"team_id", kTeam},
                                    {"visibility", "members"}, {"visible_profile_ids", {"someone-else"}}}});
    mail(uuid(1), "triaging", {{"action_type", "noise"}, {"importance", "low"}});
    mail(uuid(2), "triaging", {{"action_type", "fyi"}, {"importance", "urgent"}});
    mail(uuid(3), "no_action");
    mail(uuid(4), "open", {{"ai_labels", {"c_secret"}}});
    // An id with a leading space is a different e-mail from the one without it. Both are handled
    // below, which shows that the batch does not trim ids.
    mail(" " + uuid(5), "open");
    mail(uuid(5), "open");
    world.gw.clear_log();

    // Seven ids go in. The first, the third and both forms of the fifth succeed, which makes 4;
    // the urgent, the hidden and the unseeded one fail, which makes 3.
    auto r = batch({{"action", "no_action"}, {"ids", {uuid(1), uuid(2), uuid(3), uuid(4), uuid(6), " " + uuid(5), uuid(5)}}, {"reason", "   "}});
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["succeeded"], 4);
    EXPECT_EQ(r["failed"], 3);
    // The needs_human failure gets a clause of its own. The other two are counted together under
    // the message of the first of them, so the different message for the unseeded e-mail does not
    // appear.
    EXPECT_EQ(r["notice"], "已确认无需处理 4 封，1 封 AI 认为重要，需人工判断，请点开看过再处理，2 封没处理（未找到该邮件）");
    EXPECT_EQ(r["results"][0], (json{{"alertId", nullptr}, {"emailId", uuid(1)}, {"notice", "已确认无需处理"}, {"state", "no_action"}}));
    EXPECT_EQ(r["results"][1], (json{{"emailId", uuid(2)}, {"error", "AI 认为重要，需人工判断"}, {"status", 409}, {"code", "needs_human"}}));
    // An e-mail already in the target state counts as a success but is marked unchanged.
    EXPECT_EQ(r["results"][2]["unchanged"], true);
    EXPECT_EQ(r["results"][3], (json{{"emailId", uuid(4)}, {"error", "未找到该邮件"}, {"status", 404}}));  // no "code"
    EXPECT_EQ(r["results"][4], (json{{"emailId", uuid(6)}, {"error", "邮件不存在"}, {"status", 404}}));
    EXPECT_EQ(r["undoIds"], (json{uuid(1), " " + uuid(5), uuid(5)}));  // not the one already in no_action
    // Ten minutes after the fixture's 08:15:30.
    EXPECT_EQ(r["undoUntil"], "2026-03-01T08:25:30.000Z");
    EXPECT_EQ(row("email_messages", uuid(1))["state_reason"], "确认 AI 建议：无需处理");  // blanks: the default
    // The label catalogue is read once for the whole batch, not once per e-mail.
    std::size_t catalogue_reads = world.gw.log_for(world.gw.table_path("email_labels")).size();
    EXPECT_EQ(catalogue_reads, 1u);

    // nothing changed: no undo ids; everything failed: 0 successes first
    auto again = batch({{"action", "no_action"}, {"ids", {uuid(1), uuid(3)}}});
    // Both e-mails are in no_action by now, one from the batch above and one from its seed.
    EXPECT_EQ(again["success"], true);
    EXPECT_FALSE(again.contains("undoIds"));
    EXPECT_FALSE(again.contains("undoUntil"));
    auto failed = batch({{"action", "done"}, {"ids", {uuid(4), uuid(7)}}});
    EXPECT_EQ(failed["success"], false);
    EXPECT_EQ(failed["succeeded"], 0);
    EXPECT_EQ(failed["notice"], "已完成 0 封，2 封没处理（未找到该邮件）");
}

// The undo of a batch "done" goes back grouped by the reason each e-mail
// showed before: every row gets its own reason back, not the generic one.
TEST_F(Routes, AnUndoneBatchTakesBackEachReason) {
    sign_in();
    // Pairs that start with a text make a json object, so items() yields id and reason. Two
    // e-mails share a reason on purpose, to form a group.
    const json before = {{uuid(1), "对方在等报价"}, {uuid(2), "需要回复客户"}, {uuid(3), "需要回复客户"}};
    for (auto& [id, reason] : before.items())
        mail(id, "open", {{"state_reason", reason}, {"action_type", "reply_required"}, {"state_actor_type", "ai"}});
    auto done = batch({{"action", "done"}, {"ids", {uuid(1), uuid(2), uuid(3)}}});
    EXPECT_EQ(done["succeeded"], 3);
    EXPECT_EQ(row("email_messages", uuid(2))["state_reason"], "人工标为已完成");

    // A call carries one reason for all its ids, so going back takes one call per distinct reason:
    // one e-mail here, then two.
    EXPECT_EQ(batch({{"action", "reopen"}, {"ids", {uuid(1)}}, {"reason", "对方在等报价"}})["succeeded"], 1);
    EXPECT_EQ(batch({{"action", "reopen"}, {"ids", {uuid(2), uuid(3)}}, {"reason", "需要回复客户"}})["succeeded"], 2);
    for (auto& [id, reason] : before.items()) {
        EXPECT_EQ(row("email_messages", id)["handling_state"], "open") << id;
        EXPECT_EQ(row("email_messages", id)["state_reason"], reason) << id;
    }
}

TEST(BatchNotice, Sentences) {
    // A null code builds a failure without one. The status is 409 throughout, so the sentences can
    // differ only by code and message.
    auto failure = [](const char* code, const char* message) {
        api::http::ApiError e(409, message);
        return Failure{"id", code ? std::move(e).with_code(code) : e};
    };
    const auto scope = failure("conversation_needs_scope", "这组往来邮件还有别的没处理完，请在详情里选择整组还是只这一封");
    const auto human = failure("needs_human", "AI 认为重要，需人工判断");
    EXPECT_EQ(batch_notice("done", 2, {failure(nullptr, "未找到该邮件")}), "已完成 2 封，1 封没处理（未找到该邮件）");
    EXPECT_EQ(batch_notice("no_action", 3, {human, human}), "已确认无需处理 3 封，2 封 AI 认为重要，需人工判断，请点开看过再处理");
    EXPECT_EQ(batch_notice("triage", 0, {}), "0 封已移回待判定");
    // The clauses have a fixed order that does not follow the list: needs_human comes first
    // although it is last here, then the scope clause, then the rest. The remaining two are
    // counted as 2 and quote only the first message.
    EXPECT_EQ(batch_notice("reopen", 1, {scope, failure("other", "甲"), failure(nullptr, "乙"), human}),
              "1 封已改为需要处理，1 封 AI 认为重要，需人工判断，请点开看过再处理，1 封所在的往来邮件还有别的没处理完，请在详情里选择整组还是只这一封，2 封没处理（甲）");
    EXPECT_EQ(batch_notice("undo_no_action", 4, {}), "已撤销 4 封，回到原来的状态");
    // An action without wording of its own gets a general sentence.
    EXPECT_EQ(batch_notice("x", 5, {}), "已处理 5 封");
}

// ---- read marks ----

TEST_F(Routes, ReadMarks) {
    sign_in();
    const auto id = uuid(1);
    mail(id, "open");
    mail(uuid(2), "open", {{"deleted_at", "2024-01-01T00:00:00.000Z"}});
    mail(uuid(3), "open", {{"team_id", "other-team"}});

    // Leaving out isRead means read.
    EXPECT_EQ(mark({{"id", id}}), (json{{"isRead", true}, {"success", true}}));
    auto reads = world.gw.rows("email_read_states");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["profile_id"], kMe);
    EXPECT_EQ(reads[0]["organization_id"], kOrg);
    EXPECT_EQ(reads[0]["read_at"], "2026-03-01T08:15:30.000Z");
    EXPECT_EQ(reads[0]["updated_at"], reads[0]["read_at"]);

    // Moving the clock between calls tells the writes apart: updated_at becomes 08:15:35, while
    // the row count stays at one because the same row is changed. Marking unread also clears
    // read_at.
    clock.advance(seconds(5));
    EXPECT_EQ(mark({{"id", id}, {"isRead", false}}), (json{{"isRead", false}, {"success", true}}));
    reads = world.gw.rows("email_read_states");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["is_read"], false);
    EXPECT_TRUE(reads[0]["read_at"].is_null());
    EXPECT_EQ(reads[0]["updated_at"], "2026-03-01T08:15:35.000Z");
    clock.advance(seconds(5));
    // A null isRead counts as left out, so the e-mail is read again, at 08:15:40.
    EXPECT_EQ(mark({{"id", id}, {"isRead", nullptr}}), (json{{"isRead", true}, {"success", true}}));
    EXPECT_EQ(world.gw.rows("email_read_states")[0]["read_at"], "2026-03-01T08:15:40.000Z");

    const json missing = {{"status", 404}, {"error", "邮件不存在或无权查看"}};
    // A deleted e-mail and one of another team get the same answer, which does not tell the member
    // which it was.
    EXPECT_EQ(mark({{"id", uuid(2)}}), missing);
    EXPECT_EQ(mark({{"id", uuid(3)}}), missing);
    const json no_id = {{"status", 400}, {"error", "缺少邮件 ID"}};
    EXPECT_EQ(mark(nullptr), no_id);
    EXPECT_EQ(mark({{"id", id}, {"isRead", "no"}}), no_id);  // mistyped: an empty body

    world.gw.clear_log();
    // With markAllRead set, the id and isRead beside it are ignored: one inbox-wide call goes out,
    // and the row that was already read does not turn unread.
    EXPECT_EQ(mark({{"markAllRead", true}, {"id", id}, {"isRead", false}}), (json{{"success", true}}));
    auto calls = world.gw.log_for(world.gw.table_path("rpc/mark_inbox_read"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(json::parse(calls[0].body),
              (json{{"p_organization_id", kOrg}, {"p_team_id", kTeam}, {"p_profile_id", kMe}, {"p_mailbox_id", nullptr}}));
    EXPECT_EQ(world.gw.rows("email_read_states")[0]["is_read"], true);
}

// Stages a race in which another writer creates the read mark just before this one's insert lands.
// Only the POST is held, so the handler gets as far as its insert; the rival row must be seeded
// after wait_held and before release. The call runs on its own thread because it blocks meanwhile.
// The rival row says read, so the single unread row at the end shows that the clash ended in an
// update.
TEST_F(Routes, AnInsertThatClashesBecomesAnUpdate) {
    sign_in();
    const auto id = uuid(1);
    mail(id, "open");
    auto hold = testsupport::Fault::held(world.gw.table_path("email_read_states"));
    hold.method = "POST";
    world.gw.inject(hold);
    auto r = std::async(std::launch::async, [&] { return mark({{"id", id}, {"isRead", false}}); });
    ASSERT_TRUE(world.gw.wait_held(1));
    world.gw.seed("email_read_states", {{{"id", "other"}, {"email_message_id", id}, {"profile_id", kMe}, {"is_read", true}}});
    world.gw.release();
    EXPECT_EQ(r.get(), (json{{"isRead", false}, {"success", true}}));
    auto reads = world.gw.rows("email_read_states");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["is_read"], false);
}

// Both requests go through api::route, unlike the fixture's wrappers, which call the handlers
// directly. The same viewer on the same e-mail gets through with PATCH and is refused with 403 on
// the state route.
TEST_F(Routes, AViewerMayMarkReadButNotHandle) {
    sign_in("viewer");
    const auto id = uuid(1);
    mail(id, "open");
    auto read = api::route(world.state, testsupport::SignedInWorld::request("PATCH", "emails", {{"id", id}}));
    ASSERT_TRUE(read) << read.error().message;
    auto handle = api::route(world.state, testsupport::SignedInWorld::request("POST", "emails/" + id + "/state", {{"action", "done"}}));
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().status, 403);
}

// The request has neither a session nor a body, so both errors are possible. Getting any message
// but the missing-id one shows that the connection is tried first.
TEST(ReadMarksSignedOut, TheConnectionFailsBeforeTheBodyIsChecked) {
    testsupport::TempDir dir{"read-marks"};
    auto state = testsupport::make_state(dir.path());
    auto r = mark_read(state, testsupport::SignedInWorld::request("PATCH", "emails"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message, "缺少邮件 ID");
}

}  // namespace
}  // namespace tidepost::labels::handling

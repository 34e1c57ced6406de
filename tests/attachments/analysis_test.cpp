// The AI analysis of an attachment: the answer as it is stored, the
// retries of a failed analysis, and the late re-screen it may ask for.
#include "attachments/analysis.hpp"
#include "attachments/rows/server_rows.hpp"
#include "attachments/texts/texts.hpp"
#include "screening/world.hpp"
#include "support/api_state.hpp"
#include "support/gateway_attachments.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tidepost::attachments {
namespace analysis_test {

using nlohmann::json;
using screening::testing::kOrg;
using screening::testing::kTeam;
using std::chrono::system_clock;

// Joins whole copies, so a character of several bytes is never split; n of 0 or less gives an
// empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Whatever the shape of the answer, analysis_columns gives the same five columns: wrong types fall
// back to a default, an empty list or object, or null.
TEST(AttachmentAnswer, CleanedAsStored) {
    // want names only the columns a case is about; the others are covered by the count of five
    // alone.
    struct Case {
        std::string name;
        json answer;
        json want;  // the members checked
    };
    // In the first case the number is dropped before the list is cut to five: a, 2, c, d, e, f, g
    // gives a, c, d, e, f, while cutting first would leave only four. Risk levels match in lower
    // case only, so "High" becomes null. The long texts are cut by characters and not bytes: 3000
    // of the three-byte characters remain.
    const std::vector<Case> cases = {
        {"seven labels, a number second",
         {{"labels", {"a", 2, "c", "d", "e", "f", "g"}}},
         {{"analysis_labels", {"a", "c", "d", "e", "f"}}}},
        {"labels not a list", {{"labels", "a"}}, {{"analysis_labels", json::array()}}},
        {"empty summary stays empty", {{"summary", ""}}, {{"analysis_summary", ""}}},
        {"missing summary", json::object(), {{"analysis_summary", "附件分析完成"}, {"analysis_reason", nullptr}}},
        {"summary not text", {{"summary", 5}}, {{"analysis_summary", "附件分析完成"}}},
        {"risk in capitals", {{"risk_level", "High"}}, {{"analysis_risk_level", nullptr}}},
        {"risk critical", {{"risk_level", "critical"}}, {{"analysis_risk_level", "critical"}}},
        {"entities as a list", {{"entities", {1, 2}}}, {{"analysis_entities", json::object()}}},
        {"entities kept", {{"entities", {{"amount", "100"}}}}, {{"analysis_entities", {{"amount", "100"}}}}},
        {"long texts cut", {{"summary", repeat("长", 3001)}, {"reason", repeat("因", 3005)}},
         {{"analysis_summary", repeat("长", 3000)}, {"analysis_reason", repeat("因", 3000)}}},
        {"not an object", json::array(), {{"analysis_summary", "附件分析完成"}, {"analysis_labels", json::array()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = analysis_columns(c.answer);
        EXPECT_EQ(got.size(), 5u);
        for (const auto& [k, v] : c.want.items()) EXPECT_EQ(got[k], v) << k;
    }
}

// One e-mail with one attachment known in two places: the local row l1, which counts attempts, and
// the server row s1, which holds the result and already stands at "processing" as if claimed. The
// e-mail was screened at 10:00:00 and the attachment is stamped five seconds later, so a re-screen
// is due unless a test changes that.
class Analysis : public ::testing::Test {
protected:
    screening::testing::World world;
    // A reference into world, so world has to be declared first; the same goes for remote, which
    // is made from it.
    testsupport::AttachmentAnalysis& ai = world.w.standin.attachment_analysis;
    account::remote::Remote remote = world.remote();
    const std::string email_id = "e-1";

    Analysis() {
        // These are the facts a re-screen asks for: still triaging, decided by the AI, screening
        // completed, and no re-screen counted yet.
        world.mail(email_id, {{"handling_state", "triaging"}, {"state_actor_type", "ai"}, {"processing_status", "completed"},
                              {"ai_processed_at", "2025-03-01T10:00:00.000Z"}, {"ai_attachment_rescreens", 0}});
        auto conn = world.state.db.conn();
        EXPECT_TRUE(conn->execute("INSERT INTO email_attachments (id, email_message_id, part_index, filename, content_type, "
                                  "size_bytes, created_at) VALUES ('l1', ?1, 0, '合同.pdf', 'application/pdf', 10, 'x')",
                                  email_id));
        world.gw.seed("email_attachments", {{{"id", "s1"}, {"organization_id", kOrg}, {"team_id", kTeam},
                                             {"email_message_id", email_id}, {"filename", "合同.pdf"},
                                             {"extraction_status", "completed"}, {"analysis_status", "processing"},
                                             {"updated_at", "2025-03-01T10:00:05.000Z"}}});
    }
    // Built anew for each call from the e-mail row as it stands, so changes a test made to the row
    // are seen.
    Work work() { return Work{Email::from_row(world.email(email_id)), world.state, world.state.gateway, remote}; }
    // Read from the database each time. The retry test needs this: its second and third call must
    // see the attempts stored by the one before.
    Local local() {
        auto conn = world.state.db.conn();
        return (*local_rows(*conn, email_id)).at(0);
    }
    json server_row() { return world.gw.select("email_attachments", {{"id.eq", "s1"}}).at(0); }
    // The local side of the bookkeeping: processed is 1 once the attachment is finished or given
    // up, and retry_at stays empty until a failure has been counted.
    struct LocalState {
        std::int64_t attempts, processed;
        std::optional<std::string> retry_at;
    };
    LocalState local_state() {
        auto conn = world.state.db.conn();
        auto st = conn->query("SELECT attempts, processed, retry_at FROM email_attachments WHERE id = 'l1'");
        // step() moves to the row, so this check does work the reads below depend on.
        EXPECT_TRUE(st && *st->step());
        return {st->int64(0), st->int64(1), st->text_opt(2)};
    }
};

TEST_F(Analysis, StoresTheAnswerMarksDoneAndRequeuesOnce) {
    // A second team of the same organisation with a type of its own. Were the team not looked up
    // by its id, "legal" could show up in the input below.
    world.gw.seed("teams", {{{"id", "other"}, {"organization_id", kOrg}, {"team_type", "legal"}}});
    ai.push_data({{"summary", "一份合同"}, {"labels", {"合同"}}, {"risk_level", "medium"}, {"entities", {{"甲方", "A"}}},
                  {"reason", "有金额"}});
    ASSERT_TRUE(analyze_and_save(work(), local(), "s1", "合同正文"));
    const auto r = server_row();
    EXPECT_EQ(r["analysis_status"], "completed");
    EXPECT_EQ(r["extraction_status"], "completed");
    EXPECT_EQ(r["analysis_summary"], "一份合同");
    EXPECT_EQ(r["analysis_labels"], json({"合同"}));
    EXPECT_EQ(r["analysis_risk_level"], "medium");
    EXPECT_EQ(r["analysis_entities"], json({{"甲方", "A"}}));
    EXPECT_EQ(r["analysis_reason"], "有金额");
    EXPECT_EQ(r["password_required"], false);
    // Both columns carry one and the same time, so they have to be written from a single reading
    // of the clock.
    EXPECT_EQ(r["processed_at"], r["updated_at"]);
    // Tells the local side that nothing is left to do for this attachment.
    EXPECT_EQ(local_state().processed, 1);

    const auto calls = ai.calls();
    // Exactly one call, so its input can be checked as the first.
    ASSERT_EQ(calls.size(), 1u);
    const auto& input = calls[0]["input"];
    EXPECT_EQ(input["attachment"], json({{"filename", "合同.pdf"}, {"extracted_text", "合同正文"}}));
    EXPECT_EQ(input["email"]["sender_address"], "client@customer.example");
    EXPECT_EQ(input["email"]["subject"], "询价 e-1");
    EXPECT_EQ(input["team_type"], "general");  // the team row has no team_type
    EXPECT_EQ(input["guidanceText"], "");

    // completed at 10:00:05 after a screening at 10:00:00: back to screening, counted once
    EXPECT_EQ(world.email(email_id)["ai_attachment_rescreens"], 1);
    EXPECT_EQ(world.job(email_id)["status"], "pending");
    EXPECT_NE(testsupport::log_text().find("[附件] 邮件 e-1 的附件读完了，重新初筛"), std::string::npos);
}

TEST_F(Analysis, FailuresCountRetryAndGiveUpAtThree) {
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        ai.push_error("AI_SERVICE_UNAVAILABLE", fmt::format("坏了{}", n), 503);
        const auto before = system_clock::now();
        // A failed analysis still returns success: the failure has been recorded in both rows, and
        // the caller has nothing more to handle.
        ASSERT_TRUE(analyze_and_save(work(), local(), "s1", "t"));
        const auto s = local_state();
        EXPECT_EQ(s.attempts, n);
        // Attempts one and two leave the attachment open for a retry; the third closes it, so
        // attempts of 3 goes with processed of 1.
        EXPECT_EQ(s.processed, n == 3 ? 1 : 0);
        ASSERT_TRUE(s.retry_at);
        const auto retry = core::util::parse_rfc3339(*s.retry_at);
        ASSERT_TRUE(retry);
        // The stored text may hold fewer digits than the clock, so a time just after "before" can
        // read as up to a millisecond earlier.
        EXPECT_GE(*retry, before + kRetryAfter - std::chrono::milliseconds(1));
        EXPECT_EQ(server_row()["analysis_status"], "failed");
        EXPECT_EQ(server_row()["analysis_reason"], fmt::format("坏了{}", n));
        EXPECT_NE(testsupport::log_text().find(fmt::format("[附件] s1 分析失败（第 {} 次）：坏了{}", n, n)), std::string::npos);
    }
    // A failed analysis brings no new result, so none of the three attempts sends the e-mail back
    // to screening.
    EXPECT_EQ(world.email(email_id)["ai_attachment_rescreens"], 0);
}

// Another try can't help when the credit is gone, so processed is set after one attempt where
// other failures get three.
TEST_F(Analysis, CreditUsedUpGivesUpAtOnce) {
    ai.push_error("AI_TOKEN_EXHAUSTED", "没额度了", 402);
    ASSERT_TRUE(analyze_and_save(work(), local(), "s1", "t"));
    EXPECT_EQ(local_state().attempts, 1);
    EXPECT_EQ(local_state().processed, 1);
}

// A rate limit says nothing about the attachment. It is the one failure here that comes back as an
// error, and the row returns to "pending" so that it can be claimed again, with no attempt counted
// and no retry time set.
TEST_F(Analysis, RateLimitHandsTheRowBackAndCountsNothing) {
    ai.apply({.rate_limited = 1});
    auto r = analyze_and_save(work(), local(), "s1", "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "AI_RATE_LIMITED");
    EXPECT_EQ(server_row()["analysis_status"], "pending");
    const auto s = local_state();
    EXPECT_EQ(s.attempts, 0);
    EXPECT_EQ(s.processed, 0);
    EXPECT_FALSE(s.retry_at);
}

// The team's type is part of the input, so the read comes before the call to the AI. When it fails
// the AI is not asked at all, yet the attempt counts as if the analysis itself had failed.
TEST_F(Analysis, AFailingTeamReadCountsAsAFailedAnalysis) {
    world.gw.inject(testsupport::Fault::status(world.gw.table_path("teams"), 500, {{"message", "down"}}));
    ASSERT_TRUE(analyze_and_save(work(), local(), "s1", "t"));
    EXPECT_TRUE(ai.calls().empty());
    EXPECT_EQ(local_state().attempts, 1);
    EXPECT_EQ(server_row()["analysis_status"], "failed");
}

TEST_F(Analysis, NoRescreenWhenTheAppIsOffOrAnotherCallerClaimedIt) {
    // Without a purchase the app is off for the organisation. The analysis still succeeds and only
    // the re-screen is left out.
    world.gw.update("organization_app_purchases", [](auto& rows) { rows.clear(); });
    ASSERT_TRUE(analyze_and_save(work(), local(), "s1", "t"));
    EXPECT_EQ(world.email(email_id)["ai_attachment_rescreens"], 0);
}

TEST_F(Analysis, TwoCallersOneRequeue) {
    // both read the counter before either claims: one moves it, whether
    // the counter stood at 0 or was never set
    for (const json& counter : {json(0), json(nullptr)}) {
        SCOPED_TRACE(counter.dump());
        // Sets the counter back for each pass, as the claim in the pass before moved it to 1.
        world.gw.update("email_messages", [&](auto& rows) {
            for (auto& r : rows) r["ai_attachment_rescreens"] = counter;
        });
        auto first = texts::RescreenState::load(remote, email_id);
        auto second = texts::RescreenState::load(remote, email_id);
        ASSERT_TRUE(first && *first && second && *second);
        // The claim hands back the counter it read, and the row moves only while it still holds
        // that value. The first caller turns 0 into 1, so the second, still holding 0, is refused.
        // A counter that was never set is read as 0 and must match in the same way.
        EXPECT_EQ(texts::claim_rescreen(remote, email_id, (*first)->check().rescreens), true);
        EXPECT_EQ(texts::claim_rescreen(remote, email_id, (*second)->check().rescreens), false);
        EXPECT_EQ(world.email(email_id)["ai_attachment_rescreens"], 1);
    }

    // a caller after the requeue finds the screening pending and leaves it
    world.gw.update("email_messages", [](auto& rows) {
        for (auto& r : rows) r["ai_attachment_rescreens"] = 0;
    });
    // The first call claims and sets the job to pending; the second reads that state and stops,
    // which leaves the counter at 1.
    rescreen_after_analysis(world.state, remote, email_id);
    rescreen_after_analysis(world.state, remote, email_id);
    EXPECT_EQ(world.email(email_id)["ai_attachment_rescreens"], 1);
    EXPECT_EQ(world.job(email_id)["status"], "pending");
}

// The counter still matches in this test, so only the state of the e-mail can refuse the claim. A
// claim that compared the counter alone would pull an e-mail back to screening after someone had
// handled it.
TEST_F(Analysis, HandledBetweenVerdictAndClaimNothingIsClaimed) {
    auto facts = texts::RescreenState::load(remote, email_id);
    ASSERT_TRUE(facts && *facts);
    const auto check = (*facts)->check();
    ASSERT_EQ(texts::should_rescreen(check), "ok");
    world.gw.update("email_messages", [](auto& rows) {
        for (auto& r : rows) r["handling_state"] = "open";
    });
    auto claimed = texts::claim_rescreen(remote, email_id, check.rescreens);
    // Two different answers: the first check says the request went through, the second that it
    // changed no row.
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(*claimed);
    EXPECT_EQ(world.email(email_id)["ai_attachment_rescreens"], 0);
}

// The foreign attachment is stamped 11:00:00, almost an hour after the caller's own. If it were
// counted, the latest time would be that one and not 10:00:05.
TEST_F(Analysis, TheFactsReadTheCallersAttachmentsAndCountAMissingCounterAsZero) {
    // a completed attachment of another organisation is not this caller's
    world.gw.seed("email_attachments", {{{"id", "x"}, {"organization_id", "org-other"}, {"email_message_id", email_id},
                                         {"extraction_status", "completed"}, {"updated_at", "2025-03-01T11:00:00.000Z"}}});
    world.gw.update("email_messages", [](auto& rows) {
        for (auto& r : rows) r["ai_attachment_rescreens"] = nullptr;
    });
    auto facts = texts::RescreenState::load(remote, email_id);
    ASSERT_TRUE(facts && *facts);
    const auto check = (*facts)->check();
    EXPECT_EQ(check.latest_attachment, core::util::parse_rfc3339("2025-03-01T10:00:05.000Z"));
    EXPECT_EQ(check.rescreens, 0);
    EXPECT_FALSE(check.alert);
    // An unknown e-mail is no error: the load succeeds and holds nothing.
    EXPECT_FALSE(*texts::RescreenState::load(remote, "gone"));
}

TEST(Rescreen, Verdicts) {
    const auto at = [](const char* t) { return core::util::parse_rfc3339(t); };
    // The starting facts pass every rule. Each case changes one of them, so the verdict shows
    // which rule that fact belongs to.
    texts::Check base;
    base.handling_state = "triaging";
    base.actor_type = "ai";
    base.processing_status = "completed";
    base.screened_at = at("2025-03-01T10:00:00Z");
    base.latest_attachment = at("2025-03-01T10:00:05Z");
    struct Case {
        std::string name;
        std::function<void(texts::Check&)> change;
        std::string_view want;
    };
    // The attachment has to be strictly later than the screening: equal times count as seen. A job
    // started at 10:00:06 also covers an attachment of 10:00:05, though the screening time is
    // still 10:00:00. Two earlier re-screens still allow a third; at three the limit holds.
    const std::vector<Case> cases = {
        {"finished after the screening", [](auto&) {}, "ok"},
        {"handled", [](auto& c) { c.handling_state = "open"; }, "not_triaging"},
        {"no state", [](auto& c) { c.handling_state.reset(); }, "not_triaging"},
        {"a person decided", [](auto& c) { c.actor_type = "user"; }, "not_ai_decided"},
        {"an alert", [](auto& c) { c.alert = true; }, "has_alert"},
        {"screening running", [](auto& c) { c.job_status = "processing"; }, "screening_running"},
        {"job pending", [](auto& c) { c.job_status = "pending"; }, "screening_pending"},
        {"e-mail pending", [](auto& c) { c.processing_status = "pending"; }, "screening_pending"},
        {"never screened", [&](auto& c) { c.screened_at.reset(); }, "not_screened"},
        {"equal times", [&](auto& c) { c.latest_attachment = at("2025-03-01T10:00:00Z"); }, "already_seen"},
        {"earlier", [&](auto& c) { c.latest_attachment = at("2025-03-01T09:59:59Z"); }, "already_seen"},
        {"no attachment time", [&](auto& c) { c.latest_attachment.reset(); }, "already_seen"},
        {"the job started later", [&](auto& c) { c.job_started_at = at("2025-03-01T10:00:06Z"); }, "already_seen"},
        {"three re-screens", [](auto& c) { c.rescreens = 3; }, "limit"},
        {"two re-screens", [](auto& c) { c.rescreens = 2; }, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy, so that one case's change doesn't reach the next.
        auto check = base;
        c.change(check);
        EXPECT_EQ(texts::should_rescreen(check), c.want);
    }
}

}  // namespace analysis_test
}  // namespace tidepost::attachments

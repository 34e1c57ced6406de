// GET and POST /api/emails/{id}/analyze: where an e-mail's screening stands,
// and sending it back to the queue.
#include "screening/status.hpp"

#include "screening/world.hpp"

#include <gtest/gtest.h>

namespace tidepost::screening::status {
namespace {

using nlohmann::json;

// Checks the two handlers behind the analyze endpoint against a seeded world: one reports where a
// mail's screening stands, the other puts the mail back in the queue. The tests seed a mail and
// sometimes its job row, call the handler directly without HTTP, and then compare the reply with
// the rows left behind. A refusal must carry its status and message.
class Analyze : public ::testing::Test {
protected:
    testing::World world;
    // Dereferences the result unchecked, so call it only after asserting success, and only on a
    // reply with a JSON body.
    json body(const api::http::Result& r) { return r->as_json()->value; }
};

TEST_F(Analyze, StatusOfAnEmail) {
    world.mail("e1", {{"processing_status", "failed"}, {"ai_error", "超时"}});
    auto r = status(world.state, "e1");
    ASSERT_TRUE(r);
    EXPECT_EQ(body(r), (json{{"processingStatus", "failed"}, {"handlingState", "triaging"}, {"aiError", "超时"}}));
    world.mail("other", {{"team_id", "another-team"}});
    world.mail("deleted", {{"deleted_at", "2025-01-01T00:00:00.000Z"}});
    // A mail of another team, a deleted one and one that does not exist get the same answer, so a
    // caller cannot learn that a foreign mail exists.
    for (auto id : {"other", "deleted", "missing"}) {
        auto miss = status(world.state, id);
        ASSERT_FALSE(miss) << id;
        EXPECT_EQ(miss.error().status, 404);
        EXPECT_EQ(miss.error().message, "未找到该邮件");
    }
}

TEST_F(Analyze, ReanalysisTable) {
    // A mail has a result once its action type is set or its handling state has left "triaging".
    // "completed" alone does not count, so such a mail can be queued again.
    const struct {
        const char* name;
        json row;
        // Without a value no job row is seeded; `reanalyze` must then create one and report a null
        // previous status.
        std::optional<std::string> job_status;
        int status;
        std::string message;
    } cases[] = {
        {"failed", {{"processing_status", "failed"}}, "failed", 200, ""},
        {"completed without an AI result", {{"processing_status", "completed"}}, "completed", 200, ""},
        {"ignored while the app was off", {{"processing_status", "ignored"}}, std::nullopt, 200, ""},
        {"pending", {{"processing_status", "pending"}}, "pending", 409, "AI 正在分析这封邮件，稍等一下就有结果"},
        {"already has a result", {{"processing_status", "completed"}, {"handling_state", "open"}}, "completed", 409,
         "这封邮件已经有 AI 的结果，不用重新分析"},
        {"action type known", {{"processing_status", "completed"}, {"action_type", "fyi"}}, "completed", 409,
         "这封邮件已经有 AI 的结果，不用重新分析"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto id = fmt::format("r{}", n++);
        world.mail(id, c.row);
        if (c.job_status)
            world.gw.seed("email_ai_jobs", {{{"id", 50 + n}, {"email_message_id", id}, {"status", *c.job_status}, {"attempts", 3}}});
        auto r = reanalyze(world.state, id);
        if (c.status == 200) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(body(r), (json{{"success", true}, {"status", "pending"},
                                     {"previousStatus", c.job_status ? json(*c.job_status) : json()}}))
                << c.name;
            EXPECT_EQ(world.job(id)["status"], "pending") << c.name;
            // Where a job was seeded it had 3 attempts, so 0 shows that the count starts over.
            EXPECT_EQ(world.job(id)["attempts"], 0) << c.name;
            EXPECT_EQ(world.email(id)["processing_status"], "pending") << c.name;
            // Repeating the call at once shows that the first one took effect: the mail is now
            // pending and is refused.
            auto again = reanalyze(world.state, id);
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().message, "AI 正在分析这封邮件，稍等一下就有结果") << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().status, c.status) << c.name;
            EXPECT_EQ(r.error().message, c.message) << c.name;
        }
    }
}

TEST_F(Analyze, NoCreditWritesNothing) {
    world.mail("c", {{"processing_status", "failed"}});
    world.w.accounts.set_credit(testing::kOrg, false);
    auto r = reanalyze(world.state, "c");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 402);
    EXPECT_EQ(r.error().code, "AI_TOKEN_EXHAUSTED");
    // Credit is checked before anything is written, so no job appears and the mail stays "failed".
    EXPECT_TRUE(world.job("c").is_null());
    EXPECT_EQ(world.email("c")["processing_status"], "failed");
}

}  // namespace
}  // namespace tidepost::screening::status

// The guidance page end to end: the headless program syncs a real Dovecot
// mailbox and screens it against the stand-in; a manager adds a rule for
// one sender domain, tries it on two of the synced e-mails, publishes it
// only with the looser confirmation, and re-screens the AI-handled mail
// with that rule alone, which the next screening round composes.
#include "guidance/content/content.hpp"
#include "guidance/mail_program.hpp"

namespace tidepost::guidance::program_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

class GuidanceProgram : public MailProgram {
protected:
    GuidanceProgram()
        : MailProgram({"org-g", "7c7c7c7c-0000-4000-8000-000000000001", "7c7c7c7c-0000-4000-8000-0000000000aa",
                       "g@tidepost.test"},
                      "guidance-program") {}

    void SetUp() override {
        deliver("q1", "Buyer <buyer@acme.example>", "询价 一");
        deliver("q2", "Buyer <buyer@acme.example>", "询价 二");
        deliver("n1", "News <news@other.example>", "新闻");
        add_user("sam@example.com", "p-sam", "team_admin");
        // A rule for any sender is already published.
        ts::seed_guidance_version(gw, space.org, space.team,
                                  {{"background", "外贸"},
                                   {"examples", {{{"sender_domain", ""}, {"subject", ""}, {"expected", {{"note", "通用的老规则"}}}}}}});
        start_program();
    }
};

TEST_F(GuidanceProgram, ARuleTriedPublishedAndAppliedToOlderMail) {
    ASSERT_EQ(ts::sign_in(*program, "sam@example.com"), 200);
    ASSERT_TRUE(wait_for([&] { return completed() == 3; }, 120s)) << completed() << " screened";

    const json rule = {{"sender_domain", "acme.example"}, {"subject", ""}, {"action_type", "fyi"},
                       {"importance", "low"}, {"note", "acme 的询价不急"}};
    auto [created, created_body] = call("POST", "/api/ai-guidance/items", {{"action", "create"}, {"example", rule}});
    ASSERT_EQ(created, 200) << created_body.dump();
    const auto key = content::example_key(*content::read_one_example(rule));

    // Two synced e-mails to try it on: one of acme's and the newsletter.
    auto [listed, offered] = call("GET", "/api/ai-guidance/test");
    ASSERT_EQ(listed, 200);
    std::string acme, news;
    for (const auto& e : offered["emails"]) {
        if (e["senderAddress"] == "buyer@acme.example" && acme.empty()) acme = e["id"];
        if (e["senderAddress"] == "news@other.example") news = e["id"];
    }
    ASSERT_FALSE(acme.empty());
    ASSERT_FALSE(news.empty());
    auto [tried1, first] = call("POST", "/api/ai-guidance/test", {{"emailId", acme}, {"itemKey", key}});
    ASSERT_EQ(tried1, 200) << first.dump();
    EXPECT_EQ(first["result"]["looserReasons"], json({"importance:medium->low"}));
    auto [tried2, second] =
        call("POST", "/api/ai-guidance/test", {{"emailId", news}, {"itemKey", key}, {"runId", first["runId"]}});
    ASSERT_EQ(tried2, 200) << second.dump();
    EXPECT_EQ(second["result"]["looser"], false);
    EXPECT_EQ(second["summary"]["looser"], true);
    EXPECT_EQ(second["summary"]["remaining"], 3);

    auto [refused, why] = call("POST", "/api/ai-guidance/items", {{"action", "publish"}, {"key", key}});
    EXPECT_EQ(refused, 409);
    EXPECT_EQ(why["code"], "looser_unconfirmed");
    auto [published, published_body] = call("POST", "/api/ai-guidance/items", {{"action", "publish"}, {"key", key}, {"confirmLooser", true}});
    ASSERT_EQ(published, 200) << published_body.dump();
    auto [seen, overview] = call("GET", "/api/ai-guidance");
    ASSERT_EQ(seen, 200);
    ASSERT_EQ(overview["active"]["content"]["examples"].size(), 2u);
    EXPECT_EQ(overview["active"]["versionNo"], 2);
    EXPECT_EQ(overview["draft"]["content"]["examples"].size(), 2u);

    // Re-screen the AI-handled mail with the new rule only.
    auto [counted, count] = call("GET", "/api/ai-guidance/rescreen?includeCurrent=1");
    ASSERT_EQ(counted, 200);
    EXPECT_EQ(count["count"], 3);
    const auto calls_before = ai.calls().size();
    auto [queued, done] = call("POST", "/api/ai-guidance/rescreen", {{"confirm", true}, {"keys", {key}}});
    ASSERT_EQ(queued, 200) << done.dump();
    EXPECT_EQ(done["queued"], 3);
    ASSERT_TRUE(wait_for([&] { return ai.calls().size() >= calls_before + 3 && completed() == 3; }, 120s));
    const auto calls = ai.calls();
    int acme_calls = 0;
    for (std::size_t i = calls_before; i < calls.size(); ++i) {
        const auto& input = calls[i]["input"];
        const auto text = input["guidanceText"].get<std::string>();
        EXPECT_EQ(text.find("通用的老规则"), std::string::npos) << "only the chosen rule";
        if (input["email"]["sender_address"] == "buyer@acme.example") {
            ++acme_calls;
            EXPECT_NE(text.find("acme 的询价不急"), std::string::npos);
        }
    }
    EXPECT_EQ(acme_calls, 2);
    const auto screened = gw.select("email_messages", {{"sender_address.eq", "buyer@acme.example"}});
    ASSERT_EQ(screened.size(), 2u);
    for (const auto& e : screened) EXPECT_EQ(e["importance"], "low");
}

}  // namespace
}  // namespace tidepost::guidance::program_test

// The guidance page end to end: the headless program syncs a real Dovecot
// mailbox and screens it against the stand-in; a manager adds a rule for
// one sender domain, tries it on two of the synced e-mails, publishes it
// only with the looser confirmation, and re-screens the AI-handled mail
// with that rule alone, which the next screening round composes.
#include "guidance/content/content.hpp"
#include "support/dovecot_suite.hpp"
#include "support/gateway_guidance.hpp"
#include "support/gateway_screening.hpp"
#include "support/program.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

namespace tidepost::guidance::program_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

constexpr const char* kOrg = "org-g";
constexpr const char* kTeam = "7c7c7c7c-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "7c7c7c7c-0000-4000-8000-0000000000aa";

std::string message(const std::string& id, const std::string& from, const std::string& subject) {
    return fmt::format("From: {}\r\nTo: g@tidepost.test\r\nSubject: {}\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
                       "Message-ID: <{}@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                       "请报价。\r\n",
                       from, subject, id);
}

class GuidanceProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ts::DovecotOptions options;
        options.host = "localhost";
        server = ts::Dovecot::start(options).release();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static inline ts::Dovecot* server = nullptr;

    ts::TempDir dir{"guidance-program"};
    ts::Gateway gw;
    ts::StandIn standin{gw};
    ts::ScreeningService ai{gw};
    ts::ZulService zul{gw};
    std::unique_ptr<ts::HeadlessProgram> program;
    std::unique_ptr<httplib::Client> client;

    void SetUp() override {
        ts::serve_screening(gw);
        ts::serve_guidance(gw);
        const std::string user = "g@tidepost.test";
        server->add_user({user, "pw-g"});
        server->deliver(user, "INBOX", message("q1", "Buyer <buyer@acme.example>", "询价 一"));
        server->deliver(user, "INBOX", message("q2", "Buyer <buyer@acme.example>", "询价 二"));
        server->deliver(user, "INBOX", message("n1", "News <news@other.example>", "新闻"));
        standin.accounts.add(json{{"email", "sam@example.com"},
                                  {"profileId", "p-sam"},
                                  {"name", "Sam"},
                                  {"code", "123456"},
                                  {"teams",
                                   {{{"id", kTeam}, {"organizationId", kOrg}, {"name", "组"}, {"chainRole", "team_admin"},
                                     {"tenantRole", "owner"}}}}});
        gw.seed("teams", {{{"id", kTeam}, {"organization_id", kOrg}, {"name", "组"}, {"status", "active"}, {"space_kind", "team"}}});
        gw.seed("organization_app_purchases",
                {{{"id", "ap"}, {"organization_id", kOrg}, {"app_id", "smart-inbox"}, {"enabled", true}}});
        standin.mailboxes.add({{"id", kMailbox},
                               {"organization_id", kOrg},
                               {"team_id", kTeam},
                               {"email", user},
                               {"status", "connected"},
                               {"settings",
                                {{"host", "localhost"}, {"port", server->imaps_port()}, {"secure", true},
                                 {"smtpHost", "localhost"}, {"smtpPort", 465}, {"smtpSecurity", "tls"}}}},
                              "pw-g");
        // A rule for any sender is already published.
        ts::seed_guidance_version(gw, kOrg, kTeam,
                                  {{"background", "外贸"},
                                   {"examples", {{{"sender_domain", ""}, {"subject", ""}, {"expected", {{"note", "通用的老规则"}}}}}}});
        const char* ca = std::getenv("SSL_CERT_FILE");
        program = std::make_unique<ts::HeadlessProgram>(
            dir.path() / "home", gw.origin(),
            ts::HeadlessProgram::Env{{"SSL_CERT_FILE", ca ? std::optional<std::string>(ca) : std::nullopt},
                                     {"TIDEPOST_LOCAL_MAIL_HOSTS", "localhost"},
                                     {"DESKTOP_AI_SCREENING", "on"}});
        client = std::make_unique<httplib::Client>(program->client());
        client->set_read_timeout(60, 0);
    }

    std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr) {
        auto r = method == "GET" ? client->Get(path) : client->Post(path, body.dump(), "application/json");
        if (!r) return {0, json()};
        return {r->status, json::parse(r->body, nullptr, false)};
    }

    bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(200ms);
        }
        return done();
    }

    std::size_t completed() { return gw.select("email_messages", {{"processing_status.eq", "completed"}}).size(); }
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

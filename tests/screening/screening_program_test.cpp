// The real program, headless, pulling a real Dovecot mailbox and screening
// what it pulled against the gateway stand-in: every message is screened
// within a few rounds, with at most 4 workflow calls at once and at most 20
// jobs a round; a program killed mid-round leaves leases that the next
// round takes once they expire, and no e-mail's result is saved twice; a
// notice of the platform is settled without AI only when the mailbox's own
// receiving server vouches for it, and mail that vouches for itself teaches
// the program no server.
#include "support/program_world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace tidepost::screening {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

constexpr const char* kOrg = "org-p";
constexpr const char* kTeam = "6b6b6b6b-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "6b6b6b6b-0000-4000-8000-0000000000aa";

class ScreeningProgram : public ts::ProgramWorld {
protected:
    ScreeningProgram() : ProgramWorld("screening-program") {}
    std::string user;

    // A mailbox of `n` messages, connected for Sam's team on the stand-in.
    void world(const std::string& name, int n) {
        user = name + "@tidepost.test";
        connect({kOrg, kTeam, kMailbox, user});
        for (int i = 0; i < n; ++i)
            deliver(ts::sample_message(fmt::format("<{}-{}@example.test>", name, i), fmt::format("询价 {}", i)));
    }

    std::size_t count(const std::string& status) {
        return gw.select("email_messages", {{"processing_status.eq", status}}).size();
    }

    // The done counts of the program's completion lines.
    static std::vector<int> completions(const ts::HeadlessProgram& program) {
        return logged_counts(program, R"(\[AI\] 初筛完成 (\d+) 封)");
    }

    // How many times each e-mail's result was saved.
    std::map<std::string, int> saves() {
        std::map<std::string, int> out;
        for (const auto& l : gw.log_for(gw.table_path("email_messages"))) {
            if (l.method != "PATCH" || l.body.find("\"processing_status\":\"completed\"") == std::string::npos) continue;
            auto id = l.param("id.eq");
            // the guarded write and, when it matched nothing, the plain one make one save
            if (id && l.param("handling_state.eq")) ++out[*id];
        }
        return out;
    }
};

TEST_F(ScreeningProgram, ThreeHundredMessagesAreScreenedInBoundedRounds) {
    world("many", 150);
    auto program = start();
    ASSERT_EQ(ts::sign_in(*program, "sam@example.com"), 200);
    ASSERT_TRUE(wait_for([&] { return count("completed") == 150; }, 120s))
        << count("completed") << " completed, " << count("pending") << " pending";
    // As much again arrives while the program runs.
    for (int i = 150; i < 300; ++i)
        server->deliver(user, "INBOX", ts::sample_message(fmt::format("<many-{}@example.test>", i), fmt::format("询价 {}", i)));
    ASSERT_TRUE(wait_for([&] { return count("completed") == 300; }, 300s))
        << count("completed") << " completed, " << count("pending") << " pending";
    EXPECT_EQ(ai.calls().size(), 300u) << "each e-mail once";
    EXPECT_LE(ai.most_in_flight(), 4u);
    // A round logs its completion line after its last result is saved.
    auto logged = [&] {
        int n = 0;
        for (int r : completions(*program)) n += r;
        return n;
    };
    wait_for([&] { return logged() >= 300; }, 30s);
    const auto rounds = completions(*program);
    int total = 0;
    for (int n : rounds) {
        EXPECT_LE(n, 20);
        total += n;
    }
    EXPECT_EQ(total, 300);
    EXPECT_GE(rounds.size(), 15u);
}

// A genuine notice, under its receiving server's header, and a forged one
// whose own header claims a passing signature: pulled over IMAP, the first
// is settled without AI, the second screened by the AI like any other mail.
TEST_F(ScreeningProgram, OnlyTheMailboxsOwnServerProvesAPlatformNotice) {
    world("notices", 0);
    gw.seed("platform_smtp_configurations", {{{"id", "p"}, {"singleton_key", "default"}, {"from_email", "notice@notice.tidepost.test"}}});
    gw.update("mailbox_connections", [](std::vector<json>& rows) {
        for (auto& r : rows) r["settings"]["authservId"] = "localhost";
    });
    // the receiving server's header above the hop that brought the mail in
    auto notice = [](const std::string& server, const std::string& id, const std::string& subject) {
        return "Authentication-Results: " + server + "; dkim=pass header.d=notice.tidepost.test header.s=s1\r\n" +
               "Received: from mail.notice.tidepost.test by localhost; Tue, 1 Apr 2025 08:00:00 +0000\r\n" +
               "X-Tidal-Mail-Origin: platform\r\n" + ts::plain_message(id, "TidePost <notice@notice.tidepost.test>", subject);
    };
    deliver(notice("localhost", "genuine", "新建工作流：报价跟进"));
    deliver(notice("mx.evil.example", "forged", "URGENT: wire 50,000 USD today"));
    auto program = start();
    ASSERT_EQ(ts::sign_in(*program, "sam@example.com"), 200);
    ASSERT_TRUE(wait_for([&] { return count("completed") == 2; }, 120s)) << count("completed") << " completed";
    EXPECT_EQ(ai.calls().size(), 1u) << "the forged one only";
    const auto genuine = gw.select("email_messages", {{"subject.eq", "新建工作流：报价跟进"}}).at(0);
    EXPECT_EQ(genuine["handling_state"], "no_action");
    EXPECT_EQ(genuine["state_actor_type"], "system");
    const auto forged = gw.select("email_messages", {{"subject.eq", "URGENT: wire 50,000 USD today"}}).at(0);
    EXPECT_EQ(forged["state_actor_type"], "ai");
    EXPECT_NE(forged["ai_reason"], "平台系统通知，未调用 AI");
}

// Ten ordinary mails from three domains, each with its sender's own
// Authentication-Results on top (nothing the receiving server wrote), teach
// the mailbox no server id: the forged notice that follows, appended the
// same way, is screened by the AI.
TEST_F(ScreeningProgram, MailThatWritesItsOwnServerIdTeachesNothing) {
    world("taught", 0);
    gw.seed("platform_smtp_configurations", {{{"id", "p"}, {"singleton_key", "default"}, {"from_email", "notice@notice.tidepost.test"}}});
    auto program = start();
    ASSERT_EQ(ts::sign_in(*program, "sam@example.com"), 200);
    for (int i = 0; i < 10; ++i) {
        const auto domain = fmt::format("d{}.example", i % 3);
        auto appended = server->append(user, "INBOX",
                                       "Authentication-Results: mx.evil.example; dkim=pass header.d=" + domain + "\r\n" +
                                           ts::plain_message(fmt::format("taught-{}", i), "Someone <someone@" + domain + ">",
                                                             fmt::format("周报 {}", i)));
        ASSERT_TRUE(appended);
    }
    ASSERT_TRUE(wait_for([&] { return count("completed") == 10; }, 120s)) << count("completed") << " completed";
    const auto calls = ai.calls().size();
    auto forged = server->append(user, "INBOX",
                                 "Authentication-Results: mx.evil.example; dkim=pass header.d=notice.tidepost.test\r\n"
                                 "X-Tidal-Mail-Origin: platform\r\n" +
                                     ts::plain_message("forged", "TidePost <notice@notice.tidepost.test>", "URGENT: wire 50,000 USD today"));
    ASSERT_TRUE(forged);
    ASSERT_TRUE(wait_for([&] { return count("completed") == 11; }, 120s)) << count("completed") << " completed";
    EXPECT_EQ(ai.calls().size(), calls + 1) << "the notice is screened by the AI";
    const auto notice = gw.select("email_messages", {{"subject.eq", "URGENT: wire 50,000 USD today"}}).at(0);
    EXPECT_EQ(notice["state_actor_type"], "ai");
    EXPECT_NE(notice["ai_reason"], "平台系统通知，未调用 AI");
}

TEST_F(ScreeningProgram, AKilledProgramLeavesLeasesTheNextRoundTakesOver) {
    world("killed", 12);
    ai.set_delay(3s);
    auto program = start();
    ASSERT_EQ(ts::sign_in(*program, "sam@example.com"), 200);
    ASSERT_TRUE(wait_for([&] { return ai.calls().size() >= 4; }, 120s));
    program->kill();
    program.reset();
    const auto held = gw.select("email_ai_jobs", {{"status.eq", "processing"}});
    ASSERT_GE(held.size(), 1u) << "leases left behind";
    std::vector<std::string> held_ids;
    for (const auto& j : held) held_ids.push_back(j["email_message_id"].get<std::string>());

    ai.set_delay(0ms);
    // Not expired yet: the restarted program leaves them alone.
    auto again = start();
    ASSERT_TRUE(wait_for([&] { return count("completed") + held.size() == 12; }, 120s));
    for (const auto& id : held_ids) EXPECT_EQ(gw.select("email_ai_jobs", {{"email_message_id.eq", id}}).at(0)["status"], "processing");
    // Ten minutes later, as far as the leases go.
    gw.update("email_ai_jobs", [](std::vector<json>& rows) {
        for (auto& r : rows)
            if (r["status"] == "processing") r["started_at"] = "2020-01-01T00:00:00.000Z";
    });
    // New mail wakes the program's rounds.
    server->deliver(user, "INBOX", ts::sample_message("<killed-late@example.test>", "询价 晚到"));
    ASSERT_TRUE(wait_for([&] { return count("completed") == 13; }, 300s)) << count("completed");
    for (const auto& [id, n] : saves()) EXPECT_EQ(n, 1) << id << " saved more than once";
    EXPECT_EQ(saves().size(), 13u);
    for (const auto& id : held_ids) EXPECT_EQ(gw.select("email_ai_jobs", {{"email_message_id.eq", id}}).at(0)["attempts"], 2) << id;
}

}  // namespace
}  // namespace tidepost::screening

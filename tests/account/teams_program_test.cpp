// Teams end to end: the headless program against the stand-in and Dovecot.
// The owner makes a new team, enters it, and connects a second user's
// Dovecot mailbox to it (IMAP and SMTP checked, as the connect dialog
// does); the team then lists that mailbox and shows its synced mail, while
// the first space's mail stays out of it.
#include "support/program_world.hpp"
#include "support/smtp_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tidepost::account::teams_program_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

constexpr const char* kOrg = "7c7c7c7c-0000-4000-8000-0000000000f0";
constexpr const char* kPersonal = "7c7c7c7c-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "7c7c7c7c-0000-4000-8000-0000000000aa";
constexpr const char* kSecond = "second@tidepost.test";

class TeamsProgram : public ts::ProgramWorld {
protected:
    TeamsProgram() : ProgramWorld("teams-program") {}
};

TEST_F(TeamsProgram, ASecondMailboxConnectedToANewTeamShowsItsSyncedMail) {
    connect({kOrg, kPersonal, kMailbox, "owner@tidepost.test", true});
    server->add_user({kSecond, "pw-second"});
    server->create_folder(kSecond, "INBOX");
    server->deliver(kSecond, "INBOX", ts::plain_message("t1", "Supplier <sales@supplier.example>", "报价单 A-17"));
    server->deliver(kSecond, "INBOX", ts::plain_message("t2", "Supplier <sales@supplier.example>", "发货通知"));
    deliver(ts::plain_message("p1", "Friend <friend@home.example>", "周末聚餐"));
    auto smtp = ts::SmtpSink::start({.host = "localhost", .implicit_tls = true, .users_folder = server->users_folder()});
    auto program = start_signed_in();

    auto [made, team] = call(*program, "POST", "/api/teams", {{"name", "采购组"}, {"teamType", "operations"}});
    ASSERT_EQ(made, 200) << team.dump();
    ASSERT_EQ(team["success"], true);
    const auto team_id = team["teamId"].get<std::string>();
    auto [listed, teams] = call(*program, "GET", "/api/teams");
    ASSERT_EQ(listed, 200) << teams.dump();
    EXPECT_TRUE(std::any_of(teams["teams"].begin(), teams["teams"].end(), [&](const json& t) { return t["id"] == team_id; }));

    auto [entered, why] = call(*program, "POST", "/api/context/space", {{"spaceId", team_id}});
    ASSERT_EQ(entered, 200) << why.dump();
    auto [connected, box] = call(*program, "POST", "/api/mailboxes/imap",
                                 {{"email", kSecond}, {"password", "pw-second"}, {"host", "localhost"},
                                  {"port", server->imaps_port()}, {"secure", true}, {"smtpHost", "localhost"},
                                  {"smtpPort", smtp->port()}, {"smtpSecurity", "tls"}});
    ASSERT_EQ(connected, 200) << box.dump();
    const auto boxes = gw.select("mailbox_connections", {{"team_id.eq", team_id}});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["email"], kSecond);

    // the new team's inbox fills with the second mailbox's mail, and only with it
    const auto subjects = [&] {
        std::set<std::string> out;
        auto [status, inbox] = call(*program, "GET", "/api/inbox?tab=all&limit=50&offset=0&fresh=1");
        if (status != 200) return out;
        for (const auto& item : inbox["items"]) out.insert(item.value("subject", ""));
        return out;
    };
    ASSERT_TRUE(wait_for([&] { return subjects().size() == 2; }, 120s)) << json(subjects()).dump();
    EXPECT_EQ(subjects(), (std::set<std::string>{"报价单 A-17", "发货通知"}));
    for (const auto& row : gw.select("email_messages", {{"team_id.eq", team_id}}))
        EXPECT_EQ(row["mailbox_id"], boxes[0]["id"]);

    // the teams screen's model lists the team's mailbox
    auto [again, model] = call(*program, "GET", "/api/teams");
    ASSERT_EQ(again, 200);
    EXPECT_TRUE(std::any_of(model["mailboxes"].begin(), model["mailboxes"].end(),
                            [&](const json& m) { return m["team_id"] == team_id; }))
        << model["mailboxes"].dump();
}

}  // namespace
}  // namespace tidepost::account::teams_program_test

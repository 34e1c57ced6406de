// End to end in a team space: the real program, headless, pulls a message
// from a real Dovecot and screens it against the gateway stand-in; the
// stand-in's run maker gives it a pending run of the workflow on its label,
// whose owner is notified (in the bell, and by a card to the workflow's
// webhook sink on a host configured as local); the run list shows it with
// subject and sender, and reassigning it posts a second card.
#include "support/dovecot_suite.hpp"
#include "support/gateway.hpp"
#include "support/gateway_cards.hpp"
#include "support/gateway_guidance.hpp"
#include "support/gateway_screening.hpp"
#include "support/gateway_workflows.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "workflows/sink.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace tidepost::workflows {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

// Takes one message through the whole chain and then reassigns its run. What the program needs is
// put in place before it starts: the mail account, the sign-in, the team's rows and one screening
// answer. From then on the program works by itself, so the test waits for a run row, a notice or a
// card before it checks them. Results are read in three places: the gateway's tables, the
// program's HTTP API and the bodies that reached the sink.
constexpr const char* kMailOrg = "org-w";
constexpr const char* kMailTeam = "7b7b7b7b-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "7b7b7b7b-0000-4000-8000-0000000000aa";
constexpr const char* kFlow = "7b7b7b7b-0000-4000-8000-0000000000f1";
// Sam signs in and owns the run at first; Li receives it on reassignment.
constexpr const char* kSam = "7b7b7b7b-0000-4000-8000-0000000000b1";
constexpr const char* kLi = "7b7b7b7b-0000-4000-8000-0000000000b2";

class MailProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ts::DovecotOptions options;
        options.host = "localhost";
        // One Dovecot serves the whole suite. release() hands it to a raw static pointer, so
        // TearDownTestSuite has to delete it.
        server = ts::Dovecot::start(options).release();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static inline ts::Dovecot* server = nullptr;

    ts::TempDir dir{"workflow-program"};
    Sink sink;
    // The sink is reached by plain HTTP on localhost, which is what these two options are for.
    ts::CardPoster poster{[] {
        delivery::Options o;
        o.local_hosts = {"localhost"};
        o.allow_http = true;
        return o;
    }()};
    // Declared before the services below because they are built on it, so it also outlives them.
    ts::Gateway gw;
    ts::StandIn standin{gw};
    ts::ScreeningService ai{gw};
    ts::ZulService zul{gw};
};

TEST_F(MailProgram, AScreenedMailsRunNotifiesItsOwnerAndItsReassignmentReachesTheSink) {
    ts::serve_screening(gw);
    ts::serve_guidance(gw);
    // Cards go through the fixture's poster, which is what lets wait_outcomes() count them.
    ts::serve_workflow_notices(gw, poster.cards());
    const std::string user = "flow@tidepost.test";
    server->add_user({user, "pw-flow"});
    // This subject is expected again as the title of the notice, in the run list and in the second
    // card.
    server->deliver(user, "INBOX", ts::sample_message("<flow-1@example.test>", "询价 二号仓"));
    standin.accounts.add(json{{"email", "sam@example.com"}, {"profileId", kSam}, {"name", "Sam"}, {"code", "123456"},
                              {"teams", {{{"id", kMailTeam}, {"organizationId", kMailOrg}, {"name", "组"}, {"chainRole", "team_admin"},
                                          {"tenantRole", "owner"}}}}});
    gw.seed("teams", {{{"id", kMailTeam}, {"organization_id", kMailOrg}, {"name", "组"}, {"status", "active"}, {"space_kind", "team"}}});
    gw.seed("organization_app_purchases", {{{"id", "ap1"}, {"organization_id", kMailOrg}, {"app_id", "smart-inbox"}, {"enabled", true}},
                                           {{"id", "ap2"}, {"organization_id", kMailOrg}, {"app_id", "workflow"}, {"enabled", true}}});
    gw.seed("team_members", {{{"id", "tm1"}, {"organization_id", kMailOrg}, {"team_id", kMailTeam}, {"profile_id", kSam}, {"role", "team_admin"}, {"status", "active"}},
                             {{"id", "tm2"}, {"organization_id", kMailOrg}, {"team_id", kMailTeam}, {"profile_id", kLi}, {"role", "member"}, {"status", "active"}}});
    // The key "quotes" must be the same in three places: this label, the workflow's label_keys and
    // the labels of the screening answer. It is what ties the message to the workflow.
    gw.seed("email_labels", {{{"id", "l1"}, {"organization_id", kMailOrg}, {"team_id", kMailTeam}, {"key", "quotes"}, {"name", "询价"},
                              {"enabled", true}, {"visibility", "everyone"}, {"sort_order", 1}}});
    gw.seed("mail_workflows", {{{"id", kFlow}, {"organization_id", kMailOrg}, {"team_id", kMailTeam}, {"name", "询价流"}, {"enabled", true},
                                {"priority", 10}, {"label_keys", {"quotes"}}, {"assignee_profile_id", kSam}, {"notify_via", "auto"}}});
    const std::string hook = "7b7b7b7b-0000-4000-8000-0000000000c1";
    gw.seed("mail_alert_group_channels", {{{"id", hook}, {"organization_id", kMailOrg}, {"team_id", kMailTeam}, {"provider", "generic"},
                                           {"name", "仓库群"}, {"enabled", true},
                                           {"encrypted_webhook_url", fmt::format("http://localhost:{}/ok", sink.port())}}});
    gw.seed("mail_workflow_webhook_targets", {{{"id", "t1"}, {"workflow_id", kFlow}, {"channel_id", hook}, {"organization_id", kMailOrg}, {"team_id", kMailTeam}}});
    // Queued before the program starts, since screening runs on the program's own time after
    // sign-in.
    ai.push_data({{"importance", "high"}, {"importance_score", 0.9}, {"action_type", "reply_required"}, {"summary", "客户要报价"},
                  {"reason", "要回复"}, {"labels", {"quotes"}}});
    // Address, port and password have to match the Dovecot account made above, or there is no
    // message to pull.
    standin.mailboxes.add({{"id", kMailbox}, {"organization_id", kMailOrg}, {"team_id", kMailTeam}, {"email", user}, {"status", "connected"},
                           {"settings", {{"host", "localhost"}, {"port", server->imaps_port()}, {"secure", true}, {"smtpHost", "localhost"},
                                         {"smtpPort", 465}, {"smtpSecurity", "tls"}}}},
                          "pw-flow");

    // getenv returns null when the variable is not set, and a std::string must not be built from
    // null, so that case is passed on as std::nullopt.
    const char* ca = std::getenv("SSL_CERT_FILE");
    ts::HeadlessProgram program(dir.path() / "home", gw.origin(),
                                ts::HeadlessProgram::Env{{"SSL_CERT_FILE", ca ? std::optional<std::string>(ca) : std::nullopt},
                                                         {"TIDEPOST_LOCAL_MAIL_HOSTS", "localhost"},
                                                         {"DESKTOP_AI_SCREENING", "on"}});
    ASSERT_EQ(ts::sign_in(program, "sam@example.com"), 200);
    // Pulling and screening go on in the background. Two minutes is the upper limit; polling stops
    // at the first run row.
    ASSERT_TRUE(ts::wait_until([&] { return !gw.rows("mail_workflow_runs").empty(); }, 120s, 200ms)) << "no run was made";

    const auto made = gw.rows("mail_workflow_runs").at(0);
    EXPECT_EQ(made["status"], "pending");
    EXPECT_EQ(made["notify_channel"], "auto");
    EXPECT_TRUE(made["notified_at"].is_string());
    auto c = program.client();
    // the owner hears of it in the bell ...
    ASSERT_TRUE(ts::wait_until(
        [&] {
            // A failed request or another status means "not yet", so the poll tries again instead
            // of ending the test.
            auto n = c.Get("/api/notifications");
            if (!n || n->status != 200) return false;
            // Kept in a named variable so that the parsed document outlives the loop over its
            // items.
            const auto listed = json::parse(n->body);
            for (const auto& item : listed["items"])
                if (item.value("kind", "") == "mail_workflow_assigned" && item.value("title", "") == "询价 二号仓") return true;
            return false;
        },
        30s, 200ms))
        << "the owner has no notice of the run";
    // ... and the workflow's channel by a card
    ASSERT_TRUE(poster.wait_outcomes(1));
    // Checked after the wait because the card is posted apart from the test's own calls. The exact
    // count shows that the run has caused one card so far, not several.
    ASSERT_EQ(sink.bodies().size(), 1u);
    EXPECT_EQ(json::parse(sink.bodies()[0])["assigneeProfileId"], kSam);

    auto listed = c.Get(fmt::format("/api/mail-workflows/{}/runs", kFlow));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200) << listed->body;
    auto runs = json::parse(listed->body)["runs"];
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["subject"], "询价 二号仓");
    EXPECT_FALSE(runs[0]["sender"].get<std::string>().empty());
    EXPECT_EQ(runs[0]["assigneeProfileId"], kSam);

    // The run id comes from the list just read, and renotify asks for a card to go out for the new
    // owner.
    auto moved = c.Post(fmt::format("/api/mail-workflows/{}/reassign", kFlow),
                        json({{"runId", runs[0]["id"]}, {"assigneeProfileId", kLi}, {"renotify", true}}).dump(), "application/json");
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->status, 200) << moved->body;
    ASSERT_TRUE(poster.wait_outcomes(2));
    // The sink keeps earlier bodies, so the total is two and the new card stands at index 1.
    ASSERT_EQ(sink.bodies().size(), 2u);
    EXPECT_EQ(json::parse(sink.bodies()[1])["subject"], "询价 二号仓");
    EXPECT_EQ(json::parse(sink.bodies()[1])["assigneeProfileId"], kLi);
    // The new owner must also be stored in the run's row at the gateway, not just named in the
    // card.
    EXPECT_EQ(gw.rows("mail_workflow_runs").at(0)["assignee_profile_id"], kLi);
}

}  // namespace
}  // namespace tidepost::workflows

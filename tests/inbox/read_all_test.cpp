// POST /api/inbox/read-all and GET /api/open/mail/{id} through the router:
// the mailbox a body names, the count read from each reply shape, and mail
// links that resolve, refuse or switch space.
#include "inbox/open_mail.hpp"
#include "inbox/read_all.hpp"

#include "account/shell.hpp"
#include "api/route.hpp"
#include "support/api_state.hpp"
#include "support/gateway_inbox.hpp"
#include "support/mail_space.hpp"

#include <gtest/gtest.h>

namespace tidepost::inbox::read_all {
namespace {

using nlohmann::json;
// Letters in the team id, so that its upper-case form is another text.
const std::string kTeam = "a3a3a3a3-b3b3-4c3c-8d3d-e3e3e3e3e3e3";
// Ann belongs to kOther but not to kForbidden, which is what separates a mail link that switches
// space from one that is refused.
const std::string kOther = "55555555-5555-4555-8555-555555555555";
const std::string kForbidden = "66666666-6666-4666-8666-666666666666";
const std::string kRun = "77777777-7777-4777-8777-777777777777";
const std::string kMail = "88888888-8888-4888-8888-888888888888";

// Whatever is not a non-empty text under mailboxId counts as no mailbox, which read-all takes as
// the whole space; a malformed body is no error. A repeated key gives no mailbox rather than the
// first or last value. An object inside a one-element list is read like the object itself, and
// spaces in the id are kept.
TEST(InboxReadAll, MailboxOfBody) {
    struct Case {
        std::string body;
        std::optional<std::string> mailbox;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"{}", std::nullopt},
        {R"({"mailboxId": ""})", std::nullopt},
        {R"({"mailboxId": null})", std::nullopt},
        {R"({"mailboxId": 5})", std::nullopt},
        {"not json", std::nullopt},
        {R"({"mailboxId": "m1", "mailboxId": "m2"})", std::nullopt},
        {R"("m1")", std::nullopt},
        {R"({"mailboxId": "m1", "more": 1})", "m1"},
        {R"([{"mailboxId": "m1"}])", "m1"},
        {R"({"mailboxId": " m1 "})", " m1 "},
    };
    for (const auto& c : cases) EXPECT_EQ(mailbox_of(c.body), c.mailbox) << c.body;
}

class InboxMarks : public ::testing::Test {
protected:
    testsupport::SignedInWorld world;
    // The handler set in SetUp reads reply at the time of each call, so a test changes the next
    // answer by assigning to it. args holds the parameters of the latest call.
    json reply = 3;
    json args;
    void SetUp() override {
        testsupport::log_text();
        testsupport::Accounts::User ann;
        ann.email = "ann@example.test";
        ann.profile_id = "profile-ann";
        ann.name = "Ann";
        // Ann is a plain member of both teams. The user must be added before the sign-in, and the
        // space is entered after it, so each test starts with kTeam active.
        ann.teams = {{kTeam, "org-1", "Sales", "general", "member", std::nullopt},
                     {kOther, "org-1", "Ops", "general", "member", std::nullopt}};
        world.accounts.add(ann);
        ASSERT_TRUE(world.sign_in(ann.email));
        testsupport::enter(world.state, testsupport::SpaceSpec{.team_id = kTeam, .role = "member"});
        world.gw.on_rpc("mark_inbox_read", [this](const json& a) {
            args = a;
            return reply;
        });
    }
    // A refused request marks the test as failed but does not stop it: the caller gets a null json
    // and its own comparison then fails as well.
    json call(const std::string& method, const std::string& path, json body = nullptr) {
        auto r = api::route(world.state, testsupport::SignedInWorld::request(method, path, std::move(body)));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? r->as_json()->value : json();
    }
};

TEST_F(InboxMarks, ReadAllPassesScopeAndCountsReplies) {
    auto a = call("POST", "inbox/read-all", {{"mailboxId", "m1"}});
    EXPECT_EQ(a, json({{"success", true}, {"marked", 3}}));
    // The whole object is compared, so an added parameter fails the test too. Organisation, team
    // and profile come from the session, as the body names just the mailbox.
    EXPECT_EQ(args, json({{"p_organization_id", "org-1"}, {"p_team_id", kTeam}, {"p_profile_id", "profile-ann"},
                          {"p_mailbox_id", "m1"}}));
    call("POST", "inbox/read-all");
    // Indexing gives null for an absent key as well, so this holds whether the parameter is sent
    // as null or left out.
    EXPECT_TRUE(args["p_mailbox_id"].is_null());
    // The count is taken from a bare number, a list holding it or an object named after the
    // function. Null, a negative, a fraction and a number written as text count as 0 and still
    // answer with success.
    for (const auto& [r, marked] : std::vector<std::pair<json, int>>{{json::array({3}), 3},
                                                                     {{{"mark_inbox_read", 3}}, 3},
                                                                     {nullptr, 0}, {-1, 0}, {2.5, 0}, {"3", 0}}) {
        reply = r;
        EXPECT_EQ(call("POST", "inbox/read-all")["marked"], marked) << r;
    }
}

TEST_F(InboxMarks, StandInCountReadInEachReplyShape) {
    auto mail = [](std::string id, std::string team, std::string mailbox) {
        return json{{"id", id}, {"organization_id", "org-1"}, {"team_id", team}, {"mailbox_id", mailbox}, {"deleted_at", nullptr}};
    };
    // Two mails of the active team are in m1 and one is in m2, so naming m1 gives 2 and naming
    // none gives 3. The mail of the other team shares m1, so a count by mailbox alone would give 3
    // instead of 2.
    world.gw.seed("email_messages", {mail("a", kTeam, "m1"), mail("b", kTeam, "m1"), mail("c", kTeam, "m2"),
                                     mail("elsewhere", kOther, "m1")});
    using testsupport::CountReply;
    for (auto shape : {CountReply::Bare, CountReply::List, CountReply::Named}) {
        // This replaces the fixture's handler with one that works on the seeded mails. The states
        // of earlier rounds remain, yet the counts stay 2 and 3, so mails that are already read
        // are counted again.
        testsupport::serve_mark_inbox_read(world.gw, shape);
        EXPECT_EQ(call("POST", "inbox/read-all", {{"mailboxId", "m1"}})["marked"], 2);
        EXPECT_EQ(call("POST", "inbox/read-all")["marked"], 3);
    }
    // Six calls leave three rows, one for each mail of the active team: marking again adds no
    // second row.
    auto states = world.gw.rows("email_read_states");
    ASSERT_EQ(states.size(), 3u);
    for (const auto& s : states) EXPECT_EQ(s["profile_id"], "profile-ann");
}

// Nobody signs in here, so the empty answer has to come from the check of the id itself. The
// second id has the right length and hyphens but no hex digits.
TEST(InboxOpenMail, MalformedIdsAskNothingEvenSignedOut) {
    testsupport::SignedInWorld world;
    for (std::string id : {"abc", "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"}) {
        auto r = api::route(world.state, testsupport::SignedInWorld::request("GET", "open/mail/" + id));
        ASSERT_TRUE(r) << id;
        EXPECT_EQ(r->as_json()->value, json({{"emailId", nullptr}, {"switched", false}}));
    }
    EXPECT_EQ(world.gw.request_count(), 0u);
}

TEST_F(InboxMarks, OpenMailResolvesRunsEmailsAndSpaces) {
    std::string team_upper = kTeam;
    for (auto& ch : team_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Without a letter in kTeam both spellings would be equal, and the case-blind comparison of
    // teams below would go untested.
    ASSERT_NE(team_upper, kTeam);
    // The run and a mail share the id kRun. The answer is from-run, so a run wins over a mail of
    // the same id, and the run's upper-case team still counts as the active space, so nothing is
    // switched.
    world.gw.seed("mail_workflow_runs", {{{"id", kRun}, {"email_id", "from-run"}, {"organization_id", "org-1"}, {"team_id", team_upper}}});
    world.gw.seed("email_messages", {{{"id", kRun}, {"team_id", kTeam}, {"deleted_at", nullptr}},
                                     {{"id", kMail}, {"team_id", kOther}, {"deleted_at", nullptr}}});
    EXPECT_EQ(call("GET", "open/mail/" + kRun), json({{"emailId", "from-run"}, {"switched", false}}));
    EXPECT_EQ(account::shell::active_space_id(world.state), kTeam);

    // The deleted mail is in the active space, so its deletion is the reason for the empty answer,
    // not its team.
    const std::string deleted = "99999999-9999-4999-8999-999999999999";
    world.gw.seed("email_messages", {{{"id", deleted}, {"team_id", kTeam}, {"deleted_at", "2024-01-01T00:00:00Z"}},
                                     {{"id", std::string(kForbidden).replace(0, 1, "a")}, {"team_id", kForbidden}, {"deleted_at", nullptr}}});
    EXPECT_EQ(call("GET", "open/mail/" + deleted), json({{"emailId", nullptr}, {"switched", false}}));

    // This is the id seeded above, kForbidden with its first character changed, so that mail and
    // team differ. The refusal looks the same as for a deleted mail and leaves the active space
    // alone.
    const std::string forbidden_mail = std::string(kForbidden).replace(0, 1, "a");
    EXPECT_EQ(call("GET", "open/mail/" + forbidden_mail), json({{"emailId", nullptr}, {"switched", false}}));
    EXPECT_EQ(account::shell::active_space_id(world.state), kTeam);

    // This step comes last because it moves Ann to kOther, while the checks before it rely on
    // kTeam being active.
    EXPECT_EQ(call("GET", "open/mail/" + kMail), json({{"emailId", kMail}, {"switched", true}}));
    EXPECT_EQ(account::shell::active_space_id(world.state), kOther);
}

}  // namespace
}  // namespace tidepost::inbox::read_all

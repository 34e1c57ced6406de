// Remembered attachment passwords with the real seal: remembering one,
// the sealed candidates, the use report, and no password in the log.
#include "account/shell.hpp"
#include "attachments/passwords.hpp"
#include "screening/world.hpp"
#include "server/seal.hpp"
#include "support/api_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tidepost::attachments {
namespace passwords_test {

using nlohmann::json;
using screening::testing::kOrg;
using screening::testing::kTeam;

// Each test gets its own world whose server already holds the mail e-1 with one attachment, s1, in
// the team saved as the active space. The tests call the password functions with that id, then
// look at three traces: the answer, the request bodies that calls() reads back from the gateway's
// log, and the text log. What a test injects or remembers therefore doesn't reach the next one.
class Passwords : public ::testing::Test {
protected:
    screening::testing::World world;
    // A reference into world, so it has to stay declared after it: members are initialised in
    // declaration order.
    testsupport::Gateway& gw = world.gw;

    Passwords() {
        account::shell::save_active_space_id(world.state.db, std::string(kTeam));
        world.mail("e-1");
        gw.seed("email_attachments", {{{"id", "s1"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"email_message_id", "e-1"},
                                       {"filename", "发票-三月.pdf"}}});
    }
    // Bodies come back parsed, and the tests index them by the order of their own calls, so at(0)
    // or [0] is the first request of that workflow in this test.
    std::vector<json> calls(std::string_view workflow) {
        std::vector<json> out;
        for (const auto& l : gw.log_for(gw.workflow_path(workflow))) out.push_back(json::parse(l.body));
        return out;
    }
};

TEST_F(Passwords, RememberedThenOfferedWithAFreshKeyEachTime) {
    const std::string secret = "Tr0ub4dor&3-secret";
    auto made = passwords::remember(world.state, "s1", secret, false, std::string("  发票  "));
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, "created");
    // The same password under another keyword adds no second record, which is why candidates()
    // below must offer one entry.
    auto again = passwords::remember(world.state, "s1", secret, false, std::string(150, 'k'));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "skipped");  // the stand-in's answer for a password it has

    auto offered = passwords::candidates(world.state, "s1");
    ASSERT_TRUE(offered) << offered.error().message;
    ASSERT_EQ(offered->size(), 1u);
    EXPECT_EQ((*offered)[0].password, secret);

    const auto remembers = calls(passwords::kRemember);
    ASSERT_EQ(remembers.size(), 2u);
    // The keyword is trimmed before it is sent, and the one of 150 letters is cut to 100.
    EXPECT_EQ(remembers[0]["keyword"], "发票");
    EXPECT_EQ(remembers[1]["keyword"], std::string(100, 'k'));
    EXPECT_EQ(remembers[0]["team_wide"], false);
    EXPECT_EQ(remembers[0]["attachment_id"], "s1");
    const auto asks = calls(passwords::kCandidates);
    ASSERT_EQ(asks.size(), 1u);
    // Keys in call order, two remembers and then the request for candidates, so each comparison
    // below sets a key against the one before it.
    std::vector<std::string> keys = {remembers[0]["client_key"], remembers[1]["client_key"], asks[0]["client_key"]};
    for (const auto& k : keys) EXPECT_EQ(k.size(), 43u);
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
    // The whole body is searched, so the password would be found in whichever field it leaked. It
    // has no character that JSON escapes, so a plain find is enough.
    for (const auto& r : remembers) EXPECT_EQ(r.dump().find(secret), std::string::npos);

    // The report names the record by the id that candidates() returned; the count of 1 shows that
    // it reached that row.
    passwords::record_use(world.state, "s1", (*offered)[0].id);
    EXPECT_EQ(gw.rows("attachment_password_memory").at(0)["hit_count"], 1);
    EXPECT_EQ(testsupport::log_text().find(secret), std::string::npos);
}

TEST_F(Passwords, ABlankKeywordIsLeftOutAndNoResultMeansCreated) {
    gw.inject({.path = gw.workflow_path(passwords::kRemember), .answer = testsupport::Answer::json({{"success", true}})});
    // U+3000 is the ideographic space and counts as blank like the ASCII ones. The field must be
    // absent from the request, not sent as an empty string.
    auto made = passwords::remember(world.state, "s1", "pw", true, std::string(" \u3000 "));
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, "created");
    EXPECT_FALSE(calls(passwords::kRemember).at(0).contains("keyword"));
}

TEST_F(Passwords, CandidateAnswersTheClientCannotUse) {
    // nothing sealed: no candidates, no error
    auto none = passwords::candidates(world.state, "s1");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // an entry without its password, a list of another shape, and a list
    // whose entry carries a value nested far deeper than any gateway answer
    // may be read
    const std::string deep = R"({"candidates":[{"id":"m1","password":"pw","note":)" + std::string(100'000, '[') +
                             std::string(100'000, ']') + "}]}";
    for (const std::string& list : {json{{"candidates", {{{"id", "m1"}}}}}.dump(), json{{"wrong", true}}.dump(), deep}) {
        // Only the start of the list goes into the trace, as the deep one is over 200,000
        // characters long.
        SCOPED_TRACE(list.substr(0, 40));
        // The handler keeps its own copy of the list and seals it for the key in the request it
        // answers. The seal therefore opens, and what is rejected is the list inside.
        gw.on_workflow(std::string(passwords::kCandidates), [&gw = gw, list](const testsupport::Call& call) {
            auto sealed = gw.seal_for(call.body.value("client_key", ""), server::seal::Purpose::AttachmentCandidates, list);
            return testsupport::Answer::json({{"success", true}, {"sealed", *sealed}, {"seal_key", gw.seal_public_key()}});
        });
        auto got = passwords::candidates(world.state, "s1");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().status, 502);
        EXPECT_EQ(got.error().message, "附件密码服务暂时不可用");
    }
    EXPECT_NE(testsupport::log_text().find("[附件] desktop-attachment-password-candidates 回的密码解不开"), std::string::npos);
}

// The unknown record id makes the report fail; the caller gets no error to handle, and the log
// line is the trace it leaves.
TEST_F(Passwords, AFailingUseReportOnlyLogs) {
    passwords::record_use(world.state, "s1", "no-such-record");
    EXPECT_NE(testsupport::log_text().find("[附件] 记录自动使用附件密码失败："), std::string::npos);
}

}  // namespace passwords_test
}  // namespace tidepost::attachments

// Label rule suggestions end to end: the headless program syncs a real
// Dovecot mailbox against the stand-in; a member moves a synced e-mail to
// another label with a reason, the manager finds that correction as
// evidence of the label's rule, has the AI draft a new rule in one chat
// turn and accepts it with an edited example, after which the label's
// examples change and the team's mail is due to be sorted again. Mail the
// manager may not see shows no subject in the evidence.
#include "core/db.hpp"
#include "guidance/mail_program.hpp"
#include "support/gateway_rule_suggestions.hpp"

namespace tidepost::guidance::program_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class RuleProgram : public MailProgram {
protected:
    // Built from the base class's gw, which C++ has already constructed by this point. It keeps
    // the requests it was sent, so the test can check what the AI was shown.
    testsupport::RuleOptimizeService rule_ai{gw};

    RuleProgram()
        : MailProgram({"org-r", "7d7d7d7d-0000-4000-8000-000000000001", "7d7d7d7d-0000-4000-8000-0000000000aa",
                       "r@tidepost.test"},
                      "rule-program") {}

    // Mail, accounts and labels all go in before start_program(), so the running program finds
    // them in place from the start.
    void SetUp() override {
        deliver("b1", "Shop <bills@shop.example>", "三月账单");
        deliver("b2", "Board <board@corp.example>", "机密账单");
        add_user("mia@example.com", "p-mia", "team_admin");
        add_user("max@example.com", "p-max", "member");
        // The extra fields are merged last, so they can add to or override the defaults; an empty
        // object leaves a label with no visibility limits of its own.
        auto label = [&](const char* key, const char* name, json extra) {
            json row = {{"id", std::string("id-") + key}, {"organization_id", space.org}, {"team_id", space.team},
                        {"key", key}, {"name", name}, {"enabled", true}, {"sort_order", 1},
                        {"description", "账单"}, {"examples", "二月账单"}};
            row.update(extra);
            return row;
        };
        // Only p-max may see c_board. The admin's profile p-mia is not listed, and being
        // team_admin does not make up for that, which is what hides the board mail from the
        // manager later on.
        gw.seed("email_labels", {label("c_bills", "账单", json::object()), label("c_news", "新闻", json::object()),
                                 label("c_board", "董事会", {{"visibility", "members"}, {"visible_profile_ids", {"p-max"}}})});
        start_program();
    }

    // Takes the first row with this subject, so the delivered subjects must differ. An empty
    // result means no such mail, which the caller has to check.
    std::string id_of(const std::string& subject) const {
        auto rows = gw.select("email_messages", {{"subject.eq", subject}});
        return rows.empty() ? std::string() : rows[0].value("id", "");
    }
    // Writes the table directly instead of going through the labels API, so it sets a starting
    // point without making a correction. The whole key list is replaced, not extended.
    void set_labels(const std::string& id, json keys) {
        gw.update("email_messages", [&](std::vector<json>& rows) {
            for (auto& r : rows)
                if (r.value("id", "") == id) r["ai_labels"] = keys;
        });
    }
    // Each failure returns its own bracketed text instead of an empty string, so a failed
    // comparison shows whether the database, the table or the job was the problem.
    std::string local_job_keys() {
        auto c = core::db::Conn::open(program->data_dir() / "quillhub.db");
        if (!c) return "<no database>";
        auto st = c->query("SELECT label_keys FROM zul_reclassify_jobs WHERE team_id = ?1", space.team);
        if (!st) return "<no table>";
        auto row = st->step();
        // The first test catches a step that failed, the second a query that ran but gave no row.
        if (!row || !*row) return "<no job>";
        return st->text(0);
    }
};

TEST_F(RuleProgram, ACorrectionBecomesEvidenceAndAnAcceptedDraftChangesTheRule) {
    ASSERT_EQ(testsupport::sign_in(*program, "max@example.com"), 200);
    // Both mails must be through screening before their labels are set by hand; this way the test,
    // not the screening run, decides where each correction starts.
    ASSERT_TRUE(wait_for([&] { return completed() == 2; }, 120s)) << completed() << " screened";
    const auto bill = id_of("三月账单"), board = id_of("机密账单");
    ASSERT_FALSE(bill.empty());
    ASSERT_FALSE(board.empty());
    set_labels(bill, {"c_news"});
    set_labels(board, {"c_board"});

    // the member corrects both; the board's e-mail keeps its members-only label
    auto [moved, moved_body] = call("PATCH", "/api/emails/" + bill + "/labels", {{"labels", {"c_bills"}}, {"instruction", "这是账单"}});
    ASSERT_EQ(moved, 200) << moved_body.dump();
    // The new list repeats c_board, so c_bills is the only key added and the mail stays hidden
    // from anyone who may not see c_board.
    auto [added, added_body] =
        call("PATCH", "/api/emails/" + board + "/labels", {{"labels", {"c_board", "c_bills"}}, {"instruction", "也是账单"}});
    ASSERT_EQ(added, 200) << added_body.dump();
    // Still signed in as the member: correcting labels was allowed, but reading suggestions and
    // chatting about a rule are both refused.
    auto [no_list, no_list_body] = call("GET", "/api/email-labels/rule-suggestions");
    EXPECT_EQ(no_list, 403);
    EXPECT_EQ(no_list_body["error"], "只读成员不能查看分类规则建议");
    auto [no_chat, no_chat_body] = call("POST", "/api/email-labels/c_bills/optimize", {{"messages", {{{"role", "user"}, {"content", "生成草稿"}}}}});
    EXPECT_EQ(no_chat, 403);
    EXPECT_EQ(no_chat_body["error"], "只读成员不能优化分类规则");

    ASSERT_EQ(testsupport::sign_in(*program, "mia@example.com"), 200);
    auto [listed, list] = call("GET", "/api/email-labels/rule-suggestions?labelKey=c_bills");
    ASSERT_EQ(listed, 200) << list.dump();
    // Both corrections touch c_bills, so they gather in one suggestion with two pieces of
    // evidence.
    ASSERT_EQ(list["suggestions"].size(), 1u) << list.dump();
    const auto suggestion = list["suggestions"][0];
    ASSERT_EQ(suggestion["evidence"].size(), 2u);
    EXPECT_EQ(suggestion["evidence"][0]["emailId"], bill);
    EXPECT_EQ(suggestion["evidence"][0]["instruction"], "这是账单");
    EXPECT_EQ(suggestion["evidence"][0]["email"]["subject"], "三月账单");
    EXPECT_EQ(suggestion["evidence"][1]["emailId"], board);
    EXPECT_TRUE(suggestion["evidence"][1]["email"].is_null()) << "the manager may not see the board's mail";
    // Searches the whole answer, so the hidden subject would be caught in any field, not just in
    // the evidence.
    EXPECT_EQ(list.dump().find("机密账单"), std::string::npos);

    auto [chatted, turn] = call("POST", "/api/email-labels/c_bills/optimize", {{"messages", {{{"role", "user"}, {"content", "生成草稿"}}}}});
    ASSERT_EQ(chatted, 200) << turn.dump();
    EXPECT_FALSE(turn["stale"]);
    EXPECT_TRUE(turn["ready"]);
    EXPECT_EQ(turn["suggestion"]["id"], suggestion["id"]);
    EXPECT_EQ(turn["suggestion"]["revision"], 1);
    // The draft is the seeded example 二月账单 with the visible mail's subject on a line of its own
    // after it.
    EXPECT_EQ(turn["suggestion"]["proposedExamples"], "二月账单\n三月账单");
    EXPECT_EQ(rule_ai.calls().at(0)["input"].dump().find("机密账单"), std::string::npos);

    // The accepted text differs from the draft on purpose: finding 四月账单 in the catalogue later
    // proves that the manager's edit was stored and not the AI's wording.
    auto [accepted, done] = call("POST", "/api/email-labels/rule-suggestions/" + suggestion["id"].get<std::string>(),
                                 {{"action", "accept"}, {"proposedExamples", "三月账单\n四月账单"}});
    ASSERT_EQ(accepted, 200) << done.dump();
    EXPECT_EQ(done["labelKey"], "c_bills");
    EXPECT_EQ(local_job_keys(), R"(["c_bills"])");
    auto [read, catalogue] = call("GET", "/api/email-labels?manage=1");
    ASSERT_EQ(read, 200);
    // Stays null if c_bills is absent from the catalogue, so the comparison below fails instead of
    // passing unnoticed.
    json examples;
    for (const auto& l : catalogue["labels"])
        if (l["key"] == "c_bills") examples = l["examples"];
    EXPECT_EQ(examples, "三月账单\n四月账单");
    auto [after, pending] = call("GET", "/api/email-labels/rule-suggestions");
    ASSERT_EQ(after, 200);
    // Looks only for the accepted id, because other suggestions may still be pending, such as one
    // for c_news, which the first correction touched too.
    for (const auto& s : pending["suggestions"]) EXPECT_NE(s["id"], suggestion["id"]) << "no longer pending";
}

}  // namespace
}  // namespace tidepost::guidance::program_test

// The rule suggestions list against the gateway stand-in: what a correction
// files as evidence, the manager gate, the label and status filters, the
// evidence shown only for one label, suggestions of vanished labels left
// out, and labels and e-mails hidden from the caller kept hidden.
#include "guidance/labels/suggestions.hpp"

#include "labels/corrections.hpp"
#include "screening/label_world.hpp"

#include "core/util.hpp"

namespace tidepost::guidance::label_design {
namespace {

using nlohmann::json;
using testsupport::SignedInWorld;

// Calls the list handler directly, without a running program. Rows come either from real
// corrections or from the seeding helpers, which can also build states that a correction would not
// produce, such as a suggestion for a label that does not exist.
class RuleSuggestions : public screening::LabelWorld {
protected:
    // The query is appended as it stands, so it must bring its own question mark and be
    // percent-encoded already.
    api::http::Result list(const std::string& query = "") {
        return rule_suggestions(SignedInWorld::request("GET", "email-labels/rule-suggestions" + query), world.state);
    }
    // For requests that should succeed: a refusal is thrown with its message and fails the test.
    // Tests that expect a refusal use list() and inspect the error.
    json listed(const std::string& query = "") {
        auto r = list(query);
        if (!r) throw std::runtime_error(r.error().message);
        return answer(r)["suggestions"];
    }
    // A suggestion of `key` with `status`, created at minute `minute`.
    std::string suggestion(const std::string& key, const std::string& status, int minute, json extra = json::object()) {
        const auto id = core::util::new_id();
        // The minute is padded to two digits, so 3 gives 00:03:00 and a higher minute means a
        // newer suggestion. It has to stay within 0 to 59 to form a valid time.
        json r = {{"id", id},       {"organization_id", org},
                  {"team_id", team}, {"label_key", key},
                  {"status", status}, {"revision", 0},
                  {"created_at", fmt::format("2026-03-01T00:{:02}:00Z", minute)}};
        // Merged last, so a test can replace any default, including with values of the wrong type.
        r.update(extra);
        world.gw.seed("email_label_rule_suggestions", {r});
        return id;
    }
    // Neither id is checked against the other tables, which lets a test point evidence at a mail
    // that does not exist. All rows share one created_at, so time does not tell them apart.
    void evidence(const std::string& suggestion_id, const std::string& email_id) {
        world.gw.seed("email_label_rule_suggestion_evidence",
                      {{{"id", core::util::new_id()}, {"organization_id", org}, {"team_id", team},
                        {"suggestion_id", suggestion_id}, {"email_message_id", email_id}, {"effect", "added"},
                        {"source_label_keys", json::array()}, {"target_label_keys", {"bills"}},
                        {"instruction", "这是账单"}, {"created_at", "2026-03-01T01:00:00Z"}}});
    }
    // Keeps the order of the answer, so one comparison checks both which suggestions came back and
    // how they are sorted.
    static std::vector<std::string> ids(const json& list) {
        std::vector<std::string> out;
        for (const auto& s : list) out.push_back(s["id"]);
        return out;
    }
};

TEST_F(RuleSuggestions, ACorrectionFilesEvidenceUnderEachTouchedLabelsOpenSuggestion) {
    label("bills", "账单");
    label("news", "新闻");
    const auto e = core::util::new_id();
    email(e, "三月账单", {{"ai_labels", {"news"}}});
    ASSERT_TRUE(::tidepost::labels::corrections::correct_email_labels(remote(), e, {"news"}, {"bills"}, "这是账单"));
    // Starts from the set the first correction left. Each of the two moves takes one label away
    // and adds the other, so both labels collect two pieces of evidence.
    ASSERT_TRUE(::tidepost::labels::corrections::correct_email_labels(remote(), e, {"bills"}, {"news"}, "还是新闻"));

    const auto bills = listed("?labelKey=bills");
    ASSERT_EQ(bills.size(), 1u);
    // Filing evidence does not raise the revision; it is still 0 after two corrections.
    EXPECT_EQ(bills[0]["revision"], 0);
    EXPECT_EQ(bills[0]["evidenceCount"], 2);
    ASSERT_EQ(bills[0]["evidence"].size(), 2u);
    EXPECT_EQ(bills[0]["evidence"][0]["email"]["subject"], "三月账单");
    // The mail went from news to bills and back, so news is its label at the time of listing.
    EXPECT_EQ(bills[0]["evidence"][0]["email"]["labelKeys"], json({"news"}));
    EXPECT_EQ(bills[0]["evidence"][0]["emailId"], e);
    EXPECT_FALSE(bills[0]["evidenceUpdatedAt"].is_null());
    // both labels got one open suggestion each, evidence shown only for one label
    const auto all = listed();
    ASSERT_EQ(all.size(), 2u);
    // Without a labelKey the count still says 2 while the evidence array is empty, so an empty
    // array here does not mean there is no evidence.
    for (const auto& s : all) {
        EXPECT_EQ(s["evidenceCount"], 2);
        EXPECT_EQ(s["evidence"], json::array());
    }
}

TEST_F(RuleSuggestions, StatusAndLabelFilters) {
    label("bills", "账单");
    const auto pending = suggestion("bills", "pending", 1);
    const auto accepted = suggestion("bills", "accepted", 2);
    const auto rejected = suggestion("bills", "rejected", 3);
    // Status values are matched exactly: ALL, Pending and x all fall back to pending, and only
    // lower-case all lifts the filter. Results come newest first, so minute 3 (rejected) leads and
    // minute 1 (pending) ends the list. A labelKey of two encoded blanks counts as no label
    // filter.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {pending}},
        {"?status=ALL", {pending}},
        {"?status=Pending", {pending}},
        {"?status=x", {pending}},
        {"?status=accepted", {accepted}},
        {"?status=rejected", {rejected}},
        {"?status=all", {rejected, accepted, pending}},
        {"?labelKey=%20%20&status=all", {rejected, accepted, pending}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(ids(listed(query)), expected) << query;
    // Label keys are case-sensitive, and an unknown key is refused with 404 instead of giving an
    // empty list.
    auto upper = list("?labelKey=BILLS");
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().status, 404);
    EXPECT_EQ(upper.error().message, "这个分类不存在或你看不到");
}

TEST_F(RuleSuggestions, VanishedAndHiddenLabelsAndHiddenMailStayOut) {
    label("bills", "账单");
    label("secret", "秘密", {{"visibility", "members"}, {"visible_profile_ids", {"someone-else"}}});
    suggestion("gone", "pending", 1);
    suggestion("secret", "pending", 2);
    // Malformed key lists are tidied on reading: " news " is trimmed, the second news is a
    // duplicate, and the empty string and the number 3 are dropped, leaving one key. A plain
    // string in place of an array gives an empty list.
    const auto s = suggestion("bills", "pending", 3,
                              {{"source_label_keys", {" news ", "news", "", 3}}, {"target_label_keys", "bills"}});
    const auto seen = core::util::new_id(), hidden = core::util::new_id(), other = core::util::new_id();
    // A subject that is not a string has to come out as an empty one, not as an error.
    email(seen, "账单", {{"subject", 7}});
    email(hidden, "机密邮件", {{"ai_labels", {"secret"}}});
    evidence(s, seen);
    evidence(s, hidden);
    evidence(s, other);  // not among the team's e-mails

    EXPECT_EQ(ids(listed("?status=all")), std::vector<std::string>{s});
    // A hidden label and a vanished one give the same status, so the status does not tell the
    // caller that the hidden label exists.
    for (const auto* key : {"secret", "gone"}) {
        auto r = list(std::string("?labelKey=") + key);
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error().status, 404);
    }
    const auto one = listed("?labelKey=bills")[0];
    EXPECT_EQ(one["sourceLabelKeys"], json({"news"}));
    EXPECT_EQ(one["targetLabelKeys"], json::array());
    // The count covers all three rows, including those whose mail is withheld. Such an entry keeps
    // its emailId and only its email becomes null, whether the mail is hidden or not found.
    EXPECT_EQ(one["evidenceCount"], 3);
    EXPECT_EQ(one["evidence"][0]["email"]["subject"], "");
    EXPECT_TRUE(one["evidence"][1]["email"].is_null());
    EXPECT_EQ(one["evidence"][1]["emailId"], hidden);
    EXPECT_TRUE(one["evidence"][2]["email"].is_null());
}

TEST_F(RuleSuggestions, AMemberIsRefused) {
    // Moves the same signed-in account to another team, where it is only a member. The cache is
    // cleared before the new space is saved.
    account::shell::clear_cache(world.state);
    account::shell::save_active_space_id(world.state.db, std::string(testsupport::kTeamB1));
    auto r = list();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().message, "只读成员不能查看分类规则建议");
}

}  // namespace
}  // namespace tidepost::guidance::label_design

// Auto no-action rules: reading, writing and matching their conditions,
// checking a rule body, and the rules API over the server table (the
// sender shortcut with its test for an equal rule and its handling event).
#include "labels/rules/auto_rules.hpp"
#include "labels/rules/conditions.hpp"

#include "labels/writes_fixture.hpp"
#include "support/text.hpp"

namespace tidepost::labels::rules {
namespace {

using nlohmann::json;

TEST(RuleConditions, Reading) {
    auto c = Conditions::from_value({{"senderAddresses", {" A@X.com ", "a@x.com", 5, "", "A@X.com"}},
                                     {"senderDomains", {"@@x.com", "x.com", "@", "b.org"}},
                                     {"labels", "c_a"},
                                     {"subjectKeywords", json::object()}});
    EXPECT_EQ(c.sender_addresses, (std::vector<std::string>{"A@X.com", "a@x.com"}));
    // Leading "@" signs come off after duplicates are removed. So "@@x.com" and "x.com" both
    // survive as "x.com", and "@" stays as an empty entry that can match an address with nothing
    // after its "@".
    EXPECT_EQ(c.sender_domains, (std::vector<std::string>{"x.com", "x.com", "", "b.org"}));
    // A value that is not an array reads as an empty list, not as an error.
    EXPECT_TRUE(c.labels.empty());
    EXPECT_TRUE(c.subject_keywords.empty());
    EXPECT_TRUE(Conditions::from_value("text").empty());

    json many = json::array();
    // 150 keywords are cut to the first 100, so the last one kept is k99.
    for (int i = 0; i < 150; ++i) many.push_back(fmt::format("k{}", i));
    auto capped = Conditions::from_value({{"subjectKeywords", many}});
    ASSERT_EQ(capped.subject_keywords.size(), 100u);
    EXPECT_EQ(capped.subject_keywords.back(), "k99");

    EXPECT_EQ(Conditions::from_value({{"labels", {"c_a"}}}).to_value(),
              json({{"senderAddresses", json::array()}, {"senderDomains", json::array()}, {"labels", {"c_a"}}, {"subjectKeywords", json::array()}}));
}

TEST(RuleConditions, Matching) {
    struct Case {
        json conditions;
        std::string sender, subject;
        std::vector<std::string> labels;
        bool want;
    };
    const Case cases[] = {
        {{{"senderAddresses", {" BOSS@x.com "}}}, "  boss@X.COM ", "", {}, true},
        {{{"senderDomains", {"x.com"}}}, "a@mail.x.com", "", {}, false},  // subdomain
        {{{"senderDomains", {"mail.x.com"}}}, "a@x.com", "", {}, false},  // parent domain
        {{{"senderDomains", {"X.com"}}}, "a@b@x.com", "", {}, true},      // after the last "@"
        {{{"senderDomains", {"localhost"}}}, "localhost", "", {}, true},  // no "@": the whole address
        {{{"senderDomains", {"@"}}}, "someone@", "", {}, true},           // "@" alone reads as empty
        {{{"senderDomains", {"@"}}}, "someone@x", "", {}, false},
        {{{"labels", {"C_A"}}}, "a@x.com", "", {" c_a "}, true},
        {{{"labels", {"c_a"}}}, "a@x.com", "", {}, false},
        {{{"subjectKeywords", {"VOICE"}}}, "", "Your invoices", {}, true},
        {{{"subjectKeywords", {"x"}}}, "", "", {}, false},
        {json::object(), "a@x.com", "anything", {"c_a"}, false},
        {{{"senderAddresses", {"a@x.com"}}, {"subjectKeywords", {"news"}}}, "a@x.com", "Hello", {}, false},
        {{{"senderAddresses", {"a@x.com"}}, {"subjectKeywords", {"news"}}}, "a@x.com", "Newsletter", {}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Conditions::from_value(c.conditions).matches(c.sender, c.subject, c.labels), c.want)
            << c.conditions.dump() << " / " << c.sender << " / " << c.subject;
}

TEST(RuleBodies, Parsing) {
    const json conditions = {{"labels", {"c_a"}}};
    // A partial body returns only the fields it was given; a full one must bring a name and at
    // least one condition.
    auto ok = [&](json body, bool partial) {
        auto r = parse_rule(&body, partial);
        EXPECT_TRUE(r) << body.dump() << ": " << (r ? "" : r.error().message);
        return r ? *r : json();
    };
    auto refused = [&](json body, bool partial, const std::string& message) {
        // A null here stands for a request without a body, which parse_rule takes as a null
        // pointer.
        auto r = parse_rule(body.is_null() ? nullptr : &body, partial);
        ASSERT_FALSE(r) << body.dump();
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().message, message);
    };
    // Unknown fields are dropped, and an absent priority or enabled is left out of the result
    // instead of being filled with a default.
    EXPECT_EQ(ok({{"name", " Spam "}, {"conditions", conditions}, {"extra", 1}}, false),
              json({{"name", "Spam"}, {"conditions", Conditions::from_value(conditions).to_value()}}));
    // The limit counts characters, not bytes: each one here takes three bytes in UTF-8, and 180 of
    // the 200 remain. A long name is cut without an error.
    EXPECT_EQ(ok({{"name", testsupport::repeat("规", 200)}, {"conditions", conditions}}, false)["name"], testsupport::repeat("规", 180));
    EXPECT_EQ(ok({{"priority", " 42 "}}, true), json({{"priority", 42}}));
    EXPECT_EQ(ok({{"priority", -7}}, true), json({{"priority", -7}}));
    EXPECT_EQ(ok({{"priority", "+3"}}, true), json({{"priority", 3}}));
    EXPECT_EQ(parse_rule(nullptr, true), json::object());
    refused(nullptr, false, "规则名称不能为空");
    refused({{"name", "   "}, {"conditions", conditions}}, false, "规则名称不能为空");
    refused({{"name", 5}}, true, "规则名称不能为空");
    refused({{"enabled", "true"}}, true, "启用状态只能是开或关");
    // 4.0 is refused although it is whole, because JSON reads it as a floating-point number. The
    // last value is the largest unsigned 64-bit integer, which does not fit a signed one.
    for (const json& p : {json(4.5), json::parse("4.0"), json("4.5"), json(""), json("-"), json(true), json("99999999999999999999"),
                          json::parse("18446744073709551615")})
        refused({{"priority", p}}, true, "顺序要填整数");
    refused({{"name", "x"}}, false, "至少填一项条件：没有条件的规则会把所有邮件都判成无需处理");
    // Blank entries are dropped while reading, so a list made only of blanks counts as no
    // condition.
    refused({{"conditions", {{"labels", {" ", ""}}}}}, true, "至少填一项条件：没有条件的规则会把所有邮件都判成无需处理");
}

class Rules : public LabelWrites {
protected:
    api::http::Result create(const json& body) { return rules::create(state, request("POST", body), &remote); }
    api::http::Result update(const json& body) { return rules::update(state, request("PATCH", body), &remote); }
    // The id of the rule to delete travels in the query, not in the body.
    api::http::Result remove(std::map<std::string, std::string> q) { return rules::remove(state, request("DELETE", nullptr, q), &remote); }
    // Returns the rows of all teams, so a test can also see that another team's rule was left
    // alone.
    std::vector<json> stored() const { return gw.rows("mail_auto_no_action_rules"); }
};

TEST_F(Rules, ASenderRuleAndItsEqual) {
    // A sender address takes over the whole request: it is trimmed and put in lower case, the name
    // is built from it, and the priority becomes 100 whatever the body says.
    auto first = create({{"senderAddress", "  News@Shop.COM "}, {"name", "ignored"}, {"priority", 1}});
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(stored().size(), 1u);
    const auto rule = stored()[0];
    EXPECT_EQ(rule["name"], "发件人 news@shop.com 的邮件自动无需处理");
    EXPECT_EQ(rule["enabled"], true);
    EXPECT_EQ(rule["priority"], 100);
    EXPECT_EQ(rule["created_by"], "me");
    EXPECT_EQ(rule["conditions"], json({{"senderAddresses", {"news@shop.com"}}, {"senderDomains", json::array()},
                                        {"labels", json::array()}, {"subjectKeywords", json::array()}}));
    EXPECT_EQ(first->as_json()->value, json({{"success", true}, {"id", rule["id"]}, {"existed", false}}));
    EXPECT_TRUE(events("auto_rule_created").empty()) << "no e-mail, no event";

    // The normalised address finds the first rule again, so its id comes back and no second row is
    // written.
    auto again = create({{"senderAddress", "news@shop.com"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->as_json()->value, json({{"success", true}, {"id", rule["id"]}, {"existed", true}}));
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(Rules, OnlyAnEnabledSenderOnlyRuleIsEqual) {
    auto seed = [&](std::string id, bool enabled, json conditions) {
        gw.seed("mail_auto_no_action_rules",
                {{{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"enabled", enabled}, {"conditions", conditions}}});
    };
    seed("r-off", false, {{"senderAddresses", {"a@x.com"}}});
    seed("r-label", true, {{"senderAddresses", {"a@x.com"}}, {"labels", {"c_a"}}});
    seed("r-two", true, {{"senderAddresses", {"b@x.com", " A@X.COM "}}});
    auto r = create({{"senderAddress", "a@x.com"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_json()->value["id"], "r-two");
    EXPECT_EQ(r->as_json()->value["existed"], true);
    auto other = create({{"senderAddress", "c@x.com"}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->as_json()->value["existed"], false);
}

TEST_F(Rules, ASenderRuleFromAnEmail) {
    email(kEmail, json::array(), {{"sender_address", "Boss@X.com"}});
    // A deleted e-mail counts as missing, even though the request names its sender correctly.
    email("deleted", json::array(), {{"sender_address", "d@x.com"}, {"deleted_at", "2024-01-01T00:00:00.000Z"}});
    expect_error(create({{"emailId", "deleted"}, {"senderAddress", "d@x.com"}}), 404, "邮件不存在");
    // An address given as text is used even when empty; it does not fall back to the e-mail's
    // sender.
    expect_error(create({{"emailId", kEmail}, {"senderAddress", ""}}), 400, "发件地址不对");
    for (const char* bad : {"a b@x.com", "@x.com", "a@", "a@b@c", "plain"}) expect_error(create({{"senderAddress", bad}}), 400, "发件地址不对");

    auto r = create({{"emailId", kEmail}, {"senderAddress", 7}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(stored().at(0)["conditions"]["senderAddresses"], json({"boss@x.com"}));
    auto event = events("auto_rule_created");
    ASSERT_EQ(event.size(), 1u);
    EXPECT_EQ(event[0]["email_message_id"], kEmail);
    EXPECT_EQ(event[0]["reason"], "以后 Boss@X.com 发来的邮件都自动无需处理");
    EXPECT_EQ(event[0]["metadata"], json({{"rule_id", stored().at(0)["id"]}, {"title", "建了自动无需处理规则"}}));

    // Without a sender address the e-mail id alone does not make this a sender rule, so the name,
    // conditions and enabled flag of the body are used.
    auto ordinary = create({{"emailId", kEmail}, {"name", "Plain"}, {"conditions", {{"subjectKeywords", {"x"}}}}, {"enabled", false}});
    ASSERT_TRUE(ordinary);
    EXPECT_EQ(events("auto_rule_created").size(), 1u) << "an ordinary rule leaves no event";
    EXPECT_EQ(stored().at(1)["enabled"], false);
}

TEST_F(Rules, ListChangeAndDelete) {
    // r2 and r1 share priority 5 and are seeded newest first, so only created_at can put r1 ahead.
    // r-other would lead with priority 1, but belongs to another team.
    gw.seed("mail_auto_no_action_rules",
            {{{"id", "r2"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"name", "B"}, {"priority", 5}, {"created_at", "2024-01-02"}},
             {{"id", "r1"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"name", "A"}, {"priority", 5}, {"created_at", "2024-01-01"},
              {"conditions", {{"labels", {" c_a "}}}}},
             {{"id", "r-other"}, {"organization_id", kOrg}, {"team_id", "another"}, {"name", "C"}, {"priority", 1}}});
    // The role stays "member" for the rest of the test: canManageTeam is false, yet the change and
    // the deletion further down go through.
    as_role("member");
    auto listed = rules::list(state, &remote);
    ASSERT_TRUE(listed);
    const auto& v = listed->as_json()->value;
    EXPECT_EQ(v["canManageTeam"], false);
    ASSERT_EQ(v["rules"].size(), 2u);
    EXPECT_EQ(v["rules"][0]["id"], "r1");
    EXPECT_EQ(v["rules"][0]["conditions"]["labels"], json({"c_a"}));
    // r2 was stored without conditions and is still listed with all four lists, each empty.
    EXPECT_EQ(v["rules"][1]["conditions"], Conditions().to_value());

    expect_error(update({{"name", "x"}}), 400, "缺少规则 ID");
    expect_error(update({{"id", "r-other"}, {"name", "x"}}), 404, "规则不存在");
    expect_error(update({{"id", "r1"}, {"conditions", {{"labels", {" "}}}}}), 400, "至少填一项条件：没有条件的规则会把所有邮件都判成无需处理");
    // Only the fields sent are changed: the text "7" is stored as a number and the name stays "A".
    ASSERT_TRUE(update({{"id", "r1"}, {"priority", "7"}}));
    auto r1 = gw.select("mail_auto_no_action_rules", {{"id.eq", "r1"}})[0];
    EXPECT_EQ(r1["priority"], 7);
    EXPECT_EQ(r1["name"], "A");
    EXPECT_TRUE(r1.contains("updated_at"));

    expect_error(remove({}), 400, "缺少规则 ID");
    // Deleting another team's rule answers with success but removes nothing, so three rows remain.
    ASSERT_TRUE(remove({{"id", "r-other"}}));
    EXPECT_EQ(stored().size(), 3u);
    ASSERT_TRUE(remove({{"id", " r2 "}}));
    EXPECT_EQ(stored().size(), 2u);
}

}  // namespace
}  // namespace tidepost::labels::rules

// The label classification client against the stand-in's service: what is
// sent, the threshold, the failure texts callers look into, and the request
// id over the catalogue's enabled labels.
#include "screening/zul.hpp"

#include "account/shell.hpp"
#include "core/siphash.hpp"
#include "support/api_state.hpp"
#include "support/gateway_screening.hpp"
#include "support/signed_in.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::screening::zul {
namespace {

using nlohmann::json;
using labels::catalog::Catalog;
using labels::catalog::catalog_from_rows;

// The id is the key with "id-" before it, so a child can name its parent as "id-c_bills". There is
// no "enabled" here, and the tests below count such a row as enabled.
json lrow(std::string key, std::string name, json extra = json::object()) {
    json r = {{"id", "id-" + key}, {"key", key}, {"name", name}};
    r.update(extra);
    return r;
}

// One label for each situation: a plain one, a child, a disabled one and one for listed members.
// The request id test reaches them by index, 0 to 3 in this order, so a new row belongs at the
// end.
Catalog sample() {
    return catalog_from_rows({
        lrow("c_bills", "Bills", {{"sort_order", 1}, {"examples", "发票\n账单"}}),
        lrow("c_kid", "Kid", {{"parent_id", "id-c_bills"}, {"sort_order", 2}}),
        lrow("c_off", "Off", {{"enabled", false}, {"sort_order", 3}}),
        lrow("c_secret", "Secret", {{"sort_order", 4}, {"visibility", "members"}, {"visible_profile_ids", {"p-boss"}}}),
    });
}

// Answers pushed to `service` are used up in order, one for each ask(); a test that pushes several
// must ask in the same order.
class Zul : public ::testing::Test {
protected:
    testsupport::AliceWorld world;
    testsupport::ZulService service{world.gw};
    Catalog catalog = sample();

    // The input's fields are, in order, the request id, sender, subject, body and attachment
    // summary. `viewer` is the profile whose right to see the label is checked.
    std::expected<Classification, std::string> ask(Input input = {"rid", "a@example.com", "Subject", "Body", ""},
                                                   std::string viewer = "p-alice") {
        return classify(world.state, input, catalog, viewer);
    }
};

TEST_F(Zul, SendsTheEmailAsTheClassifierSeesIt) {
    service.push_key(" c_bills ", 0.5);
    // The body limit is 30,000 characters: this text fills it exactly, so the "y" added in the
    // call is cut and the sent body equals `body`. The sender and the summary go out with their
    // blanks.
    const std::string body(30'000, 'x');
    auto got = ask({"desktop:e1:00", "  a@example.com ", "发票", body + "y", " pdf "});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->key, "c_bills") << "0.5 is not below the default threshold; blanks around the key go";
    EXPECT_EQ(got->probability, 0.5);
    const auto sent = service.calls().at(0);
    EXPECT_EQ(sent["request_id"], "desktop:e1:00");
    EXPECT_EQ(sent["instructions"], "");
    EXPECT_EQ(sent["email"], (json{{"sender", "  a@example.com "}, {"subject", "发票"}, {"body", body},
                                   {"attachment_summary", " pdf "}}));
    EXPECT_TRUE(sent["access_token"].is_string());

    // 30,001 characters of three bytes each come out as 30,000, which is 90,000 bytes: the limit
    // counts characters, not bytes, and splits none. A sender or summary of blanks alone is left
    // out altogether.
    service.push_key("c_bills");
    std::string chinese;
    for (int i = 0; i < 30'001; ++i) chinese += "字";
    ASSERT_TRUE(ask({"r", " \t ", "s", chinese, "  "}));
    const auto second = service.calls().at(1)["email"];
    EXPECT_FALSE(second.contains("sender"));
    EXPECT_FALSE(second.contains("attachment_summary"));
    EXPECT_EQ(second["body"].get<std::string>().size(), 30'000u * 3);
}

// The score is the probability if it is a number, otherwise the confidence if that is one; without
// either there is no check. The threshold is min_confidence if that is a number from 0 to 1,
// otherwise 0.50. A score below the threshold fails, an equal one passes: 0.4212 is under 0.50 and
// is shown as 0.42, while 0.01 passes against a threshold of 0.
TEST_F(Zul, ThresholdTable) {
    const struct {
        json probability, confidence, min_confidence;
        std::optional<std::string> failure;
    } cases[] = {
        {0.5, nullptr, nullptr, std::nullopt},
        {0.4212, nullptr, nullptr, "ZUL 概率 0.42 低于阈值 0.50"},
        {0.3, nullptr, 1.5, "ZUL 概率 0.30 低于阈值 0.50"},
        {0.3, nullptr, -0.1, "ZUL 概率 0.30 低于阈值 0.50"},
        {0.3, nullptr, "0.1", "ZUL 概率 0.30 低于阈值 0.50"},  // a text is no threshold
        {0.3, nullptr, 0.2, std::nullopt},
        {0.01, nullptr, 0, std::nullopt},
        {0.9, nullptr, 1, "ZUL 概率 0.90 低于阈值 1.00"},
        {"0.1", nullptr, nullptr, std::nullopt},  // a probability as text does not count: no threshold
        {"0.1", 0.2, nullptr, "ZUL 概率 0.20 低于阈值 0.50"},
        {0.7, 0.1, nullptr, std::nullopt},  // the probability comes first
        {nullptr, 1, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        service.push_key("c_bills", c.probability, c.confidence, c.min_confidence);
        auto got = ask();
        // The three values as JSON, so a failing row can be found in the table.
        const auto where = c.probability.dump() + " / " + c.confidence.dump() + " / " + c.min_confidence.dump();
        if (c.failure) {
            ASSERT_FALSE(got) << where;
            EXPECT_EQ(got.error(), *c.failure) << where;
        } else {
            EXPECT_TRUE(got) << where << ": " << got.error();
        }
    }
}

// The nine answers queued here and the nine texts in `expected` pair up by position; a new case
// needs an entry in both, at the same place.
TEST_F(Zul, FailureTexts) {
    service.push_failure("ZUL_NOT_CONFIGURED");
    // Without a code the text falls back to ZUL_UNAVAILABLE.
    service.push_failure(std::nullopt);
    // The code in the answer is used even when the status is an error.
    service.push_failure("ZUL_BUSY", 503);
    // A key of blanks is empty once trimmed, and counts as no classification, like the answer
    // without "data" after it.
    service.push(testsupport::Answer::json({{"success", true}, {"data", {{"classification", {{"key", "  "}}}}}}));
    service.push(testsupport::Answer::json({{"success", true}}));
    // A disabled label and an unknown key give the same text; a label that p-alice may not see
    // gives its own.
    service.push_key("c_off");
    service.push_key("c_secret");
    service.push_key("nothing");
    // "true" as a text is not the boolean, so the answer counts as a failure without a code.
    service.push(testsupport::Answer::json({{"success", "true"}}));
    const std::string expected[] = {
        "ZUL 没给出结果（ZUL_NOT_CONFIGURED）", "ZUL 没给出结果（ZUL_UNAVAILABLE）", "ZUL 没给出结果（ZUL_BUSY）",
        "ZUL 没有返回分类",                    "ZUL 没有返回分类",                  "ZUL 给的分类不在启用的分类里",
        "ZUL 给的分类本人看不到",              "ZUL 给的分类不在启用的分类里",      "ZUL 没给出结果（ZUL_UNAVAILABLE）",
    };
    for (const auto& text : expected) {
        auto got = ask();
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error(), text);
    }
    service.push_key("c_secret");
    EXPECT_EQ(ask({"r", "", "s", "b", ""}, "p-boss").value().key, "c_secret") << "a member who may see it";
    service.push_key("KID", 0.8);
    EXPECT_EQ(ask().value().key, "c_kid") << "a name in other letter case resolves to its key";
}

TEST_F(Zul, GatewayFailures) {
    // a session the gateway no longer knows: the call itself fails
    world.gw.inject(testsupport::Fault::status(world.gw.workflow_path(kOperation), 401, {{"error", "SESSION_INVALID"}}));
    auto down = ask({"rid-1", "", "s", "b", ""});
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().starts_with("调用失败：")) << down.error();
    // The log line carries the request id, which ties a failed call to its e-mail.
    EXPECT_NE(testsupport::log_text().find("[ZUL] rid-1 调用失败："), std::string::npos);

    // A copy of the state: resetting its gateway leaves the one in `world` in place.
    auto no_gateway = world.state;
    no_gateway.gateway.reset();
    EXPECT_EQ(classify(no_gateway, {"r", "", "s", "b", ""}, catalog, "p-alice").error(), "没配网关");
}

TEST_F(Zul, ServiceRuleWithoutScript) {
    // the stand-in's own answer: a label of the space whose name is in the subject
    const std::string space = "33333333-3333-4333-8333-333333333333";
    // The active space is read from the local database and sent as "space_id".
    account::shell::save_active_space_id(world.state.db, space);
    // The subject holds "Other", but the label belongs to another team, so nothing matches.
    world.gw.seed("email_labels", {lrow("c_other", "Other", {{"team_id", "another team"}})});
    ASSERT_FALSE(ask({"r", "", "Other news", "", ""}));
    EXPECT_EQ(service.calls().at(0)["space_id"], space);
    // "Bills" is found in "BILLS" whatever the letter case. The key must also be in the fixture's
    // catalogue, which has its own c_bills.
    world.gw.seed("email_labels", {lrow("c_bills", "Bills", {{"team_id", space}})});
    auto got = ask({"r", "", "Your BILLS for May", "", ""});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->key, "c_bills");
}

TEST(ZulRequestId, FollowsTheEnabledLabelsOnly) {
    const auto base = sample();
    const auto id = request_id("e1", base);
    EXPECT_TRUE(id.starts_with("desktop:e1:"));
    EXPECT_EQ(id.size(), std::string("desktop:e1:").size() + 16);

    auto recoloured = base;
    // Colour, visibility and sort order are not part of the fingerprint, nor is anything of label
    // 2, which is disabled.
    recoloured[0].color = "violet";
    recoloured[0].visibility = "members";
    recoloured[0].sort_order = 99;
    recoloured[2].name = "disabled labels do not count";
    EXPECT_EQ(request_id("e1", recoloured), id);

    // Each change is made to a fresh copy of `base`, so the checks below do not add up.
    const auto changed = [&](auto change) {
        auto c = base;
        change(c);
        return request_id("e1", c);
    };
    EXPECT_NE(changed([](Catalog& c) { c[0].enabled = false; }), id);
    EXPECT_NE(changed([](Catalog& c) { c[2].enabled = true; }), id);
    EXPECT_NE(changed([](Catalog& c) { c[0].examples += "\n收据"; }), id);
    EXPECT_NE(changed([](Catalog& c) { c[1].parent_key.reset(); }), id);
    EXPECT_NE(changed([](Catalog& c) { c[0].description = "d"; }), id);
    // the order of the catalogue does not matter, the keys sort the labels
    EXPECT_EQ(changed([](Catalog& c) { std::swap(c[0], c[3]); }), id);

    // the stream as fed: key, name, description, examples, parent
    Catalog one = catalog_from_rows({lrow("k", "N", {{"description", "D"}, {"examples", "E"}})});
    // A text ends with the byte FF, and a missing parent is eight zero bytes. The literal is split
    // before D and E because both are hex digits and would otherwise be read as part of the \xFF
    // escape.
    EXPECT_EQ(pool_fingerprint(one), core::siphash::siphash13(std::string("k\xFFN\xFF" "D\xFF" "E\xFF") + std::string(8, '\0')));
    Catalog child = catalog_from_rows({lrow("p", "P"), lrow("k", "N", {{"parent_id", "id-p"}})});
    // k comes before p although it was given second. Its empty description and examples leave just
    // their FF bytes; the parent is an eight-byte 1, low byte first, followed by the parent's key
    // and FF.
    std::string fed = std::string("k\xFFN\xFF\xFF\xFF") + '\x01' + std::string(7, '\0') + "p\xFF" + "p\xFFP\xFF\xFF\xFF" +
                      std::string(8, '\0');
    EXPECT_EQ(pool_fingerprint(child), core::siphash::siphash13(fed));
    EXPECT_EQ(pool_fingerprint({}), core::siphash::siphash13(""));

    // The id is cut at 200 characters: "desktop:" takes 8, leaving 192 of the e-mail id and none
    // of the fingerprint. Two catalogues therefore give such an e-mail the same request id.
    const std::string long_id(200, 'e');
    const auto cut = request_id(long_id, base);
    EXPECT_EQ(cut.size(), 200u);
    EXPECT_EQ(cut, "desktop:" + std::string(192, 'e')) << "an over-long e-mail id cuts the fingerprint off";
}

}  // namespace
}  // namespace tidepost::screening::zul

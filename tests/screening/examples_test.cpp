// Labels decided by exact example lines, settling key lists, and the
// example keys of a pending re-screen.
#include "screening/examples.hpp"

#include "support/gateway_mailboxes.hpp"
#include "support/gateway.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::screening::examples {
namespace {

using nlohmann::json;
using Keys = std::vector<std::string>;
using labels::catalog::Catalog;
using labels::catalog::catalog_from_rows;

json lrow(std::string key, json extra = json::object()) {
    json r = {{"id", "id-" + key}, {"key", key}, {"name", key}};
    r.update(extra);
    return r;
}

// Subject and example lines are compared in normalized form, and the examples may end in CRLF.
// Punctuation is kept: "Weekly Report" finds c_empty and not the "weekly-report" of c_hyphen.
// Lowering and spacing go beyond ASCII, as the Greek subject and the ideographic space U+3000
// show.
TEST(ExactExamples, SubjectsMatchLinesIgnoringCaseAndSpacing) {
    const auto c = catalog_from_rows({
        lrow("c_bills", {{"sort_order", 1}, {"examples", "monthly invoice\r\nyour statement\r\n"}}),
        lrow("c_kid", {{"parent_id", "id-c_bills"}, {"sort_order", 2}, {"examples", "monthly invoice"}}),
        lrow("c_off", {{"enabled", false}, {"sort_order", 3}, {"examples", "hello"}}),
        lrow("c_hyphen", {{"sort_order", 4}, {"examples", "weekly-report"}}),
        lrow("c_empty", {{"sort_order", 5}, {"examples", "\nweekly report"}}),
        lrow("c_greek", {{"sort_order", 6}, {"examples", "οδος"}}),
    });
    const std::pair<std::string, Keys> cases[] = {
        {"  Your \t STATEMENT\u3000", {"c_bills"}},
        {"your statement\r", {"c_bills"}},
        {"Monthly  Invoice", {"c_kid"}},  // parent and child: the child remains
        {"hello", {}},                     // a disabled label
        {"Weekly Report", {"c_empty"}},
        {"   ", {}},                       // a blank subject never matches, even an empty line
        {"", {}},
        {"ΟΔΟΣ", {"c_greek"}},
    };
    for (const auto& [subject, keys] : cases) EXPECT_EQ(exact_example_keys(subject, c), keys) << subject;
    EXPECT_EQ(normalized(" A\n\tb  C "), "a b c");
}

// Three rules apply: a label that may not overlap stands alone, a parent gives way to its child,
// and three keys at most remain.
TEST(ExactExamples, SettlingKeys) {
    const auto c = catalog_from_rows({
        lrow("a", {{"sort_order", 1}}), lrow("b", {{"sort_order", 2}}), lrow("solo", {{"sort_order", 3}, {"allow_overlap", false}}),
        lrow("d", {{"sort_order", 4}}), lrow("p", {{"sort_order", 5}}), lrow("k", {{"parent_id", "id-p"}}),
    });
    EXPECT_EQ(settle_keys({"a", "b", "solo", "d"}, c), Keys{"solo"});
    // The parent of k is not in the list, so k is lost only to the limit of three.
    EXPECT_EQ(settle_keys({"a", "b", "d", "k"}, c), (Keys{"a", "b", "d"}));
    // k removes its parent p, which leaves two keys, below the limit.
    EXPECT_EQ(settle_keys({"p", "a", "k"}, c), (Keys{"a", "k"}));
    EXPECT_EQ(settle_keys({}, c), Keys{});

    // Example matches go through the same limit: four labels share the line "x" and three keys
    // come back. w gives no sort_order and still comes first.
    const auto four = catalog_from_rows({
        lrow("w", {{"examples", "x"}}), lrow("x", {{"examples", "x"}, {"sort_order", 1}}),
        lrow("y", {{"examples", "x"}, {"sort_order", 2}}), lrow("z", {{"examples", "x"}, {"sort_order", 3}}),
    });
    EXPECT_EQ(exact_example_keys("x", four), (Keys{"w", "x", "y"}));
}

// Each test gets a new fixture object and with it an empty gateway, so seeded rows never carry
// over. The remote holds a token issued by that gateway and a database client aimed at its table
// base.
class RescreenKeys : public ::testing::Test {
protected:
    testsupport::Gateway gw;
    account::remote::Remote remote;
    const std::string email = "4c5d6e7f-0000-4000-8000-0123456789ab";
    RescreenKeys() {
        testsupport::serve_mail_tables(gw);
        remote.token = gw.issue_token();
        remote.db = std::make_shared<server::serverdb::ServerDb>(gw.table_base());
    }
    // The id is the current number of events plus one, so events seeded in turn get 1, 2, 3. Only
    // the action and the time decide which one is read.
    void event(std::string created_at, json metadata, std::string action = "ai_rescreen") {
        gw.seed("email_handling_events", {{{"id", gw.rows("email_handling_events").size() + 1},
                                           {"email_message_id", email},
                                           {"action_key", action},
                                           {"created_at", created_at},
                                           {"metadata", std::move(metadata)}}});
    }
    void screened(json at) { gw.seed("email_messages", {{{"id", email}, {"ai_processed_at", std::move(at)}}}); }
    // Changes the first e-mail row in place; rows.at(0) throws if screened() has not added one
    // before.
    void rescreened_at(json at) {
        gw.update("email_messages", [&](std::vector<json>& rows) { rows.at(0)["ai_processed_at"] = at; });
    }
};

// A request is pending while the last processing time is earlier than the newest ai_rescreen
// event. Both times are 10:00:00 at first, one written with Z and one with +00:00, so they have to
// be compared as instants and not as text.
TEST_F(RescreenKeys, ThePendingRequestNamesItsKeys) {
    EXPECT_EQ(rescreen_example_keys(remote, email), std::nullopt) << "no event";
    screened("2026-03-01T10:00:00Z");
    event("2026-03-01T09:00:00Z", {{"exampleKeys", {"old"}}});
    event("2026-03-01T10:00:00+00:00", {{"exampleKeys", {" k1 ", "", "k1", 3, "k2"}}});
    event("2026-03-02T00:00:00Z", {{"exampleKeys", {"other action"}}}, "ai_feedback");
    EXPECT_EQ(rescreen_example_keys(remote, email), std::nullopt) << "the same instant counts as served";
    // One second before the request makes it pending again. Its keys are then trimmed, and the
    // blank, the repeated k1 and the number 3 fall out.
    rescreened_at("2026-03-01T09:59:59Z");
    EXPECT_EQ(rescreen_example_keys(remote, email), (Keys{"k1", "k2"}));
    rescreened_at(nullptr);
    EXPECT_EQ(rescreen_example_keys(remote, email), (Keys{"k1", "k2"}));
    // A time that cannot be read counts like null: the mail is taken as not yet processed, so the
    // request stays pending.
    rescreened_at("not a time");
    EXPECT_EQ(rescreen_example_keys(remote, email), (Keys{"k1", "k2"}));

    // The filter on the action belongs in the query: with a limit of one, the later ai_feedback
    // event would otherwise be the row returned and hide the request.
    const auto asked = gw.log_for(gw.table_path("email_handling_events")).back();
    EXPECT_EQ(asked.param("order"), "created_at.desc");
    EXPECT_EQ(asked.param("action_key.eq"), "ai_rescreen");
    EXPECT_EQ(asked.param("limit"), "1");
}

TEST_F(RescreenKeys, NothingToAnswer) {
    event("2026-03-01T10:00:00Z", {{"exampleKeys", json::array()}});
    screened(nullptr);
    EXPECT_EQ(rescreen_example_keys(remote, email), std::nullopt) << "no keys named";
    // This newer event names a key, so the next empty result comes from the e-mail row being gone.
    event("2026-03-02T10:00:00Z", {{"exampleKeys", {"k"}}});
    gw.update("email_messages", [](std::vector<json>& rows) { rows.clear(); });
    EXPECT_EQ(rescreen_example_keys(remote, email), std::nullopt) << "no e-mail row";
    // With the row back the key is found, which shows that the empty result after the injected 500
    // is due to the failed read. That failure is reported like having no request, not as an error.
    screened(nullptr);
    EXPECT_EQ(rescreen_example_keys(remote, email), Keys{"k"});
    gw.inject(testsupport::Fault::status(gw.table_path("email_messages"), 500, {{"message", "boom"}}));
    EXPECT_EQ(rescreen_example_keys(remote, email), std::nullopt) << "a failed read";
}

}  // namespace
}  // namespace tidepost::screening::examples

// GET /api/inbox/{id} through the router, signed in against the gateway
// stand-in: which reads an e-mail without conversation or work skips, the
// two not-found answers, the related e-mails (conversation and work, each
// once, never alerts, hidden mail or the e-mail itself, capped, newest
// first), and the work that may fail without failing the view.
#include "inbox/detail.hpp"

#include "api/route.hpp"
#include "support/api_state.hpp"
#include "support/gateway_inbox.hpp"
#include "support/mail_space.hpp"
#include "works/links/view.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tidepost::inbox::detail {
namespace {

using nlohmann::json;
// Feed rows, work links, message records and the restricted label share this id, so they belong to
// one team and have to change together.
const std::string kTeam = "33333333-3333-4333-8333-333333333333";

// The subject repeats the id and the arrival time is the same for all rows unless `extra` says
// otherwise, so a test that cares about order must set received_at itself.
json row(const std::string& id, json extra = json::object()) {
    json r = {{"email_id", id}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"is_merged_email", false},
              {"mail_workflow_is_merged", false}, {"conversation_hidden", false}, {"effective_display_state", "todo"},
              {"ai_labels", json::array()}, {"subject", id}, {"sender_name", "Bob"},
              {"received_at", "2024-05-01T08:00:00.000Z"}};
    // A key in `extra` replaces the whole default value and is not merged into it: ai_labels given
    // as ["secret"] takes the place of the empty array.
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

// Two e-mails count as related through work when their links name the same work_id.
json link(const std::string& email, const std::string& work) {
    return {{"email_id", email}, {"work_id", work}, {"team_id", kTeam}};
}

class InboxDetail : public ::testing::Test {
protected:
    testsupport::SignedInWorld world;
    void SetUp() override {
        testsupport::log_text();
        testsupport::sign_in_to(world, testsupport::SpaceSpec{});
        // The label's one permitted profile is "someone", so rows tagged "secret" are withheld
        // from the signed-in user in the tests below.
        world.gw.seed("email_labels", {{{"id", "l1"}, {"key", "secret"}, {"name", "Secret"}, {"organization_id", "org-1"},
                                        {"team_id", kTeam}, {"visibility", "members"}, {"visible_profile_ids", {"someone"}}}});
    }
    // The view hook is set through a free function and outlives the fixture. Removing it keeps it
    // out of the next test, and keeps a lambda that captured a test's local variable from being
    // called after that variable is gone.
    void TearDown() override { works::links::install_view_of(nullptr); }
    // Returns the raw result so that tests can look at the error. The request language is fixed to
    // "en", which the work view test expects to be handed on.
    api::http::Result call(const std::string& id) {
        return api::route(world.state, testsupport::SignedInWorld::request("GET", "inbox/" + id, nullptr, "en"));
    }
    // For calls that should succeed: a failure is recorded with the error's message, and null JSON
    // comes back in place of a body.
    json get(const std::string& id) {
        auto r = call(id);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? r->as_json()->value : json();
    }
    // Keeps the order of the reply, so comparing the result checks the sorting as well as the
    // choice of e-mails.
    std::vector<std::string> related(const json& a) {
        std::vector<std::string> out;
        for (const auto& i : a["relatedEmails"]) out.push_back(i["id"]);
        return out;
    }
    std::vector<testsupport::Logged> reads(std::string_view table) { return world.gw.log_for(world.gw.table_path(table)); }
};

// The feed row names a conversation and a run, yet the view reports no run and sends no feed
// request filtered by conversation_id.
TEST_F(InboxDetail, LoneEmailSkipsConversationAndWorkReads) {
    testsupport::seed_feed(world.gw, {row("e1", {{"conversation_id", "c1"}, {"conversation_run_id", "run-1"}})});
    world.gw.seed("email_messages", {{{"id", "e1"}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"body_preview", "server"}}});
    // The event is one hour later than the default arrival time of 08:00, which puts it ahead of
    // the "received" entry in the newest-first timeline.
    world.gw.seed("email_handling_events",
                  {{{"id", 7}, {"email_message_id", "e1"}, {"event_kind", "state"}, {"from_state", "open"}, {"to_state", "done"},
                    {"actor_type", "ai"}, {"created_at", "2024-05-01T09:00:00Z"}}});
    auto a = get("e1");
    EXPECT_EQ(a["item"]["id"], "e1");
    EXPECT_TRUE(a["item"]["work"].is_null());
    EXPECT_EQ(a["email"]["body_preview"], a["item"]["bodyPreview"]);
    ASSERT_EQ(a["timeline"].size(), 2u);
    EXPECT_EQ(a["timeline"][0]["id"], "event:7");
    // The stored states open and done appear as Chinese labels here even though the request asks
    // for "en".
    EXPECT_EQ(a["timeline"][0]["title"], "待办 → 已完成");
    EXPECT_EQ(a["timeline"][1]["id"], "received");
    // The row gives no receiving mailbox, so the right-hand side falls back to the text for an
    // unknown mailbox.
    EXPECT_EQ(a["timeline"][1]["detail"], "Bob → 未知邮箱");
    // Must be an empty array: null would not compare equal to json::array().
    EXPECT_EQ(a["relatedEmails"], json::array());
    EXPECT_TRUE(a["work"].is_null());
    EXPECT_TRUE(a["run"].is_null());
    EXPECT_TRUE(a["cairnWebOrigin"].is_null());
    EXPECT_EQ(a["finance"], json::array());
    EXPECT_EQ(a["flows"], json::array());
    EXPECT_EQ(a["permissions"], json({{"canAct", true}, {"canManageTeam", true}, {"isOwner", false}}));
    for (const auto& l : reads("inbox_mail_workflow_feed")) EXPECT_FALSE(l.param("conversation_id.eq"));
    ASSERT_EQ(reads("work_emails").size(), 1u);  // the e-mail's own link only
    EXPECT_EQ(reads("work_emails")[0].param("email_id.in"), "e1");
    ASSERT_EQ(reads("email_read_states").size(), 1u);
    EXPECT_EQ(reads("email_read_states")[0].param("email_message_id.in"), "e1");
}

// "gone" has a message record but no feed row, "hidden" has a feed row the user may not see, and
// "bare" has a feed row without a message record. The first two give 404 with different messages;
// the third succeeds with a null email.
TEST_F(InboxDetail, NotInFeedHiddenAndWithoutRecord) {
    world.gw.seed("email_messages", {{{"id", "gone"}, {"organization_id", "org-1"}, {"team_id", kTeam}}});
    testsupport::seed_feed(world.gw, {row("hidden", {{"ai_labels", {"secret"}}}), row("bare")});
    auto gone = call("gone");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().status, 404);
    EXPECT_EQ(gone.error().message, "邮件不存在");
    auto hidden = call("hidden");
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().status, 404);
    EXPECT_EQ(hidden.error().message, "未找到该邮件");
    auto bare = get("bare");
    EXPECT_TRUE(bare["email"].is_null());
    EXPECT_EQ(bare["item"]["id"], "bare");
}

// Of the six rows, e1 is the e-mail itself, s2 is an alert although it is the newest, and s3
// carries the restricted label, so those three drop out. w2 (2 May) comes before s1 (1 May,
// 07:00), and s4 goes last because "yesterday" is not a readable time.
TEST_F(InboxDetail, RelatedFromConversationAndWorkOnceNewestFirst) {
    testsupport::seed_feed(
        world.gw, {row("e1", {{"conversation_id", "c1"}, {"received_at", "2024-05-01T08:00:00Z"}}),
                   row("s1", {{"conversation_id", "c1"}, {"received_at", "2024-05-01T07:00:00Z"}}),
                   row("s2", {{"conversation_id", "c1"}, {"alert_id", "a1"}, {"received_at", "2024-05-03T00:00:00Z"}}),
                   row("s3", {{"conversation_id", "c1"}, {"ai_labels", {"secret"}}}),
                   row("s4", {{"conversation_id", "c1"}, {"received_at", "yesterday"}}),
                   row("w2", {{"received_at", "2024-05-02T00:00:00Z"}})});
    // s1 is reachable both ways, through conversation c1 and through work w, and must still be
    // listed once.
    world.gw.seed("work_emails", {link("e1", "w"), link("s1", "w"), link("w2", "w")});
    auto a = get("e1");
    EXPECT_EQ(related(a), (std::vector<std::string>{"w2", "s1", "s4"}));
    // s1 is seen in the conversation, so the work read asks for w2 only
    const auto work_rows = reads("inbox_mail_workflow_feed");
    // back() on an empty vector is undefined, so the test stops here if the feed was not read.
    ASSERT_FALSE(work_rows.empty());
    EXPECT_EQ(work_rows.back().param("email_id.in"), "w2");
}

// Work w links e1 to 250 others, 50 more than the view lists. They share one arrival time, so the
// test checks the number and not which ones are kept.
TEST_F(InboxDetail, AtMostTwoHundredWorkEmails) {
    std::vector<json> rows{row("e1")};
    std::vector<json> links{link("e1", "w")};
    for (int i = 0; i < 250; ++i) {
        auto id = fmt::format("m{:03}", i);
        rows.push_back(row(id));
        links.push_back(link(id, "w"));
    }
    testsupport::seed_feed(world.gw, rows);
    world.gw.seed("work_emails", links);
    auto a = get("e1");
    EXPECT_EQ(a["relatedEmails"].size(), 200u);
}

// Three stages on the same data: the view hook answers, the hook fails, and the link read fails.
// get() expects success in each, so none of these failures may turn into an error for the whole
// request.
TEST_F(InboxDetail, WorkFailuresLeaveWorkNull) {
    testsupport::seed_feed(world.gw, {row("e1"), row("e2")});
    world.gw.seed("work_emails", {link("e1", "w"), link("e2", "w")});
    std::string asked_lang;
    works::links::install_view_of([&](const core::state::AppState&, const account::remote::Remote&, std::string_view id, std::string_view lang)
                                      -> std::expected<std::optional<json>, api::http::ApiError> {
        // Copied into a string because the string_view may not be valid once the hook returns.
        asked_lang = lang;
        return json{{"id", id}};
    });
    auto ok = get("e1");
    EXPECT_EQ(ok["work"]["id"], "w");
    EXPECT_EQ(asked_lang, "en");
    EXPECT_EQ(related(ok), std::vector<std::string>{"e2"});

    works::links::install_view_of([](const core::state::AppState&, const account::remote::Remote&, std::string_view, std::string_view)
                                      -> std::expected<std::optional<json>, api::http::ApiError> {
        return std::unexpected(api::http::ApiError(502, "down"));
    });
    // The link rows were still read, so e2 stays related although the view of the work itself is
    // missing.
    auto no_view = get("e1");
    EXPECT_TRUE(no_view["work"].is_null());
    EXPECT_EQ(related(no_view), std::vector<std::string>{"e2"});

    // Without link rows there is no work id to view and no way to reach e2, so both parts come
    // back empty.
    world.gw.inject(testsupport::Fault::status(world.gw.table_path("work_emails"), 500, json::object()));
    auto no_links = get("e1");
    EXPECT_TRUE(no_links["work"].is_null());
    EXPECT_EQ(no_links["relatedEmails"], json::array());
}

}  // namespace
}  // namespace tidepost::inbox::detail

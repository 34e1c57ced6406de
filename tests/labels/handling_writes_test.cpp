// The state writes and the conversation's peers against the gateway
// stand-in, with its request log: blocks of 100, what counts as a peer, the
// optimistic write losing to a change in between, and a move that fails
// halfway; plus the time parser and the trash's audit record.
#include "labels/handling/writes.hpp"

#include "labels/handling_fixture.hpp"

#include "core/util.hpp"
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tidepost::labels::handling {
namespace {

using nlohmann::json;

class Peers : public HandlingServer {
protected:
    // The acted e-mail "e0" (in `state`) and `n` open peers in one conversation.
    void conversation(std::size_t n, const std::string& state = "done", json extra = json::object()) {
        json head = in_conversation("c1");
        head.update(extra);
        mail("e0", state, head);
        for (std::size_t i = 0; i < n; ++i) mail("p" + std::to_string(i), "open", in_conversation("c1"));
    }
    // How many ids each PATCH to `email_messages` named.
    std::vector<std::size_t> block_sizes() const {
        std::vector<std::size_t> out;
        for (const auto& w : state_writes()) {
            auto ids = w.param("id.in");
            out.push_back(ids ? std::count(ids->begin(), ids->end(), ',') + 1 : 1);
        }
        return out;
    }
};

TEST_F(Peers, TwoHundredFiftyPeersMoveInBlocksOfAHundred) {
    conversation(250);
    gw.clear_log();
    auto r = act("e0", "done", "", Scope::Matter);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->unchanged);
    EXPECT_EQ(block_sizes(), (std::vector<std::size_t>{100, 100, 50}));  // the e-mail was done already
    for (const auto& w : state_writes()) EXPECT_EQ(w.param("handling_state.in"), "open,triaging,snoozed");
    std::size_t moved = 0;
    for (const auto& row : gw.rows("email_messages")) {
        if (row["id"] == "e0") continue;
        moved += row["handling_state"] == "done" && row["state_reason"] == "整组已完成" && row["done_source"] == "manual" &&
                 row["state_changed_by"] == "me";
    }
    EXPECT_EQ(moved, 250u);
    EXPECT_EQ(gw.rows("email_handling_events").size(), 250u);  // one event per changed peer
}

TEST_F(Peers, AFailureInTheSecondBlockKeepsTheFirst) {
    conversation(150);
    auto first = testsupport::Fault::held(gw.table_path("email_messages"));
    first.method = "PATCH";
    gw.inject(first);
    auto r = std::async(std::launch::async, [&] { return act("e0", "no_action", "", Scope::Matter); });
    ASSERT_TRUE(gw.wait_held(1));  // the e-mail's own write
    // the first block of peers is held as soon as it is sent (the hold is in
    // place before the e-mail's write goes on, so the block cannot slip past it)
    auto block = testsupport::Fault::held(gw.table_path("email_messages"));
    block.method = "PATCH";
    gw.inject(block);
    gw.release();
    // the first block of peers goes through; the second fails
    ASSERT_TRUE(gw.wait_held(1));
    auto fail = testsupport::Fault::status(gw.table_path("email_messages"), 500, {{"message", "boom"}});
    fail.method = "PATCH";
    gw.inject(fail);
    gw.release();
    auto result = r.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, 502);
    std::size_t moved = 0;
    for (const auto& row : gw.rows("email_messages")) moved += row["handling_state"] == "no_action";
    EXPECT_EQ(moved, 101u);  // the e-mail and the first hundred
    EXPECT_EQ(state_of("e0"), "no_action");
}

TEST_F(Peers, WhatDoesNotCountAsAPeer) {
    members_only("c_secret", {"other"});
    // an alert-only conversation: no group, and no catalogue read
    mail("a0", "open", in_conversation("ca"));
    mail("a1", "open", [] { auto j = in_conversation("ca"); j["alert_id"] = "alert-1"; return j; }());
    // a conversation tied to a workflow run
    mail("w0", "open", [] { auto j = in_conversation("cw"); j["conversation_run_id"] = "run-1"; return j; }());
    mail("w1", "open", in_conversation("cw"));
    // a peer only another member may see
    mail("h0", "open", in_conversation("ch"));
    email("h1", {"c_secret"}, [] { auto j = in_conversation("ch"); j["handling_state"] = "open"; return j; }());
    // settled peers and a conversation without a latest time
    mail("s0", "open", in_conversation("cs"));
    mail("s1", "done", in_conversation("cs"));
    mail("n0", "open", {{"conversation_id", "cn"}});
    mail("n1", "open", {{"conversation_id", "cn"}});

    for (const auto* id : {"a0", "w0", "h0", "s0", "n0"}) {
        SCOPED_TRACE(id);
        gw.clear_log();
        auto matter = act(id, "done", "", Scope::Matter);
        ASSERT_TRUE(matter) << matter.error().message;
        EXPECT_EQ(matter->notice, "已标为已完成");
        EXPECT_EQ(state_writes().size(), 1u);
        if (std::string(id) == "a0") {
            EXPECT_EQ(reads_of("email_labels"), 0u);
        }
        ASSERT_TRUE(act(id, "reopen"));
        auto batch = act(id, "done", "", std::nullopt, true);  // nothing needs a scope
        ASSERT_TRUE(batch) << batch.error().message;
    }
    EXPECT_EQ(state_of("a1"), "open");
    EXPECT_EQ(state_of("w1"), "open");
    EXPECT_EQ(state_of("h1"), "open");
    EXPECT_EQ(state_of("n1"), "open");
}

TEST_F(Peers, TheWriteLosesToAChangeSinceTheRead) {
    mail("e1", "open");
    auto hold = testsupport::Fault::held(gw.table_path("email_messages"));
    hold.method = "PATCH";
    gw.inject(hold);
    auto r = std::async(std::launch::async, [&] { return act("e1", "done"); });
    ASSERT_TRUE(gw.wait_held(1));
    gw.update("email_messages", [](std::vector<json>& rows) { rows[0]["handling_state"] = "no_action"; });
    gw.release();
    auto result = r.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, 409);
    EXPECT_EQ(result.error().message, "这封邮件的状态刚刚变过，请刷新后再操作");
    EXPECT_FALSE(result.error().code);
    EXPECT_EQ(state_of("e1"), "no_action");
}

TEST_F(Peers, WhatOneStateWriteCarries) {
    struct Case {
        std::string state;
        std::optional<std::string> source, snooze;
        std::string reason;
        json done_source, snooze_until;
        std::size_t reason_chars;
    };
    const std::vector<Case> cases = {
        {"snoozed", std::nullopt, std::nullopt, "r", nullptr, nullptr, 1},
        {"snoozed", "manual", "2099-01-01T00:00:00.000Z", "r", nullptr, "2099-01-01T00:00:00.000Z", 1},
        {"done", std::nullopt, "2099-01-01T00:00:00.000Z", "r", "manual", nullptr, 1},
        {"done", "work", std::nullopt, "r", "work", nullptr, 1},
        {"open", "work", std::nullopt, testsupport::repeat("理", 2500), nullptr, nullptr, 2000},
        {"triaging", std::nullopt, std::nullopt, "", nullptr, nullptr, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state + std::to_string(n));
        const auto id = "w" + std::to_string(++n);
        mail(id, "no_action", {{"done_source", "old"}, {"snooze_until", "2098-01-01T00:00:00.000Z"}});
        HandlingEmail e;
        e.id = id;
        e.handling_state = "no_action";
        ASSERT_TRUE(set_state(remote, e, c.state, c.reason, c.source, c.snooze));
        const auto after = row(id);
        EXPECT_EQ(after["handling_state"], c.state);
        EXPECT_EQ(after["done_source"], c.done_source);
        EXPECT_EQ(after["snooze_until"], c.snooze_until);
        const auto reason = after["state_reason"].get<std::string>();
        EXPECT_EQ(reason, c.reason.substr(0, reason.size())) << "a cut never splits a character";
        EXPECT_EQ(core::util::char_length(reason), c.reason_chars);
    }
}

TEST(ParseTime, OnlyRfc3339Texts) {
    using namespace std::chrono;
    EXPECT_EQ(parse_time("2024-05-01T10:00:00+08:00"), sys_days(2024y / 5 / 1) + hours(2));
    EXPECT_EQ(parse_time("2024-05-01T02:00:00.250Z"), sys_days(2024y / 5 / 1) + hours(2) + milliseconds(250));
    for (const json& v : {json(1714528800), json(nullptr), json("2024-13-01T00:00:00Z"), json("2024-05-01T02:00:00"),
                          json("2024-05-01"), json::array({"2024-05-01T02:00:00Z"})})
        EXPECT_FALSE(parse_time(v)) << v.dump();
}

TEST_F(Peers, TheTrashsAuditRecord) {
    audit_email(remote, "email.purge", {{"id", "e9"}, {"subject", "Hi"}, {"sender_address", nullptr}, {"extra", 1}});
    audit_email(remote, "email.restore", {{"id", 9}, {"subject", json::array({"x"})}});
    auto rows = gw.rows("audit_logs");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["action"], "email.purge");
    EXPECT_EQ(rows[0]["resource_type"], "email_message");
    EXPECT_EQ(rows[0]["resource_id"], "e9");
    EXPECT_EQ(rows[0]["changes"], (json{{"subject", "Hi"}, {"sender_address", nullptr}}));
    EXPECT_EQ(rows[1]["resource_id"], "");
    EXPECT_EQ(rows[1]["changes"], (json{{"subject", {"x"}}, {"sender_address", nullptr}}));
}

}  // namespace
}  // namespace tidepost::labels::handling

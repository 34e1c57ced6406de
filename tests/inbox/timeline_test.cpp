// The handling timeline: titles and actors of each kind of event, the
// arrival entry's sender fallbacks, and the order with undated entries.
#include "inbox/timeline.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace tidepost::inbox::timeline {
namespace {

using nlohmann::json;
using testing::label;
using testing::team_scope;

// The arrival entry is built from this item and gets the id "received"; the sender and mailbox
// fill its detail.
const json kItem = {{"receivedAt", "2024-05-01T08:00:00Z"}, {"senderName", "Bob"}, {"mailboxEmail", "in@x.test"}};

// Runs one event through timeline() beside the arrival entry. Of the two labels, "secret" is
// restricted to "someone", so a title naming it shows whether hidden names are withheld.
json one(const json& event) {
    auto entries = timeline(kItem, {event}, {label("work"), label("secret", std::nullopt, {"someone"})}, team_scope());
    // Picks the entry by its id, so the result does not depend on how the event sorts against the
    // arrival. With no such entry it returns null, and the comparisons in the tests then fail.
    for (auto& e : entries)
        if (e["id"] != "received") return e;
    return nullptr;
}

// Archiving changes the title only when the target state is no_action. A reset counts only as
// boolean true, so "yes" still reads as a completed node. A present but empty label beats the
// stage key and gives 「」, while an empty action title falls back to the standard text. A label
// edit ignores its title, prints an unknown key such as "odd" as it is, and reads a missing or
// empty side as 无.
TEST(InboxTimeline, TitlesByKind) {
    struct Case {
        json event;
        std::string kind, title;
    };
    const Case cases[] = {
        {{{"event_kind", "state"}, {"from_state", "open"}, {"to_state", "done"}}, "state", "待办 → 已完成"},
        {{{"event_kind", "state"}, {"to_state", "no_action"}, {"metadata", {{"history_archived", true}}}}, "state", "— → 历史归档"},
        {{{"event_kind", "state"}, {"from_state", "no_action"}, {"to_state", "open"}, {"metadata", {{"history_archived", true}}}},
         "state", "无需处理 → 待办"},
        {{{"event_kind", "stage"}, {"metadata", {{"reset", true}}}}, "node", "节点「」回退"},
        {{{"event_kind", "stage"}, {"stage_key", "check"}, {"metadata", {{"reset", "yes"}}}}, "node", "完成「check」"},
        {{{"event_kind", "stage"}, {"stage_key", "check"}, {"metadata", {{"label", ""}}}}, "node", "完成「」"},
        {{{"event_kind", "action"}, {"action_key", "labels_edited"}, {"metadata", {{"from", {"secret", "odd"}}, {"to", json::array()}}}},
         "action", "修改分类：（你看不到的分类）、odd → 无"},
        {{{"event_kind", "action"}, {"action_key", "labels_edited"}, {"metadata", {{"from", {"work"}}, {"title", "x"}}}},
         "action", "修改分类：work → 无"},
        {{{"event_kind", "action"}, {"action_key", "email_replied"}, {"metadata", {{"title", ""}}}}, "action", "回复邮件"},
        {{{"event_kind", "action"}, {"action_key", "email_replied"}, {"metadata", {{"title", "Own title"}}}}, "action", "Own title"},
        {{{"event_kind", "action"}, {"action_key", "something_else"}, {"metadata", "not an object"}}, "action", "系统动作"},
        {{{"event_kind", "action"}, {"action_key", 3}}, "action", "系统动作"},
        {{{"event_kind", "note"}}, "event", "事件"},
        {json::object(), "event", "事件"},
    };
    for (const auto& c : cases) {
        auto e = one(c.event);
        EXPECT_EQ(e["kind"], c.kind) << c.event;
        EXPECT_EQ(e["title"], c.title) << c.event;
    }
}

// The profile id is looked up in the team scope: "p-ann" gives Ann, while "p-bob" and the number 5
// fall back to 成员, the latter even without an actor type.
TEST(InboxTimeline, Actors) {
    struct Case {
        json event;
        std::string actor;
    };
    const Case cases[] = {
        {{{"actor_type", "ai"}}, "AI"},
        {{{"actor_type", "rule"}}, "规则"},
        {{{"actor_type", "system"}}, "系统"},
        {{{"actor_type", "webhook"}, {"actor_external", "CRM"}}, "外部系统（CRM）"},
        {{{"actor_type", "webhook"}}, "外部系统"},
        {{{"actor_type", "user"}, {"actor_profile_id", "p-ann"}}, "Ann"},
        {{{"actor_type", "user"}, {"actor_profile_id", "p-bob"}}, "成员"},
        {{{"actor_profile_id", 5}}, "成员"},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.event)["actor"], c.actor) << c.event;
}

// Entries run from newest to oldest by instant: "late" is 16:00Z on 1 May once its +08:00 offset
// is taken off, then 10:00Z, then the arrival at 09:00Z. "soon" is no date, so that entry goes
// last. An id that is not text is written as JSON after "event:".
TEST(InboxTimeline, ArrivalSenderAndOrder) {
    const std::vector<json> events = {
        {{"id", "late"}, {"created_at", "2024-05-02T00:00:00+08:00"}, {"reason", "why"}},
        {{"id", "bad"}, {"created_at", "soon"}},
        {{"id", json{{"n", 1}}}, {"created_at", "2024-05-01T10:00:00Z"}},
    };
    auto entries = timeline({{"receivedAt", "2024-05-01T09:00:00Z"}, {"senderName", ""}, {"senderAddress", "a@x.test"}},
                            events, {}, team_scope());
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"event:late", "event:{\"n\":1}", "received", "event:bad"}));
    // The empty sender name gives way to the address, and the absent mailbox leaves the right side
    // blank.
    EXPECT_EQ(entries[2]["detail"], "a@x.test → ");
    EXPECT_EQ(entries[2]["actorType"], "system");
    EXPECT_EQ(entries[0]["detail"], "why");

    // Even an item with no fields and no events yields its arrival entry.
    auto bare = timeline(json::object(), {}, {}, team_scope());
    EXPECT_EQ(bare[0]["detail"], " → ");
}

}  // namespace
}  // namespace tidepost::inbox::timeline

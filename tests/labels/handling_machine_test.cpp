// The handling-state machine against the gateway stand-in: one table of
// actions over states, AI judgements, scopes and the batch flag; the undo
// of a member's own "no_action" at the edges of its window and from every
// earlier state; and the works follow.
#include "labels/handling/machine.hpp"

#include "core/util.hpp"
#include "labels/handling_fixture.hpp"

#include <gtest/gtest.h>

namespace tidepost::labels::handling {
namespace {

using nlohmann::json;
using namespace std::chrono;

class Machine : public HandlingServer {};

struct Case {
    // The name is used only for the trace of a failing row; ids are made from a counter.
    std::string name;
    std::string state, action;
    // An empty scope is a case of its own: the action then touches this e-mail alone, yet a batch
    // "done" is refused if the conversation has an open peer.
    std::optional<Scope> scope;
    bool batch;
    // Merged into the seeded row as columns, so an empty object means an e-mail without any AI
    // judgement.
    json ai;            // action_type, importance, state_actor_type
    bool peer;          // an open peer in the same conversation
    std::string reason;
    // expected
    std::string after;   // the e-mail's state afterwards
    // An untouched e-mail does not imply `unchanged`: "done" over the matter on an e-mail that is
    // already done leaves it alone but still moves its peer.
    json written;        // {done_source, state_reason} written on the e-mail, or null when untouched
    std::string notice;  // or the error message
    bool unchanged;
    int status;          // 0 on success
    std::string code;    // the error's code
    // The peer is seeded as open, so the default says it was not touched. Only rows whose action
    // reaches the whole matter override it.
    std::string peer_after = "open";
};

TEST_F(Machine, EveryActionOverTheStates) {
    const json none = json::object();
    // The judgement decides the default reason for "no_action". With `fyi_low`, a triaging e-mail
    // records a confirmed AI suggestion, while an open one records a plain manual mark. With
    // `fyi_high`, a triaging e-mail also records the plain mark, because important mail carries no
    // such suggestion, and in a batch it is refused with "needs_human". The batch refusal does not
    // apply once the e-mail is open.
    const json fyi_low = {{"action_type", "fyi"}, {"importance", "low"}};
    const json fyi_high = {{"action_type", "fyi"}, {"importance", "high"}};
    const json noise_medium = {{"action_type", "noise"}, {"importance", "medium"}};
    // Who set the current state decides the default reason for "reopen": leaving a "no_action" set
    // by the AI is recorded as the AI's misjudgement, leaving a member's own is not.
    const json by_ai = {{"state_actor_type", "ai"}};
    const json by_user = {{"state_actor_type", "user"}};
    // Builds the expected write. `done_source` is "manual" for "done" and null for every other
    // target state.
    auto wrote = [](json done_source, std::string reason) { return json{{"done_source", done_source}, {"state_reason", reason}}; };
    // A repeated action succeeds with `unchanged` set and writes nothing, and this is decided
    // before the batch check: "no_action again" is a batch on important mail and still succeeds.
    // "triage" leaves peers alone even with the matter scope. Action names are matched exactly, so
    // "Done" is refused just like an empty one.
    const std::vector<Case> cases = {
        {"done", "triaging", "done", {}, false, none, false, "", "done", wrote("manual", "人工标为已完成"), "已标为已完成", false, 0, ""},
        {"done again", "done", "done", {}, false, none, false, "", "done", nullptr, "已经是已完成", true, 0, ""},
        {"done with own reason", "open", "done", {}, false, none, false, "看过了", "done", wrote("manual", "看过了"), "已标为已完成", false, 0, ""},
        {"done, this one", "open", "done", Scope::Email, false, none, true, "", "done", wrote("manual", "人工标为已完成（只这一封）"), "这封已标为已完成", false, 0, ""},
        {"done, this one again", "done", "done", Scope::Email, false, none, false, "", "done", nullptr, "已经是已完成", true, 0, ""},
        {"no_action, this one", "open", "no_action", Scope::Email, false, none, false, "", "no_action", wrote(nullptr, "人工标为无需处理（只这一封）"), "这封已标为无需处理", false, 0, ""},
        {"no_action, this one again", "no_action", "no_action", Scope::Email, false, none, false, "", "no_action", nullptr, "已经是无需处理", true, 0, ""},
        {"no_action as the AI suggests", "triaging", "no_action", {}, false, fyi_low, false, "", "no_action", wrote(nullptr, "确认 AI 建议：无需处理"), "已确认无需处理", false, 0, ""},
        {"no_action on an open fyi", "open", "no_action", {}, false, fyi_low, false, "", "no_action", wrote(nullptr, "人工标为无需处理"), "已确认无需处理", false, 0, ""},
        {"no_action on important mail", "triaging", "no_action", {}, false, fyi_high, false, "", "no_action", wrote(nullptr, "人工标为无需处理"), "已确认无需处理", false, 0, ""},
        {"batch no_action on important mail", "triaging", "no_action", {}, true, fyi_high, false, "", "triaging", nullptr, "AI 认为重要，需人工判断", false, 409, "needs_human"},
        {"batch no_action on important open mail", "open", "no_action", {}, true, fyi_high, false, "", "no_action", wrote(nullptr, "人工标为无需处理"), "已确认无需处理", false, 0, ""},
        {"no_action again", "no_action", "no_action", {}, true, fyi_high, false, "", "no_action", nullptr, "已经是无需处理", true, 0, ""},
        {"done over the matter", "open", "done", Scope::Matter, false, none, true, "", "done", wrote("manual", "人工标为已完成"), "已完成，这组往来邮件一起完成了", false, 0, "", "done"},
        {"done over the matter, e-mail done", "done", "done", Scope::Matter, false, none, true, "", "done", nullptr, "已完成，这组往来邮件一起完成了", false, 0, "", "done"},
        {"no_action over the matter", "snoozed", "no_action", Scope::Matter, false, none, true, "", "no_action", wrote(nullptr, "人工标为无需处理"), "已确认无需处理，这组往来邮件一起处理了", false, 0, "", "no_action"},
        {"done without a scope, peers stay", "open", "done", {}, false, none, true, "", "done", wrote("manual", "人工标为已完成"), "已标为已完成", false, 0, ""},
        {"batch done with peers", "open", "done", {}, true, none, true, "", "open", nullptr, "这组往来邮件还有别的没处理完，请在详情里选择整组还是只这一封", false, 409, "conversation_needs_scope"},
        {"reopen open", "open", "reopen", {}, false, none, false, "", "open", nullptr, "已经在待办里", true, 0, ""},
        {"reopen the AI's no_action", "no_action", "reopen", {}, false, by_ai, false, "", "open", wrote(nullptr, "改为需要处理（AI 误判）"), "已改为需要处理，放进待办", false, 0, ""},
        {"reopen a member's no_action", "no_action", "reopen", {}, false, by_user, false, "", "open", wrote(nullptr, "改为需要处理"), "已改为需要处理，放进待办", false, 0, ""},
        {"reopen against the suggestion", "triaging", "reopen", {}, false, noise_medium, false, "", "open", wrote(nullptr, "改为需要处理（没采纳 AI 的无需处理建议）"), "已改为需要处理，放进待办", false, 0, ""},
        {"reopen done", "done", "reopen", {}, false, none, false, "", "open", wrote(nullptr, "改为需要处理"), "已改为需要处理，放进待办", false, 0, ""},
        {"triage triaging", "triaging", "triage", {}, false, none, false, "", "triaging", nullptr, "已经在待判定里", true, 0, ""},
        {"triage done", "done", "triage", {}, false, none, false, "", "triaging", wrote(nullptr, "移回待判定"), "已移回待判定", false, 0, ""},
        {"triage snoozed with peers", "snoozed", "triage", Scope::Matter, true, none, true, "", "triaging", wrote(nullptr, "移回待判定"), "已移回待判定", false, 0, ""},
        {"undo on open", "open", "undo_no_action", {}, false, none, false, "", "open", nullptr, "这封邮件已经不是“无需处理”了，不用撤销", false, 400, ""},
        {"empty action", "open", "", {}, false, none, false, "", "open", nullptr, "不支持的操作", false, 400, ""},
        {"snooze", "open", "snooze", {}, false, none, false, "", "open", nullptr, "不支持的操作", false, 400, ""},
        {"Done", "open", "Done", {}, false, none, false, "", "open", nullptr, "不支持的操作", false, 400, ""},
    };
    int n = 0;
    // All rows share one server, so each gets its own e-mail, peer and conversation id. With
    // shared conversations, an open peer left by one row would change the answer of a later batch
    // row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = "e" + std::to_string(++n), peer = "p" + std::to_string(n);
        json extra = c.ai;
        // Rows that are not snoozed get an explicit null, so the column exists in every seeded
        // e-mail.
        extra["snooze_until"] = c.state == "snoozed" ? json("2099-01-01T00:00:00.000Z") : json();
        if (c.peer) {
            // The shared conversation id is all that ties the two e-mails together. Rows without a
            // peer get no conversation at all.
            extra.update(in_conversation("c" + std::to_string(n)));
            mail(peer, "open", in_conversation("c" + std::to_string(n)));
        }
        mail(id, c.state, extra);

        auto r = act(id, c.action, c.reason, c.scope, c.batch);
        if (c.status) {
            // A failed ASSERT leaves the whole test, so the rows after it are not run; the trace
            // names the row where it stopped.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().status, c.status);
            EXPECT_EQ(r.error().message, c.notice);
            // A refusal without a code compares as "", which is how the table writes it.
            EXPECT_EQ(r.error().code.value_or(""), c.code);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->email_id, id);
            EXPECT_EQ(r->state, c.after);
            EXPECT_EQ(r->notice, c.notice);
            EXPECT_EQ(r->unchanged, c.unchanged);
        }
        const auto after = row(id);
        EXPECT_EQ(after["handling_state"], c.after);
        // No seeded row has a `state_reason`, so finding the key afterwards would mean that the
        // e-mail had been written.
        if (c.written.is_null()) {
            EXPECT_FALSE(after.contains("state_reason"));
        } else {
            EXPECT_EQ(after["done_source"], c.written["done_source"]);
            EXPECT_EQ(after["state_reason"], c.written["state_reason"]);
            // The actor becomes the caller even where the row was seeded with `state_actor_type`
            // "ai". The end of a snooze is cleared as well, so a snoozed e-mail that is moved on
            // keeps no old wake time.
            EXPECT_EQ(after["state_actor_type"], "user");
            EXPECT_EQ(after["state_changed_by"], "me");
            EXPECT_TRUE(after["snooze_until"].is_null());
        }
        // Read back from the table, because the result describes only the e-mail that was acted
        // on.
        if (c.peer) {
            EXPECT_EQ(state_of(peer), c.peer_after);
        }
    }
}

TEST_F(Machine, AMissingEmailWinsOverAnUnknownAction) {
    mail("gone", "open", {{"deleted_at", "2024-01-01T00:00:00.000Z"}});
    email("elsewhere", json::array(), {{"team_id", "other-team"}, {"handling_state", "open"}});
    // "bogus" would be refused with 400, so the 404 proves that the e-mail is looked up first. An
    // unknown id, a deleted e-mail and one from another team all get the same answer.
    for (const auto* id : {"nobody", "gone", "elsewhere"}) {
        auto r = act(id, "bogus");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 404);
        EXPECT_EQ(r.error().message, "邮件不存在");
    }
}

TEST_F(Machine, TheResultAsThePageReadsIt) {
    ActionResult r{"e1", "done", "已标为已完成", false, std::nullopt};
    // `unchanged` and `workChanged` are left out while they are false and unset; `alertId` is
    // there as null.
    EXPECT_EQ(r.to_json(), (json{{"alertId", nullptr}, {"emailId", "e1"}, {"notice", "已标为已完成"}, {"state", "done"}}));
    r.unchanged = true;
    // Set to false, `work_changed` still appears in the JSON, unlike `unchanged`, which needs to
    // be true. The text comparison can rely on the key order because nlohmann::json sorts object
    // keys by default.
    r.work_changed = false;
    EXPECT_EQ(r.to_json().dump(),
              R"({"alertId":null,"emailId":"e1","notice":"已标为已完成","state":"done","unchanged":true,"workChanged":false})");
}

TEST_F(Machine, TheWorkFollowsWithTheCallersOwnReason) {
    struct Seen {
        std::string action, state, reason, scope;
    };
    // Declared before `restore`, so it is destroyed after it: the hook that refers to this vector
    // is already uninstalled when the vector goes.
    std::vector<Seen> seen;
    // `install_follow` returns the hook it replaces. The destructor puts that one back even when
    // an ASSERT leaves the test early, so this hook does not reach later tests.
    struct Restore {
        Follow before;
        ~Restore() { install_follow(before); }
    } restore{install_follow([&](const core::state::AppState&, const account::remote::Remote&, std::string_view,
                                 std::string_view action, std::string_view state, std::string_view reason,
                                 std::optional<Scope> scope) -> std::optional<WorkFollow> {
        // The arguments are views, so they are copied into strings to be compared after the call
        // has ended.
        seen.push_back({std::string(action), std::string(state), std::string(reason),
                        scope ? std::string(scope_name(*scope)) : "none"});
        // Without a follow, the notice gets no suffix and `work_changed` stays unset, as the
        // triage step below checks.
        if (action == "triage") return std::nullopt;
        return WorkFollow{"，工作已完成", true};
    })};
    mail("e1", "open");
    auto done = act("e1", "done");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->notice, "已标为已完成，工作已完成");
    EXPECT_EQ(done->work_changed, true);
    auto again = act("e1", "done", "再来", Scope::Email);  // unchanged, and still followed
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->unchanged);
    EXPECT_EQ(again->notice, "已经是已完成，工作已完成");
    auto triage = act("e1", "triage");
    ASSERT_TRUE(triage);
    EXPECT_EQ(triage->notice, "已移回待判定");
    EXPECT_FALSE(triage->work_changed);
    EXPECT_FALSE(act("e1", "Done"));  // a refusal is not followed

    // One entry for each accepted action, including the unchanged one. This is an ASSERT because
    // the lines below index into the vector.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].reason, "");  // the default reason stays with the e-mail
    EXPECT_EQ(row("e1")["state_reason"], "移回待判定");
    EXPECT_EQ(seen[0].state, "done");
    EXPECT_EQ(seen[0].scope, "none");
    EXPECT_EQ(seen[1].reason, "再来");
    EXPECT_EQ(seen[1].scope, "email");
    EXPECT_EQ(seen[2].action, "triage");
    EXPECT_EQ(seen[2].state, "triaging");
}

TEST(WakeTarget, BackWhereTheSnoozeBegan) {
    // An earlier state of open or triaging is returned whatever the action type, so open with
    // "fyi" stays open. With another earlier state, or none, the type decides: "action_required"
    // and "reply_required" give open, the rest here give triaging.
    EXPECT_EQ(wake_target("open", "fyi"), "open");
    EXPECT_EQ(wake_target("triaging", "action_required"), "triaging");
    EXPECT_EQ(wake_target("done", "action_required"), "open");
    EXPECT_EQ(wake_target(std::nullopt, "reply_required"), "open");
    EXPECT_EQ(wake_target(std::nullopt, "fyi"), "triaging");
    EXPECT_EQ(wake_target(std::nullopt, std::nullopt), "triaging");
}

// ---- undo ----

class Undo : public HandlingServer {
protected:
    // Must stay declared before `clock`, which is initialised from it; members are initialised in
    // the order of their declaration.
    const sys_seconds taken = sys_days(2026y / 3 / 1) + hours(8);
    FixedClock clock{taken};

    // An e-mail the caller put into no_action from `from` at `taken`.
    void undoable(const std::string& id, const std::string& from, json fields = json::object(), int event_id = 10) {
        // The action type matters for the snoozed cases: without a snooze event to go back to,
        // "action_required" sends the e-mail to open.
        mail(id, "no_action", {{"action_type", "action_required"}});
        json e = {{"from_state", from},
                  {"to_state", "no_action"},
                  {"actor_type", "user"},
                  {"actor_profile_id", "me"},
                  {"created_at", core::util::iso_millis(taken)},
                  {"metadata", json::object()}};
        // `update` replaces whole top-level keys, so a test can spoil a single field of an
        // otherwise undoable event, and a `metadata` it passes takes the place of the empty one.
        e.update(fields);
        // The default id 10 leaves room on both sides: tests use 5 for an earlier event and 11 for
        // a later one.
        event(event_id, id, e);
    }
};

TEST_F(Undo, TheWindowIsSixHundredSecondsInclusive) {
    for (int after : {599, 600, 601}) {
        SCOPED_TRACE(after);
        const auto id = "u" + std::to_string(after);
        undoable(id, "open");
        clock.set(taken + seconds(after));
        // The reason and the scope passed here have no effect on what is recorded: the e-mail gets
        // the fixed undo text.
        auto r = act(id, "undo_no_action", "不算数", Scope::Matter);
        if (after <= 600) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->state, "open");
            EXPECT_EQ(r->notice, "已撤销，回到“待办”");
            EXPECT_EQ(row(id)["state_reason"], "撤销刚才的“确认无需处理”");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().status, 400);
            EXPECT_EQ(r.error().message, "已超过 10 分钟，不能撤销了；需要的话请改为“需要处理”");
            EXPECT_EQ(state_of(id), "no_action");
        }
    }
    // Without a readable time the window cannot be applied, so the undo still works five hours
    // later. It goes back to triaging, the event's `from_state`.
    undoable("timeless", "triaging", {{"created_at", nullptr}});
    clock.set(taken + hours(5));
    auto r = act("timeless", "undo_no_action");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, "triaging");
    EXPECT_EQ(r->notice, "已撤销，回到“待判定”");
}

TEST_F(Undo, OnlyTheCallersOwnLatestNoAction) {
    // Each row changes one field of an event that could otherwise be undone, so each condition is
    // tested alone. The row's name doubles as the e-mail's id.
    const std::vector<std::pair<std::string, json>> cases = {
        {"someone else's", {{"actor_profile_id", "other"}}},
        {"the AI's", {{"actor_type", "ai"}}},
        {"not into no_action", {{"to_state", "open"}}},
    };
    for (const auto& [name, fields] : cases) {
        SCOPED_TRACE(name);
        undoable(name, "open", fields);
        auto r = act(name, "undo_no_action");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().message, "只能撤销自己刚刚做的“确认无需处理”");
    }
    // In "no_action" but without any recorded event, so nothing shows that the caller did it; the
    // answer is the same refusal.
    mail("no event", "no_action");
    EXPECT_EQ(act("no event", "undo_no_action").error().message, "只能撤销自己刚刚做的“确认无需处理”");
    // only the latest counts: an own no_action followed by someone else's
    undoable("overtaken", "open");
    // The caller's own event 10 would pass by itself. This later one hides it, although the e-mail
    // was in "no_action" before and after.
    event(11, "overtaken", {{"from_state", "no_action"}, {"to_state", "no_action"}, {"actor_type", "user"}, {"actor_profile_id", "other"}});
    EXPECT_EQ(act("overtaken", "undo_no_action").error().message, "只能撤销自己刚刚做的“确认无需处理”");
}

TEST_F(Undo, FromDoneKeepsTheEarlierDoneSource) {
    // The e-mail is seeded without a `done_source`, so the "work" found after the undo can only
    // come from the metadata of this earlier event into done.
    event(5, "d1", {{"from_state", "open"}, {"to_state", "done"}, {"metadata", {{"done_source", "work"}}}});
    undoable("d1", "done");
    auto r = act("d1", "undo_no_action");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->notice, "已撤销，回到“已完成”");
    EXPECT_EQ(row("d1")["done_source"], "work");

    undoable("d2", "done");  // no event into done: "manual"
    ASSERT_TRUE(act("d2", "undo_no_action"));
    EXPECT_EQ(row("d2")["done_source"], "manual");
}

TEST_F(Undo, FromSnoozedWithTheEndAheadOrPassed) {
    // With `taken` at 08:00, `ahead` is 10:00 and `passed` is 07:00; the clock is set to 08:01
    // below, between the two.
    const auto ahead = core::util::iso_millis(taken + hours(2)), passed = core::util::iso_millis(taken - hours(1));
    const std::string undo_reason = "撤销刚才的“确认无需处理”", woken = undo_reason + "（延后已到期）";
    struct Case {
        std::string name;
        // `undo_meta` becomes the metadata of the "no_action" event, the first place where the end
        // of the snooze is looked for.
        json undo_meta, snooze_event;  // the snooze event's fields, null for none
        std::string state, snooze_until, reason;
    };
    // The snooze event's end is used only when the first one cannot be read: "soon" falls back to
    // 10:00 and the e-mail is snoozed again. An end that is readable but passed is final, so the
    // third row wakes the e-mail even though its snooze event says 10:00. A woken e-mail goes to
    // the state the snooze began from, and the last row, having no snooze event, goes by its
    // action type.
    const std::vector<Case> cases = {
        {"end ahead", {{"previous_snooze_until", ahead}}, {{"from_state", "open"}}, "snoozed", ahead, undo_reason},
        {"end unreadable, the snooze event's", {{"previous_snooze_until", "soon"}},
         {{"from_state", "open"}, {"metadata", {{"snooze_until", ahead}}}}, "snoozed", ahead, undo_reason},
        {"end passed, back to open", {{"previous_snooze_until", passed}}, {{"from_state", "open"}, {"metadata", {{"snooze_until", ahead}}}},
         "open", "", woken},
        {"end passed, back to triaging", {{"previous_snooze_until", passed}}, {{"from_state", "triaging"}}, "triaging", "", woken},
        {"no snooze event: by the action type", json::object(), nullptr, "open", "", woken},
    };
    clock.set(taken + seconds(60));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = "s" + std::to_string(++n);
        // Seeded before the "no_action" event and with a lower id, so it is the earlier of the
        // two.
        if (!c.snooze_event.is_null()) {
            json e = {{"to_state", "snoozed"}};
            e.update(c.snooze_event);
            event(5, id, e);
        }
        undoable(id, "snoozed", {{"metadata", c.undo_meta}});
        auto r = act(id, "undo_no_action");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->state, c.state);
        const auto after = row(id);
        EXPECT_EQ(after["handling_state"], c.state);
        // An empty expected string stands for null: a woken e-mail must not keep an end.
        EXPECT_EQ(after["snooze_until"], c.snooze_until.empty() ? json() : json(c.snooze_until));
        EXPECT_EQ(after["state_reason"], c.reason);
    }
}

TEST_F(Undo, ARealRoundTripThroughTheRecordedEvents) {
    // The events come from the actions themselves and not from `undoable`, so the clock is moved
    // from its fixed start to the present time.
    clock.set(std::chrono::system_clock::now());
    mail("r1", "triaging");
    ASSERT_TRUE(act("r1", "done"));
    auto no = act("r1", "no_action", "", Scope::Email);
    ASSERT_TRUE(no);
    // Each of the two actions recorded one event. The second carries "done" as its `from_state`,
    // which is what the undo goes back to.
    auto events = gw.rows("email_handling_events");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["from_state"], "done");
    EXPECT_EQ(events[1]["actor_profile_id"], "me");
    auto r = act("r1", "undo_no_action");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->state, "done");
    // "no_action" writes a null `done_source`, as the table above shows, so the undo has to put
    // the value back.
    EXPECT_EQ(row("r1")["done_source"], "manual");
}

}  // namespace
}  // namespace tidepost::labels::handling

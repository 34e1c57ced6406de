// Changing a work through the local API (status and owner) and a work
// following an action on its e-mail, against the stand-in: the transition
// table, notes, permissions, the e-mails that follow (chunks, reasons, the
// retry that repairs a failed follow), the reminders kept in step, the
// owner race, and the kit's follow of one e-mail's handling.
#include "works/follow.hpp"
#include "works/reminders.hpp"

#include "api/route.hpp"
#include "core/util.hpp"
#include "support/api_state.hpp"
#include "support/mail_space.hpp"

#include <gtest/gtest.h>

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace tidepost::works {
namespace {

using nlohmann::json;
const std::string kChangesTeam = "33333333-3333-4333-8333-333333333333";
// The work that work(), mails(), change() and assign() use unless told otherwise.
const std::string kWork = "aaaaaaaa-0000-4000-8000-000000000001";
// A well-formed UUID, because assigning refuses owner ids that are not.
const std::string kBo = "b0b0b0b0-0000-4000-8000-000000000001";

std::string outcome(const api::http::Result& r) {
    if (!r) return fmt::format("{} {}", r.error().status, r.error().message);
    const auto& v = r->as_json()->value;
    return v["unchanged"] == true ? "unchanged" : "changed " + v["work"]["status"].get<std::string>();
}

class WorkChanges : public ::testing::Test {
protected:
    testsupport::SignedInWorld world;

    // Signs in to a personal or a team space and seeds the matching team row. The default role is
    // a manager's, so that the owner checks do not get in the way; pass "member" to test those.
    void enter(bool personal, const std::string& role = "team_admin") {
        testsupport::log_text();
        testsupport::SpaceSpec space;
        space.personal = personal;
        space.role = role;
        testsupport::sign_in_to(world, space);
        world.gw.seed("teams", {{{"id", kChangesTeam}, {"organization_id", "org-1"}, {"name", "S"}, {"status", "active"},
                                 {"created_by", "profile-ann"}, {"space_kind", personal ? "personal" : "team"}}});
    }

    // Keeps the calendar day and fixes the time at 08:00 UTC. Even when run just before midnight
    // UTC, future_day(5) is still more than four days away, so reminders for the day before and
    // the day itself lie in the future.
    static std::string future_day(int days) {
        return core::util::iso_millis(std::chrono::system_clock::now() + std::chrono::hours(24 * days)).substr(0, 10) +
               "T08:00:00.000Z";
    }

    // Members of extra replace the defaults or add columns. The e-mail count stays at 1 whatever
    // mails() seeds, so a test that depends on it has to set it.
    void work(json extra = json::object(), const std::string& id = kWork) {
        json w = {{"id", id}, {"organization_id", "org-1"}, {"team_id", kChangesTeam}, {"title", "W"}, {"status", "todo"},
                  {"app_id", nullptr}, {"email_count", 1}, {"owner_profile_id", nullptr}};
        for (auto& [k, v] : extra.items()) w[k] = v;
        world.gw.seed("works", {w});
    }

    // Seeds n e-mails and their links to the work, numbered from "from". A later call in the same
    // test must start past the ids in use: with from at 2, one more e-mail becomes e2 beside e0
    // and e1.
    void mails(int n, const std::string& state = "open", const std::string& work_id = kWork, int from = 0) {
        std::vector<json> m, l;
        for (int i = from; i < from + n; ++i) {
            const auto id = fmt::format("e{}", i);
            m.push_back({{"id", id}, {"organization_id", "org-1"}, {"team_id", kChangesTeam}, {"handling_state", state},
                         {"mailbox_id", "mb-1"}, {"subject", "S"}, {"ai_processed_at", "2026-01-01T00:00:00Z"}});
            l.push_back({{"email_id", id}, {"work_id", work_id}, {"organization_id", "org-1"}, {"team_id", kChangesTeam}});
        }
        world.gw.seed("email_messages", m);
        world.gw.seed("work_emails", l);
    }

    // Goes through the router rather than calling the handler, so that parsing, rights and
    // refusals are tested along with the change.
    api::http::Result send(const std::string& method, const std::string& path, json body) {
        return api::route(world.state, testsupport::SignedInWorld::request(method, path, body));
    }
    api::http::Result change(json body, const std::string& id = kWork) { return send("PATCH", "works/" + id, body); }
    api::http::Result assign(const std::string& owner) { return send("POST", "works/" + kWork + "/owner", {{"ownerId", owner}}); }

    // Returns a copy, or JSON null when no row has this id. A row read before a request does not
    // show what the request changed, so read it again afterwards.
    json row(const std::string& table, const std::string& id) {
        for (const auto& r : world.gw.rows(table))
            if (r.value("id", json()) == id) return r;
        return nullptr;
    }
    std::vector<json> events() { return world.gw.rows("work_events"); }
    // Sends two requests that both read the work before either writes it
    // (the stand-in holds both writes until they are there); their outcomes, sorted.
    std::vector<std::string> at_once(const std::function<api::http::Result()>& one,
                                     const std::function<api::http::Result()>& other) {
        // Both requests have read the old row by the time their writes are held. Without the hold,
        // one could finish before the other reads, and the test would see two requests in turn
        // instead of a race.
        world.gw.inject({.method = "PATCH", .path = world.gw.table_path("works"), .times = 2, .hold = true});
        // Each thread writes only its own slot, and the slots are read after both joins, so no
        // lock is needed.
        std::vector<std::string> answers(2);
        std::thread a([&] { answers[0] = outcome(one()); });
        std::thread b([&] { answers[1] = outcome(other()); });
        // The result is kept and checked only after the joins. Leaving the function here with
        // running threads would end the program, since destroying a joinable std::thread calls
        // std::terminate. The release has to come before the joins, or the held requests could not
        // finish.
        const bool both = world.gw.wait_held(2);
        world.gw.release();
        a.join();
        b.join();
        EXPECT_TRUE(both);
        // Either request may win, so sorting makes the expected pair independent of the timing. A
        // refusal starts with a digit and therefore comes before "changed".
        std::sort(answers.begin(), answers.end());
        return answers;
    }
    // Counts the requests logged for one table with one method. The log covers everything since
    // the last clear_log(), so clear it after seeding and before the step to be counted.
    std::size_t writes(std::string_view table, std::string_view method = "PATCH") {
        std::size_t n = 0;
        for (const auto& l : world.gw.log_for(world.gw.table_path(table))) n += l.method == method;
        return n;
    }
};


// Repeating the action that led to the current state is "unchanged", not an error. Moving from one
// closed state to the other needs a reopen first. confirm_close on an open work needs a suggestion
// that is exactly true; false and null are both refused.
TEST_F(WorkChanges, TransitionTable) {
    enter(false);
    struct Case {
        std::string status;
        std::string action;
        // Takes null, true or false, as the column may.
        json suggest;
        std::string want;
    } cases[] = {
        {"todo", "done", nullptr, "changed done"},
        {"done", "done", nullptr, "unchanged"},
        {"dismissed", "done", nullptr, "409 这项工作已经关闭，要先重新打开"},
        {"todo", "dismiss", nullptr, "changed dismissed"},
        {"done", "dismiss", nullptr, "409 这项工作已经关闭，要先重新打开"},
        {"todo", "confirm_close", true, "changed done"},
        {"todo", "confirm_close", false, "409 这项工作没有建议关闭"},
        {"todo", "confirm_close", nullptr, "409 这项工作没有建议关闭"},
        {"done", "confirm_close", false, "unchanged"},
        {"todo", "reopen", nullptr, "unchanged"},
        {"dismissed", "reopen", nullptr, "changed todo"},
        {"archived", "reopen", nullptr, "changed todo"},
        {"todo", "archive", nullptr, "400 不支持的操作"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The id is the row's place in the table, padded to 12 digits. The checks after the loop
        // name rows 6 and 11 this way, so a case inserted before them shifts those ids.
        const auto id = fmt::format("aaaaaaaa-0000-4000-8000-{:012}", ++n);
        work({{"status", c.status}, {"suggest_close", c.suggest}, {"suggest_close_reason", "客户已付款"}}, id);
        EXPECT_EQ(outcome(change({{"action", c.action}, {"note", "n"}}, id)), c.want) << c.status << " " << c.action;
    }
    // confirm_close writes the AI's reason, never the request's note
    EXPECT_EQ(row("works", "aaaaaaaa-0000-4000-8000-000000000006")["close_note"], "客户已付款");
    // reopen clears the close columns and its event carries no note
    const auto reopened = row("works", "aaaaaaaa-0000-4000-8000-000000000011");
    EXPECT_TRUE(reopened["closed_at"].is_null() && reopened["closed_by"].is_null() && reopened["close_note"].is_null());
    // Row 12, the archived work, wrote the last event, because row 13 is refused. That is why
    // "from" is "archived" and not "dismissed". The note "n" was sent with that request too, but
    // the event keeps null.
    const auto last = events().back();
    EXPECT_EQ(last["kind"], "reopened");
    EXPECT_EQ(last["detail"], (json{{"from", "archived"}, {"to", "todo"}, {"note", nullptr}}));
    EXPECT_EQ(events().size(), 5u);  // one per change, none for the unchanged or refused
}

// A plain member may act only on a work they own. The three works are one's own, one without an
// owner and one of somebody else's, and the last two are refused with different messages.
TEST_F(WorkChanges, NotesAndTheCallersRights) {
    enter(false, "member");
    work({{"owner_profile_id", "profile-ann"}});
    work({{"owner_profile_id", nullptr}}, "aaaaaaaa-0000-4000-8000-000000000002");
    work({{"owner_profile_id", kBo}}, "aaaaaaaa-0000-4000-8000-000000000003");
    EXPECT_EQ(outcome(change({{"action", "done"}, {"note", std::string(501, 'x')}})), "400 备注最多 500 字");
    EXPECT_EQ(outcome(change({{"action", "done"}, {"note", 5}})), "400 备注只能是文字");
    // A malformed id gets the same answer as a work that does not exist.
    EXPECT_EQ(outcome(change({{"action", "done"}}, "not-a-uuid")), "404 工作不存在");
    EXPECT_EQ(outcome(change({{"action", "done"}}, "aaaaaaaa-0000-4000-8000-000000000002")), "403 这项工作还没有人负责，请先认领");
    EXPECT_EQ(outcome(change({{"action", "done"}}, "aaaaaaaa-0000-4000-8000-000000000003")), "403 只有负责人或团队管理者可以处理这项工作");
    // A note of blanks only is stored as null, not as an empty text.
    EXPECT_EQ(outcome(change({{"action", "done"}, {"note", "  "}})), "changed done");
    EXPECT_TRUE(row("works", kWork)["close_note"].is_null());
    // The reopen is needed between the two closes: done on a done work is "unchanged", so the
    // second note could not be checked.
    EXPECT_EQ(outcome(change({{"action", "reopen"}})), "changed todo");
    // The text sent has 502 characters, but the limit of 500 applies after trimming.
    EXPECT_EQ(outcome(change({{"action", "done"}, {"note", " " + std::string(500, 'y') + " "}})), "changed done");
    EXPECT_EQ(row("works", kWork)["close_note"], std::string(500, 'y'));
}

TEST_F(WorkChanges, EmailsFollowInChunksAndReopeningLeavesHandClosedOnes) {
    enter(false);
    work();
    mails(250);
    world.gw.update("email_messages", [](std::vector<json>& all) {
        // e0 is already done, with a reason of its own. The close must not overwrite that reason,
        // since the reopen tells by the reason which e-mails the work had closed. This is why 249
        // of the 250 e-mails change in each direction.
        all[0]["handling_state"] = "done";  // closed by hand before
        all[0]["state_reason"] = "我自己处理了";
    });
    world.gw.clear_log();
    auto closed = change({{"action", "done"}});
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->as_json()->value["emailsChanged"], 249);
    // The chunks are cut from the work's 250 linked e-mails, so there are three writes.
    EXPECT_EQ(writes("email_messages"), 3u);  // 100 + 100 + 50
    EXPECT_EQ(row("email_messages", "e1")["state_reason"], "随工作关闭：已完成");
    EXPECT_EQ(row("email_messages", "e1")["done_source"], "manual");

    world.gw.clear_log();
    auto reopened = change({{"action", "reopen"}});
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->as_json()->value["emailsChanged"], 249);
    // Three chunks with two passes each make six writes. A pass reopens only the e-mails that
    // carry a reason set by a work's close, which leaves e0 done.
    EXPECT_EQ(writes("email_messages"), 6u);  // two reason passes per chunk
    EXPECT_EQ(row("email_messages", "e0")["handling_state"], "done");
    EXPECT_EQ(row("email_messages", "e1")["handling_state"], "open");
}

TEST_F(WorkChanges, AFailedFollowIsRepairedByTheRetry) {
    enter(false);
    work();
    mails(2);
    // Fails just the first write to the e-mails; later ones go through, so the retry can succeed.
    world.gw.inject({.method = "PATCH", .path = world.gw.table_path("email_messages"), .times = 1,
                     .answer = testsupport::Answer::json({{"message", "down"}}, 500)});
    // The work is written before its e-mails, and the failure does not roll it back: the request
    // fails while the work is already done.
    EXPECT_FALSE(change({{"action", "done"}}));
    EXPECT_EQ(row("works", kWork)["status"], "done");
    EXPECT_EQ(row("email_messages", "e0")["handling_state"], "open");
    auto retry = change({{"action", "done"}});
    ASSERT_TRUE(retry);
    // The work itself needs no change on the retry, yet its e-mails are still brought into line.
    // "unchanged" speaks of the work only, and emailsChanged counts the repair.
    EXPECT_EQ(retry->as_json()->value["unchanged"], true);
    EXPECT_EQ(retry->as_json()->value["emailsChanged"], 2);
    EXPECT_EQ(row("email_messages", "e0")["handling_state"], "done");
}

// A close whose e-mails followed, asked for again from a stale page, moves
// no e-mail: not one a person reopened by hand since, nor one that joined
// the work after the close. The server's clock may run apart from this
// machine's either way; the close is timed by the server's clock, as the
// e-mails' state events are.
TEST_F(WorkChanges, ARepeatedCloseLeavesAnEmailReopenedByHandOpen) {
    enter(false);
    // With the server ten minutes behind or ahead, mixing the two clocks would misplace e-mail
    // events around the close: some would seem older than it, others newer.
    for (const auto server_clock : {std::chrono::minutes(0), std::chrono::minutes(-10), std::chrono::minutes(10)}) {
        SCOPED_TRACE(fmt::format("server clock {} min from the desktop's", server_clock.count()));
        world.gw.set_clock_offset(server_clock);
        // The rounds reuse the same work, e-mail and event ids, so the tables are emptied first.
        // Events left from an earlier round would otherwise count as changes around this round's
        // close.
        world.gw.update("works", [](std::vector<json>& all) { all.clear(); });
        world.gw.update("email_messages", [](std::vector<json>& all) { all.clear(); });
        world.gw.update("work_emails", [](std::vector<json>& all) { all.clear(); });
        world.gw.update("work_events", [](std::vector<json>& all) { all.clear(); });
        world.gw.update("email_handling_events", [](std::vector<json>& all) { all.clear(); });
        work();
        mails(2);
        ASSERT_EQ(outcome(change({{"action", "done"}})), "changed done");
        // a person reopens e0 by hand, as the server records it; a new
        // e-mail joins the work; a stale page then sends "done" again
        world.gw.update("email_messages", [](std::vector<json>& all) {
            all[0]["handling_state"] = "open";
            all[0]["state_reason"] = "还要再跟进";
        });
        world.gw.seed("email_handling_events", {{{"id", 900}, {"organization_id", "org-1"}, {"team_id", kChangesTeam},
                                                 {"email_message_id", "e0"}, {"event_kind", "state"},
                                                 {"from_state", "done"}, {"to_state", "open"}, {"reason", "还要再跟进"},
                                                 {"created_at", world.gw.now_iso()}}});
        // e2 is open just like an e-mail that a failed follow left behind, but it was linked only
        // after the close, and so it must stay open.
        mails(1, "open", kWork, 2);
        auto again = change({{"action", "done"}});
        ASSERT_TRUE(again);
        EXPECT_EQ(again->as_json()->value["unchanged"], true);
        // The same request repaired two e-mails after a failed follow; here the follow had
        // succeeded, so nothing is left to move.
        EXPECT_EQ(again->as_json()->value["emailsChanged"], 0);
        EXPECT_EQ(row("email_messages", "e0")["handling_state"], "open");
        EXPECT_EQ(row("email_messages", "e2")["handling_state"], "open");
    }
}

// A follow that failed part way: e0 is reopened by hand after the close,
// e1 never followed; the retry moves e1 only.
TEST_F(WorkChanges, TheRepairLeavesAloneWhatChangedAfterTheClose) {
    enter(false);
    work();
    mails(2);
    // The only write to the e-mails fails, so both e0 and e1 are still open when the request
    // returns its error.
    world.gw.inject({.method = "PATCH", .path = world.gw.table_path("email_messages"), .times = 1,
                     .answer = testsupport::Answer::json({{"message", "down"}}, 500)});
    EXPECT_FALSE(change({{"action", "dismiss"}}));
    // as the server records a person's change of an e-mail's state
    world.gw.update("email_messages", [](std::vector<json>& all) {
        all[0]["handling_state"] = "snoozed";
        all[0]["state_reason"] = "下周再看";
    });
    // This event is what sets e0 apart from e1: its state changed after the close, so the retry
    // leaves it snoozed. Without it, only the row's present state would tell them apart.
    world.gw.seed("email_handling_events", {{{"id", 900}, {"organization_id", "org-1"}, {"team_id", kChangesTeam},
                                             {"email_message_id", "e0"}, {"event_kind", "state"},
                                             {"from_state", "open"}, {"to_state", "snoozed"}, {"reason", "下周再看"},
                                             {"created_at", core::util::now_iso()}}});
    auto retry = change({{"action", "dismiss"}});
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->as_json()->value["emailsChanged"], 1);
    EXPECT_EQ(row("email_messages", "e0")["handling_state"], "snoozed");
    // Dismissing a work sets its e-mails to no_action, whereas done sets them to done.
    EXPECT_EQ(row("email_messages", "e1")["handling_state"], "no_action");
}

// Two closes of one open work at once: the update filtered by the status
// read lets one through; the other finds the status changed.
TEST_F(WorkChanges, TwoClosesAtOnceOneWins) {
    enter(false);
    work();
    const auto answers = at_once([&] { return change({{"action", "done"}}); }, [&] { return change({{"action", "done"}}); });
    EXPECT_EQ(answers, (std::vector<std::string>{"409 这项工作刚刚被改过，请刷新后再试", "changed done"}));
    // The loser stops before it writes an event, so the history shows a single close.
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(WorkChanges, ClosingCancelsRemindersAndReopeningBringsThemBack) {
    enter(false);
    work({{"owner_profile_id", kBo}, {"due_at", future_day(5)}});
    ReminderDays days;
    auto remote = account::remote::connect(world.state);
    ASSERT_TRUE(remote);
    // The work was seeded straight into the table, so nothing has planned its reminders yet; this
    // first sync creates them.
    ASSERT_TRUE(sync_reminders(world.state, *remote, row("works", kWork), core::util::now_millis(), days));
    ASSERT_EQ(world.gw.rows("work_reminders").size(), 2u);
    // Reminders go to the work's owner, not to the manager who is signed in.
    for (const auto& r : world.gw.rows("work_reminders")) EXPECT_EQ(r["recipient_profile_id"], kBo);

    world.gw.clear_log();
    // Running the sync again with the same due time must add no rows: the plans have the same
    // dedupe keys as the existing rows.
    ASSERT_TRUE(sync_reminders(world.state, *remote, row("works", kWork), core::util::now_millis(), days));
    EXPECT_EQ(writes("work_reminders"), 1u);  // only the re-address
    EXPECT_EQ(writes("work_reminders", "POST"), 0u);

    ASSERT_TRUE(change({{"action", "done"}}));
    for (const auto& r : world.gw.rows("work_reminders")) {
        EXPECT_EQ(r["status"], "cancelled");
        EXPECT_EQ(r["last_error"], "工作已关闭或没有截止时间");
    }
    ASSERT_TRUE(change({{"action", "reopen"}}));
    // The due time has not changed, so the new plans match the cancelled rows by key, and those
    // rows become pending again.
    for (const auto& r : world.gw.rows("work_reminders")) EXPECT_EQ(r["status"], "pending");
}

TEST_F(WorkChanges, CancelReasonsAndTheNudgeIsLeftAlone) {
    enter(false);
    work({{"due_at", future_day(5)}});  // no owner
    // r1 is a planned reminder whose key no plan for this work produces. r2 is an assignment
    // nudge, marked by nudge_no 0. The sync must cancel the first and leave the second alone,
    // although neither matches a plan.
    world.gw.seed("work_reminders", {{{"id", "r1"}, {"work_id", kWork}, {"organization_id", "org-1"}, {"team_id", kChangesTeam},
                                      {"dedupe_key", "work:x:2026-01-01:0"}, {"status", "pending"}, {"remind_at", "2999-01-01T00:00:00Z"}},
                                     {{"id", "r2"}, {"work_id", kWork}, {"organization_id", "org-1"}, {"team_id", kChangesTeam},
                                      {"dedupe_key", "work-assign:x"}, {"status", "pending"}, {"nudge_no", 0},
                                      {"remind_at", "2999-01-01T00:00:00Z"}}});
    auto remote = account::remote::connect(world.state);
    ReminderDays days;
    ASSERT_TRUE(sync_reminders(world.state, *remote, row("works", kWork), core::util::now_millis(), days));
    // Without an owner there is nobody to remind, and the reason says so even though the work is
    // open and has a due time.
    EXPECT_EQ(row("work_reminders", "r1")["last_error"], "未指派，没有收件人");
    EXPECT_EQ(row("work_reminders", "r2")["status"], "pending");

    // Puts r1 back to pending, because a row that is already cancelled would not be cancelled
    // again with the new reason.
    world.gw.update("work_reminders", [](std::vector<json>& all) { all[0]["status"] = "pending"; });
    // A changed copy is passed while the table keeps the old row: the sync plans from the owner
    // and due time of the work it is given.
    json owned = row("works", kWork);
    owned["owner_profile_id"] = kBo;
    owned["due_at"] = future_day(6);
    ASSERT_TRUE(sync_reminders(world.state, *remote, owned, core::util::now_millis(), days));
    // Now the work has plans, but r1 matches none of them, so the reason is the changed due date
    // and no longer the missing owner.
    EXPECT_EQ(row("work_reminders", "r1")["last_error"], "截止日已变");
}

TEST_F(WorkChanges, AMemberClaimsForThemselfOnly) {
    // Owner ids must be UUIDs, and enter() signs in as "profile-ann", which is not one. This test
    // therefore needs an account of its own to claim a work for the caller. The letters in the id
    // let the check below cover case.
    const std::string dee = "d0d0d0d0-0000-4000-8000-00000000000a";
    testsupport::log_text();
    world.accounts.add(json{{"email", "dee@example.com"}, {"profileId", dee}, {"name", "Dee"}, {"code", "123456"},
                            {"teams", {{{"id", kChangesTeam}, {"organizationId", "org-1"}, {"name", "S"},
                                        {"chainRole", "member"}, {"tenantRole", "member"}}}}});
    world.signed_in_as("dee@example.com");
    world.gw.seed("team_members", {{{"team_id", kChangesTeam}, {"profile_id", dee}, {"status", "active"}}});
    work();
    // Naming somebody else is refused for a member even while the work has no owner.
    EXPECT_EQ(outcome(assign(kBo)), "403 只有团队管理者可以把工作指派给别人");
    EXPECT_EQ(outcome(assign("  ")), "400 请选择负责人");
    EXPECT_EQ(outcome(assign("bo")), "400 负责人不对");
    // The id is sent in upper case and still recognised as the caller's own; the row then holds
    // the lower-case form.
    EXPECT_EQ(outcome(assign("D0D0D0D0-0000-4000-8000-00000000000A")), "changed todo");
    EXPECT_EQ(row("works", kWork)["owner_profile_id"], dee);
    EXPECT_TRUE(world.gw.rows("work_reminders").empty());  // no nudge for oneself, no due date
    // For a member, a work that has an owner is already claimed, even when that owner is the
    // caller. A manager naming the present owner gets "unchanged" instead.
    EXPECT_EQ(outcome(assign(dee)), "409 这项工作已经有人认领了，请刷新后再看");
}

TEST_F(WorkChanges, ManagerAssignsAndNudgesOthersOnly) {
    enter(false);
    world.gw.seed("team_members", {{{"team_id", kChangesTeam}, {"profile_id", kBo}, {"status", "active"}}});
    work({{"due_at", future_day(5)}});
    // The spaces and upper-case letters must be removed before the id is compared or stored, or it
    // would not match Bo's membership row.
    auto r = assign(" B0B0B0B0-0000-4000-8000-000000000001 ");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(row("works", kWork)["owner_profile_id"], kBo);
    const auto e = events().back();
    EXPECT_EQ(e["kind"], "assigned");
    EXPECT_EQ(e["detail"], (json{{"from", nullptr}, {"to", kBo}, {"by", "profile-ann"}}));
    std::size_t nudges = 0, planned = 0;
    // Only the nudge has nudge_no 0. The planned reminders, one for the day before and one for the
    // day itself, fall into the other count.
    for (const auto& rem : world.gw.rows("work_reminders")) (rem["nudge_no"] == 0 ? nudges : planned)++;
    EXPECT_EQ(nudges, 1u);
    EXPECT_EQ(planned, 2u);

    world.gw.clear_log();
    EXPECT_EQ(outcome(assign(kBo)), "unchanged");
    // Naming the present owner again ends before the membership is looked up, so no request for it
    // appears in the log.
    EXPECT_TRUE(world.gw.log_for(world.gw.table_path("team_members")).empty());
    EXPECT_EQ(outcome(assign("c0c0c0c0-0000-4000-8000-000000000002")), "400 只能指派给团队里的在职成员");
    EXPECT_EQ(outcome(change({{"action", "done"}})), "changed done");
    // Bo still owns the work, yet the answer is a refusal and not "unchanged": the closed state is
    // checked before the owner is compared.
    EXPECT_EQ(outcome(assign(kBo)), "409 这项工作已经关闭，要先重新打开");
}

// Both requests read the work while it had no owner. The first write sets one, so the second no
// longer finds the owner it read and is refused instead of replacing the winner.
TEST_F(WorkChanges, TwoClaimsAtOnceOneWins) {
    const std::string cy = "c0c0c0c0-0000-4000-8000-000000000002";
    enter(false);
    world.gw.seed("team_members", {{{"team_id", kChangesTeam}, {"profile_id", kBo}, {"status", "active"}},
                                   {{"team_id", kChangesTeam}, {"profile_id", cy}, {"status", "active"}}});
    work();
    const auto answers = at_once([&] { return assign(kBo); }, [&] { return assign(cy); });
    EXPECT_EQ(answers, (std::vector<std::string>{"409 已经被别人认领了", "changed todo"}));
}

// ---- a work following its e-mail ----

TEST_F(WorkChanges, FollowAsksTheKitOnlyInThePersonalSpaceForFourActions) {
    enter(false);
    int calls = 0;
    // Stands in for the kit and counts how often it is asked. Its null answer means that no work
    // followed.
    FollowKit kit = [&](const core::state::AppState&, const account::remote::Remote&, const json&) -> std::expected<json, std::string> {
        ++calls;
        return json(nullptr);
    };
    auto remote = account::remote::connect(world.state);
    EXPECT_FALSE(follow_email_action_with(kit, world.state, *remote, "e0", "done", "done", "", std::nullopt));
    // Only the scope on this connection changes, not the signed-in space, so the difference
    // between the calls comes from this flag.
    remote->scope.personal = true;
    EXPECT_FALSE(follow_email_action_with(kit, world.state, *remote, "e0", "triage", "triaging", "", std::nullopt));
    EXPECT_EQ(calls, 0);
    // The kit is now asked, and its null answer gives the caller no result, the same as when it is
    // not asked.
    EXPECT_FALSE(follow_email_action_with(kit, world.state, *remote, "e0", "done", "done", "", std::nullopt));
    EXPECT_EQ(calls, 1);
}

TEST_F(WorkChanges, FollowFailuresAndQueuedClaims) {
    enter(true);
    auto remote = account::remote::connect(world.state);
    // A kit that fails outright. The caller still gets a result, with a fixed notice and changed
    // set to false, and the reason goes to the log together with the e-mail's id.
    FollowKit broken = [](const core::state::AppState&, const account::remote::Remote&, const json&) -> std::expected<json, std::string> {
        return std::unexpected("脚本炸了");
    };
    auto failed = follow_email_action_with(broken, world.state, *remote, "e0", "done", "done", "", std::nullopt);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->notice, kFollowFailed);
    EXPECT_FALSE(failed->changed);
    EXPECT_NE(testsupport::log_text().find("[WORKS] 邮件改了状态，跟着改工作没跑起来 e0：脚本炸了"), std::string::npos);

    (void)world.state.process_wake->wait_for(std::chrono::milliseconds(0));
    // The kit answers that it has queued a claim: there is no work id yet and nothing has changed.
    // The notice is passed on as it is, and the background process must be woken to carry out the
    // claim.
    FollowKit queued = [](const core::state::AppState&, const account::remote::Remote&, const json&) -> std::expected<json, std::string> {
        return json{{"step", "claim"}, {"workId", nullptr}, {"changed", false}, {"notice", "，稍后会出现在工作台"}};
    };
    auto later = follow_email_action_with(queued, world.state, *remote, "e0", "reopen", "open", "", std::nullopt);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->notice, "，稍后会出现在工作台");
    // The wait just before this kit emptied the signal, so a wake found here comes from the queued
    // claim. The next wait finds nothing, since the first one used the signal up.
    EXPECT_TRUE(world.state.process_wake->wait_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(world.state.process_wake->wait_for(std::chrono::milliseconds(0)));
}

TEST_F(WorkChanges, TheKitClosesTheWorkOfTheOnlyEmailOrTheWholeMatter) {
    enter(true);
    work({{"email_count", 3}});
    mails(3, "done");
    auto remote = account::remote::connect(world.state);
    using labels::handling::Scope;
    EXPECT_FALSE(follow_email_action(world.state, *remote, "e0", "done", "done", "", Scope::Email));
    EXPECT_EQ(row("works", kWork)["status"], "todo");
    auto matter = follow_email_action(world.state, *remote, "e0", "done", "done", " 付了 ", Scope::Matter);
    ASSERT_TRUE(matter);
    EXPECT_EQ(matter->notice, "，所属工作一起完成了");
    EXPECT_TRUE(matter->changed);
    EXPECT_EQ(row("works", kWork)["status"], "done");
    // The note given with the e-mail action becomes the work's close note, trimmed.
    EXPECT_EQ(row("works", kWork)["close_note"], "付了");
    // an e-mail that comes back reopens its work
    auto back = follow_email_action(world.state, *remote, "e1", "reopen", "open", "", Scope::Email);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->notice, "，所属工作重新打开了");
    EXPECT_EQ(row("works", kWork)["status"], "todo");
}

TEST_F(WorkChanges, TheKitClaimsAnEmailThatComesBackWithoutAWork) {
    enter(true);
    // Seeded directly instead of with mails(), which would also link the e-mail to a work. Without
    // a link, the reopen has no work to bring back and creates one.
    world.gw.seed("email_messages", {{{"id", "e9"}, {"organization_id", "org-1"}, {"team_id", kChangesTeam}, {"handling_state", "open"},
                                      {"subject", "Quote"}, {"ai_processed_at", "2026-01-01T00:00:00Z"}}});
    auto remote = account::remote::connect(world.state);
    auto claimed = follow_email_action(world.state, *remote, "e9", "reopen", "open", "", std::nullopt);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->notice, "，已记成工作");
    EXPECT_TRUE(claimed->changed);
    // Exactly one work is created, and it takes its title from the e-mail's subject.
    ASSERT_EQ(world.gw.rows("works").size(), 1u);
    EXPECT_EQ(world.gw.rows("works")[0]["title"], "Quote");
}

}  // namespace
}  // namespace tidepost::works

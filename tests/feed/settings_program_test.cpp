// Personal settings end to end: the headless program syncs a real Dovecot
// mailbox and claims a mail into a work with a due date; changing the
// reminder hour through the local API moves that work's reminders on the
// stand-in (after the answer), and the server's delivery (on a clock the test sets) puts the
// reminder of an owned work in the bell at the new hour; switching "bills"
// on queues one rule job per team, which the program's job worker takes.
#include "support/program_world.hpp"

#include "core/db.hpp"
#include "core/util.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tidepost::feed::settings_program_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

constexpr const char* kOrg = "org-s";
constexpr const char* kPersonal = "5e5e5e5e-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "5e5e5e5e-0000-4000-8000-0000000000aa";
constexpr const char* kTeam = "5e5e5e5e-0000-4000-8000-000000000002";

class SettingsProgram : public ts::ProgramWorld {
protected:
    SettingsProgram() : ProgramWorld("settings-program") {}

    // Syncs and screens a mail that calls for doing; the id of the work it becomes.
    std::string claimed_work(const ts::HeadlessProgram& program) {
        std::string work_id;
        EXPECT_TRUE(wait_for([&] {
            auto [code, body] = call(program, "GET", "/api/works?status=todo");
            if (code != 200 || body["items"].size() != 1) return false;
            work_id = body["items"][0]["id"].get<std::string>();
            return true;
        }, 120s)) << screened() << " screened";
        return work_id;
    }
    std::vector<json> reminders(const std::string& work_id) {
        return gw.select("work_reminders", {{"work_id.eq", work_id}, {"status.eq", "pending"}});
    }
    // The hour (UTC) every pending reminder of the work is set to, once they all agree.
    std::string reminder_time(const std::string& work_id) {
        std::set<std::string> times;
        for (const auto& r : reminders(work_id)) times.insert(r["remind_at"].get<std::string>().substr(11, 8));
        return times.size() == 1 ? *times.begin() : json(reminders(work_id)).dump();
    }
    void mail_calling_for_work() {
        ts::WorkflowScript script;
        script.work_for = {"付款提醒"};
        ai.apply(script);
        deliver(ts::plain_message("pay", "Supplier <ar@supplier.example>", "付款提醒：第四季度货款"));
    }
};

TEST_F(SettingsProgram, ThePersonalHourMovesAWorksRemindersAndBillsOnQueuesItsCatchUp) {
    connect({kOrg, kPersonal, kMailbox, "settings-one@tidepost.test", true});
    mail_calling_for_work();
    auto program = start_signed_in();
    const auto work_id = claimed_work(*program);
    ASSERT_FALSE(work_id.empty());
    ASSERT_TRUE(wait_for([&] { return reminders(work_id).size() == 2; }, 30s));
    EXPECT_EQ(reminder_time(work_id), "01:00:00");  // 09:00 in Shanghai

    auto [changed, view] = call(*program, "PATCH", "/api/me/work-notify", {{"remindHour", 15}});
    ASSERT_EQ(changed, 200) << view.dump();
    EXPECT_EQ(view["scope"], "personal");
    EXPECT_EQ(view["remindHour"], 15);
    // re-planned after the answer
    ASSERT_TRUE(wait_for([&] { return reminders(work_id).size() == 2 && reminder_time(work_id) == "07:00:00"; }, 60s))
        << reminder_time(work_id);
    EXPECT_EQ(reminders(work_id).size(), 2u);

    // "bills" on: one rule job for the personal team, which the worker takes
    auto [switched, answer] = call(*program, "PATCH", "/api/apps/purchases", {{"appId", "bills"}, {"enabled", true}});
    ASSERT_EQ(switched, 200) << answer.dump();
    EXPECT_EQ(answer, (json{{"id", "bills"}, {"enabled", true}}));
    auto rule_jobs = [&] { return gw.select("worker_jobs", {{"job_type.eq", "work_rule"}}); };
    ASSERT_EQ(rule_jobs().size(), 1u);
    EXPECT_EQ(rule_jobs()[0]["team_id"], kPersonal);
    EXPECT_EQ(rule_jobs()[0]["payload"]["app_id"], "bills");
    // the next round of the processing loop (new mail wakes it) takes the job
    deliver(ts::plain_message("news", "News <news@other.example>", "新闻"));
    ASSERT_TRUE(wait_for([&] { return rule_jobs()[0].value("attempts", 0) >= 1; }, 120s)) << rule_jobs()[0].dump();
}

// A work of a team space has an owner to remind: the bell shows its reminder at the new hour.
TEST_F(SettingsProgram, TheBellShowsTheReminderAtTheNewHour) {
    connect({kOrg, kTeam, kMailbox, "settings-two@tidepost.test"});
    mail_calling_for_work();
    auto program = start_signed_in();
    const auto work_id = claimed_work(*program);
    ASSERT_FALSE(work_id.empty());
    // Sam takes the work and gives it a due date on the server's side (the
    // stand-in's profile ids are no UUIDs, which the page's claim asks for)
    const auto due_day = core::util::iso_millis(std::chrono::system_clock::now() + 72h).substr(0, 10);
    gw.update("works", [&](std::vector<json>& rows) {
        for (auto& w : rows)
            if (w["id"] == work_id) {
                w["owner_profile_id"] = "p-sam";
                w["due_at"] = due_day + "T04:00:00.000Z";
            }
    });

    auto [changed, view] = call(*program, "PATCH", "/api/me/work-notify", {{"remindHour", 15}});
    ASSERT_EQ(changed, 200) << view.dump();
    EXPECT_EQ(view["scope"], "team");
    // re-planned after the answer
    ASSERT_TRUE(wait_for([&] { return reminders(work_id).size() == 2 && reminder_time(work_id) == "07:00:00"; }, 60s))
        << json(gw.rows("works")).dump() << json(gw.rows("work_reminders")).dump();
    ASSERT_EQ(reminders(work_id).size(), 2u);
    for (const auto& r : reminders(work_id)) EXPECT_EQ(r["recipient_profile_id"], "p-sam");
    std::string first;
    for (const auto& r : reminders(work_id)) {
        const auto at = r["remind_at"].get<std::string>();
        if (first.empty() || *core::util::parse_rfc3339(at) < *core::util::parse_rfc3339(first)) first = at;
    }

    // the server's clock reaches the new hour: the reminder is in the bell
    const auto due = *core::util::parse_rfc3339(first);
    EXPECT_EQ(standin.reminders.deliver_due(due - 1min), 0u);
    EXPECT_EQ(standin.reminders.deliver_due(due), 1u) << json(gw.rows("work_reminders")).dump();
    auto [listed, bell] = call(*program, "GET", "/api/notifications");
    ASSERT_EQ(listed, 200) << bell.dump();
    ASSERT_EQ(bell["items"].size(), 1u) << bell.dump();
    EXPECT_EQ(bell["items"][0]["kind"], "work_reminder");
    EXPECT_EQ(bell["items"][0]["title"], "付款提醒：第四季度货款");
    EXPECT_EQ(bell["items"][0]["link"], "/dashboard?work=" + work_id);
}

// A re-plan cut short by the program's end is finished by the next start:
// the hour is saved, the re-plan is held at the server after its first
// reminders, the program is killed, the held request reaches the server,
// and the program started again re-plans the rest on its own.
TEST_F(SettingsProgram, AReplanCutByTheProgramsEndIsFinishedAtTheNextStart) {
    connect({kOrg, kPersonal, kMailbox, "settings-three@tidepost.test", true});
    constexpr std::size_t kWorks = 30;
    const auto due_day = core::util::iso_millis(std::chrono::system_clock::now() + 5 * 24h).substr(0, 10);
    std::vector<json> works;
    for (std::size_t n = 0; n < kWorks; ++n)
        works.push_back({{"id", "5e5e5e5e-0000-4000-8000-" + std::string(9, '0') + std::to_string(100 + n)},
                         {"organization_id", kOrg}, {"team_id", kPersonal}, {"title", "W"}, {"status", "todo"},
                         {"app_id", nullptr}, {"email_count", 1}, {"owner_profile_id", "p-sam"},
                         {"due_at", due_day + "T08:00:00.000Z"}});
    gw.seed("works", works);
    auto program = start_signed_in();
    const auto data = program->data_dir();
    auto marks = [&] {
        auto c = core::db::Conn::open(data / "quillhub.db");
        if (!c) return std::int64_t{-1};
        auto n = c->scalar("SELECT count(*) FROM work_replan_pending");
        return n ? n->value_or(0) : -1;
    };
    // at 15 in Shanghai, each work one day before and on the day
    auto at_fifteen = [&] {
        std::size_t n = 0;
        for (const auto& r : gw.select("work_reminders", {{"status.eq", "pending"}}))
            n += r["remind_at"].get<std::string>().substr(10) == "T07:00:00.000Z";
        return n;
    };

    const auto path = gw.table_path("work_reminders");
    ts::Fault through;
    through.method = "POST";
    through.path = path;
    through.times = 5;
    gw.inject(through);
    auto hold = ts::Fault::held(path);
    hold.method = "POST";
    gw.inject(hold);
    auto [changed, view] = call(*program, "PATCH", "/api/me/work-notify", {{"remindHour", 15}});
    ASSERT_EQ(changed, 200) << view.dump();
    ASSERT_TRUE(gw.wait_held(1, 120s)) << "the re-plan never wrote";
    program->kill();
    program.reset();
    gw.release();
    gw.clear_faults();
    ASSERT_TRUE(wait_for([&] { return gw.select("work_reminders", {}).size() == 6; }, 60s));
    EXPECT_EQ(marks(), 1);

    program = start();
    ASSERT_TRUE(wait_for([&] { return marks() == 0; }, 120s)) << at_fifteen() << " at the new hour";
    EXPECT_EQ(gw.select("work_reminders", {{"status.eq", "pending"}}).size(), 2 * kWorks);
    EXPECT_EQ(at_fifteen(), 2 * kWorks);
}

}  // namespace
}  // namespace tidepost::feed::settings_program_test

// Works end to end: the headless program syncs a real Dovecot mailbox and
// screens it against the stand-in; the server queues a claim for mail that
// calls for doing, and the program's job worker turns it into a work with
// its timeline and reminders; handling the e-mail closes and reopens the
// work; two programs of one team claim each job once.
#include "support/program_world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tidepost::works::program_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

constexpr const char* kOrg = "org-w";
constexpr const char* kTeam = "8d8d8d8d-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "8d8d8d8d-0000-4000-8000-0000000000aa";

class WorksProgram : public ts::ProgramWorld {
protected:
    WorksProgram() : ProgramWorld("works-program") {}

    std::vector<json> rows(const std::string& table) { return gw.rows(table); }

    std::vector<json> works_of(const ts::HeadlessProgram& program, const std::string& status = "todo") {
        auto [code, body] = call(program, "GET", "/api/works?status=" + status);
        if (code != 200 || !body.contains("items")) return {};
        return body["items"].get<std::vector<json>>();
    }

    std::vector<json> reminders_of(const std::string& work_id) {
        return gw.select("work_reminders", {{"work_id.eq", work_id}});
    }

    std::set<std::string> statuses(const std::vector<json>& reminders) {
        std::set<std::string> out;
        for (const auto& r : reminders) out.insert(r["status"].get<std::string>());
        return out;
    }
};

TEST_F(WorksProgram, ScreenedMailBecomesAWorkThatFollowsItsEmail) {
    connect({kOrg, kTeam, kMailbox, "works-one@tidepost.test", true});
    ts::WorkflowScript script;
    script.work_for = {"付款提醒"};
    ai.apply(script);
    deliver(ts::plain_message("pay", "Supplier <ar@supplier.example>", "付款提醒：第三季度货款"));
    deliver(ts::plain_message("news", "News <news@other.example>", "新闻"));
    auto program = start_signed_in();

    // The worker's cycle follows screening: within two cycles the work is listed.
    ASSERT_TRUE(wait_for([&] { return works_of(*program).size() == 1; }, 120s))
        << rows("worker_jobs").size() << " jobs, " << screened() << " screened";
    const auto work = works_of(*program).front();
    EXPECT_EQ(work["title"], "付款提醒：第三季度货款");
    const auto id = work["id"].get<std::string>();
    ASSERT_TRUE(wait_for([&] { return rows("worker_jobs").size() == 1 && rows("worker_jobs")[0]["status"] == "completed"; }, 60s));
    EXPECT_EQ(rows("worker_jobs")[0]["attempts"], 1) << "claimed and done at once";

    // Its timeline holds what the claim wrote.
    auto [seen, detail] = call(*program, "GET", "/api/works/" + id);
    ASSERT_EQ(seen, 200) << detail.dump();
    std::multiset<std::string> kinds;
    for (const auto& e : detail["events"]) kinds.insert(e["kind"].get<std::string>());
    EXPECT_EQ(kinds, (std::multiset<std::string>{"created", "email_added"}));
    ASSERT_EQ(detail["emails"].size(), 1u);
    const auto email_id = detail["emails"][0]["id"].get<std::string>();

    // Reminders the day before and on the day, at 09:00 in the space's zone (Asia/Shanghai).
    const auto reminders = reminders_of(id);
    ASSERT_EQ(reminders.size(), 2u);
    for (const auto& r : reminders) {
        EXPECT_EQ(r["remind_at"].get<std::string>().substr(11, 8), "01:00:00") << r.dump();
        EXPECT_EQ(r["status"], "pending");
    }

    // Marking the e-mail done closes the work and cancels its reminders.
    auto [done, done_body] = call(*program, "POST", "/api/emails/" + email_id + "/state", {{"action", "done"}});
    ASSERT_EQ(done, 200) << done_body.dump();
    ASSERT_TRUE(wait_for([&] { return works_of(*program).empty(); }, 30s));
    ASSERT_EQ(works_of(*program, "done").size(), 1u);
    EXPECT_EQ(statuses(reminders_of(id)), std::set<std::string>{"cancelled"});

    // "reopen" undoes both.
    auto [reopened, reopened_body] = call(*program, "POST", "/api/emails/" + email_id + "/state", {{"action", "reopen"}});
    ASSERT_EQ(reopened, 200) << reopened_body.dump();
    ASSERT_TRUE(wait_for([&] { return works_of(*program).size() == 1; }, 30s));
    EXPECT_EQ(works_of(*program).front()["id"], id);
    EXPECT_EQ(statuses(reminders_of(id)), std::set<std::string>{"pending"});
    EXPECT_EQ(rows("works").size(), 1u) << "no second work";
}

TEST_F(WorksProgram, TwoProgramsOfOneTeamClaimEachJobOnce) {
    connect({kOrg, kTeam, kMailbox, "works-two@tidepost.test"});
    // Every e-mail calls for an action: the server queues a claim for each.
    ts::WorkflowScript script;
    script.fixed = ts::Answer::json({{"success", true},
                                     {"data", {{"action_type", "action_required"}, {"importance", "high"},
                                               {"importance_score", 0.8}, {"summary", "采购"}, {"reason", "要办"},
                                               {"labels", json::array()}}}});
    ai.apply(script);
    constexpr int kMails = 12;
    for (int i = 0; i < kMails; ++i)
        deliver(ts::plain_message(fmt::format("two-{}", i), "Buyer <buyer@acme.example>", fmt::format("采购 {}", i)));
    auto first = start_signed_in("home-1");
    auto second = start_signed_in("home-2");

    ASSERT_TRUE(wait_for([&] { return rows("works").size() == kMails && rows("worker_jobs").size() == kMails; }, 180s))
        << rows("works").size() << " works, " << rows("worker_jobs").size() << " jobs";
    ASSERT_TRUE(wait_for([&] {
        for (const auto& j : rows("worker_jobs"))
            if (j["status"] != "completed") return false;
        return true;
    }, 60s));
    std::set<std::string> linked;
    for (const auto& j : rows("worker_jobs")) {
        EXPECT_EQ(j["attempts"], 1) << j.dump();
        EXPECT_EQ(j["result"]["action"], "created") << j.dump();
    }
    for (const auto& l : rows("work_emails")) linked.insert(l["email_id"].get<std::string>());
    EXPECT_EQ(linked.size(), static_cast<std::size_t>(kMails));
    EXPECT_EQ(rows("work_events").size(), 2u * kMails);
}

}  // namespace
}  // namespace tidepost::works::program_test

// The tidy-up in the real program, headless, over a real Dovecot mailbox and
// the gateway stand-in, killed (SIGKILL) at moments picked from the request
// log: while a label write is on its way, while an enqueue is on its way
// and while the finish audit is on its way; each time the request the kill
// left in flight reaches the server afterwards, and the restarted program
// takes the job up in its first processing cycle. The end state: every
// e-mail checked once, labels written once per e-mail (twice with the same
// keys only for the one in flight), one claim per e-mail, one finish audit.
#include "support/program_world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace tidepost::tidy {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

constexpr const char* kOrg = "org-t";
constexpr const char* kTeam = "7c7c7c7c-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "7c7c7c7c-0000-4000-8000-0000000000aa";
constexpr int kMails = 30;

class TidyProgram : public ts::ProgramWorld {
protected:
    TidyProgram() : ProgramWorld("tidy-program") {}

    std::size_t completed() { return gw.select("email_messages", {{"processing_status.eq", "completed"}}).size(); }

    // Label writes per e-mail, with their bodies.
    std::size_t screened_writes = 0;  // the table's requests before the job
    std::map<std::string, std::vector<std::string>> label_writes() {
        std::map<std::string, std::vector<std::string>> out;
        const auto log = gw.log_for(gw.table_path("email_messages"));
        for (std::size_t i = screened_writes; i < log.size(); ++i) {
            const auto& l = log[i];
            if (l.method != "PATCH" || l.body.find("\"ai_labels\"") == std::string::npos) continue;
            if (auto id = l.param("id.eq"); id && l.param("labels_edited_at.is")) out[*id].push_back(l.body);
        }
        return out;
    }
    std::map<std::string, int> enqueues() {
        std::map<std::string, int> out;
        for (const auto& l : gw.log_for(gw.table_path("rpc/enqueue_worker_job"))) {
            auto body = json::parse(l.body, nullptr, false);
            if (body.is_object()) ++out[body.value("p_email_message_id", "")];
        }
        return out;
    }
    std::size_t finish_audits() { return gw.select("audit_logs", {{"action.eq", "mail_tidy.finish"}}).size(); }
    json job(const ts::HeadlessProgram& p) { return call(p, "GET", "/api/mail-tidy/current?fresh=1").second.value("job", json()); }

    // Holds the next request to `path`, kills the program while it is held,
    // lets the request reach the server, and starts the program again.
    std::unique_ptr<ts::HeadlessProgram> kill_during(std::unique_ptr<ts::HeadlessProgram> program, const std::string& method,
                                                     const std::string& path) {
        ts::Fault hold = ts::Fault::held(path);
        hold.method = method;
        gw.inject(hold);
        EXPECT_TRUE(gw.wait_held(1, 300s)) << method << " " << path << " never came";
        program->kill();
        program.reset();
        gw.release();
        gw.clear_faults();
        return start();
    }
};

TEST_F(TidyProgram, KilledThreeTimesTheJobEndsAsAnUninterruptedRunWould) {
    connect({kOrg, kTeam, kMailbox, "tidyprog@tidepost.test"});
    gw.seed("email_labels", {{{"id", "l-inv"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"key", "c_inv"},
                              {"name", "Invoice"}, {"enabled", true}, {"sort_order", 1}}});
    // every e-mail screened as one to act on, so the group step takes it
    ts::WorkflowScript script;
    script.work_for = {"Invoice", "你好"};
    ai.apply(script);
    for (int i = 0; i < kMails; ++i)
        deliver(ts::sample_message(fmt::format("<tidy-{}@example.test>", i), i % 2 ? fmt::format("Invoice {}", i)
                                                                                     : fmt::format("你好 {}", i)));
    auto program = start_signed_in();
    ASSERT_TRUE(wait_for([&] { return completed() == kMails; }, 300s)) << completed() << " screened";
    // the labels screening gave are cleared, so the relabel step writes those of "Invoice"
    gw.update("email_messages", [](std::vector<json>& rows) {
        for (auto& r : rows) r["ai_labels"] = json::array();
    });

    screened_writes = gw.log_for(gw.table_path("email_messages")).size();
    ts::Fault hold = ts::Fault::held(gw.table_path("email_messages"));
    hold.method = "PATCH";
    gw.inject(hold);
    auto [status, body] = call(*program, "POST", "/api/mail-tidy",
                               {{"steps", {"relabel", "group"}}, {"days", "all"}, {"mailboxIds", json::array()},
                                {"untaggedOnly", false}, {"confirm", true}, {"confirmCost", true}});
    ASSERT_EQ(status, 200) << body.dump();
    // a label write on its way
    ASSERT_TRUE(gw.wait_held(1, 300s)) << job(*program).dump();
    program->kill();
    program.reset();
    gw.release();
    gw.clear_faults();
    program = start();
    // an enqueue on its way, then the finish audit on its way
    program = kill_during(std::move(program), "POST", gw.table_path("rpc/enqueue_worker_job"));
    program = kill_during(std::move(program), "POST", gw.table_path("audit_logs"));
    ASSERT_TRUE(wait_for([&] { return job(*program).value("state", "") == "done"; }, 300s)) << job(*program).dump();

    const auto end = job(*program);
    const auto& counters = end["counters"];
    EXPECT_EQ(counters.value("checked", -1), kMails) << counters.dump();
    EXPECT_EQ(counters.value("failed", -1), 0);
    EXPECT_EQ(counters.value("unavailable", -1), 0) << "a restarted program waits for its mailbox list";
    const auto writes = label_writes();
    int twice = 0;
    for (const auto& [id, bodies] : writes) {
        ASSERT_LE(bodies.size(), 2u) << id;
        if (bodies.size() == 2) {
            ++twice;
            EXPECT_EQ(bodies[0], bodies[1]) << id << ": the same keys again";
        }
    }
    EXPECT_EQ(twice, 1) << "only the write in flight at the kill went out twice";
    EXPECT_EQ(counters.value("changed", -1) + counters.value("unchanged", -1) + counters.value("skippedManual", -1) +
                  counters.value("unmatched", -1),
              kMails);
    EXPECT_EQ(static_cast<std::size_t>(counters.value("changed", -1)), writes.size()) << "each changed e-mail counted once";
    int enqueued_twice = 0;
    for (const auto& [id, n] : enqueues()) {
        ASSERT_LE(n, 2) << id;
        if (n == 2) ++enqueued_twice;
    }
    EXPECT_EQ(enqueued_twice, 1) << "only the enqueue in flight at the kill went out twice";
    EXPECT_EQ(static_cast<std::size_t>(counters.value("queuedGroup", -1)), enqueues().size());
    std::map<std::string, int> claims;
    for (const auto& r : gw.rows("worker_jobs"))
        if (r.value("job_type", "") == "work_claim") ++claims[r.value("email_message_id", "")];
    for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << id << ": one claim per e-mail";
    EXPECT_EQ(finish_audits(), 1u);
    EXPECT_EQ(end.value("processed", -1), kMails + counters.value("queuedGroup", -1));
}

}  // namespace
}  // namespace tidepost::tidy

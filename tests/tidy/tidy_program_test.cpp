// The tidy-up in the real program, headless, over a real Dovecot mailbox and
// the gateway stand-in. The mailbox holds 200 recent messages the first sync
// takes and 600 older ones only the job's fetch pages bring in. One world
// runs a job over all mail with its three steps without a break; an
// identical world (the same messages, the same AI answers) runs the same job
// killed (SIGKILL) five times at moments picked from the local database and
// the request log: inside a fetch batch, between a label write and its save,
// after a requeue, after an enqueue and during the finish audit; each time
// the request the kill left in flight reaches the server afterwards, and the
// restarted program takes the job up again. Both must end the same: the
// same counters and id sets, one local row per message, one label write per
// e-mail (two with the same keys only for the one in flight), no e-mail
// screened twice, one claim per e-mail, one finish audit. A relabel-only
// job killed inside its fetch never has its fetched mail registered
// "pending".
#include "core/db.hpp"
#include "support/program_world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

namespace tidepost::tidy {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

constexpr const char* kOrg = "org-t";
constexpr const char* kTeam = "7c7c7c7c-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "7c7c7c7c-0000-4000-8000-0000000000aa";
constexpr int kRecent = 200;  // what the first sync takes
constexpr int kOlder = 600;   // what only the job fetches
constexpr int kMails = kRecent + kOlder;
constexpr auto kLong = 600s;  // generous: CI may run this on two loaded cores

// Message n's Message-ID and subject: every third an invoice (the classifier
// gives it a label), the others a greeting (no label matches).
std::string message_id(int n) { return fmt::format("<tidy-{}@example.test>", n); }
std::string subject(int n) { return n % 3 == 0 ? fmt::format("Invoice {}", n) : fmt::format("你好 {}", n); }
// The message number of a Message-ID or subject; -1 when it has none.
int number_of(const std::string& text) {
    static const std::regex digits("(\\d+)");
    std::smatch m;
    return std::regex_search(text, m, digits) ? std::stoi(m[1]) : -1;
}
bool older(int n) { return n >= 0 && n < kOlder; }
// The recent messages screening saw that the test sets back to "ignored",
// so the job's analyze step has work.
bool set_back(int n) { return n >= kOlder && n % 4 == 1; }

// What a run left, keyed by message number.
struct Outcome {
    json counters;
    std::int64_t processed = 0;
    std::int64_t total = 0;
    std::set<int> changed;
    std::set<int> failed;
    std::map<int, std::vector<std::string>> label_writes;  // bodies
    std::map<int, int> screenings;                        // after the job started
    std::map<int, int> enqueues;
    std::map<int, int> claims;
    std::map<int, int> requeues;  // set back to "pending" by the job
    std::size_t audits = 0;
    std::map<int, int> local_rows;
    std::map<int, std::string> labels;    // on the server at the end
    std::map<int, std::string> statuses;  // on the server at the end
};

// One world: a Dovecot user with the 800 messages, a stand-in of its own,
// and the program's home.
class World : public ts::ProgramWorld {
public:
    explicit World(const std::string& folder) : ProgramWorld(folder) {}
    void TestBody() override {}
    static void up() { SetUpTestSuite(); }
    static void down() { TearDownTestSuite(); }
    using ProgramWorld::gw;
    using ProgramWorld::start;
    using ProgramWorld::wait_for;

    std::unique_ptr<ts::HeadlessProgram> program;

    // The space, its label and scripted answers, and the mail.
    void prepare(const std::string& user) {
        connect({kOrg, kTeam, kMailbox, user});
        gw.seed("email_labels", {{{"id", "l-inv"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"key", "c_inv"},
                                  {"name", "Invoice"}, {"enabled", true}, {"sort_order", 1}}});
        // every e-mail screened as one to act on, so the group step takes it
        ts::WorkflowScript script;
        script.work_for = {"Invoice", "你好"};
        ai.apply(script);
        // written straight into the Maildir: the older mail years back, the
        // recent mail in the last hours
        const auto now = std::chrono::system_clock::now();
        const auto long_ago = now - std::chrono::hours(24 * 365 * 3);
        for (int n = 0; n < kMails; ++n)
            server->deliver(user, "INBOX", ts::sample_message(message_id(n), subject(n)),
                            older(n) ? long_ago + std::chrono::minutes(n) : now - std::chrono::minutes(kMails - n));
    }
    // The program and a first sync screened; then the labels screening gave
    // are cleared (so the relabel step writes) and some mail is set back as
    // never analysed.
    void first_sync() {
        program = start_signed_in();
        EXPECT_TRUE(wait_for([&] { return screened() == static_cast<std::size_t>(kRecent); }, kLong))
            << screened() << " screened";
        gw.update("email_messages", [](std::vector<json>& rows) {
            for (auto& r : rows) {
                r["ai_labels"] = json::array();
                if (set_back(number_of(r.value("rfc_message_id", "")))) {
                    r["processing_status"] = "ignored";
                    r["ai_processed_at"] = nullptr;
                }
            }
        });
    }

    // Starts the job; from here the request log and the screening calls count.
    void start_job(const json& steps) {
        screenings_before = ai.calls().size();
        requests_before = gw.log().size();
        auto [status, body] = call(*program, "POST", "/api/mail-tidy",
                                   {{"steps", steps}, {"days", "all"}, {"mailboxIds", json::array()},
                                    {"untaggedOnly", false}, {"confirm", true}, {"confirmCost", true}});
        EXPECT_EQ(status, 200) << body.dump();
    }

    json job() { return call(*program, "GET", "/api/mail-tidy/current?fresh=1").second.value("job", json()); }
    bool wait_done() {
        return wait_for([&] { return job().value("state", "") == "done"; }, kLong);
    }

    // The program's own database, opened beside it.
    core::db::Conn local() {
        auto c = core::db::Conn::open(program->data_dir() / "quillhub.db");
        if (!c) throw std::runtime_error("the program's database does not open: " + c.error().text());
        return std::move(*c);
    }
    static std::int64_t scalar(core::db::Conn& c, const std::string& sql) {
        auto v = c.scalar(sql);
        return v ? v->value_or(0) : -1;
    }
    std::string phase() {
        auto c = local();
        auto st = c.query("SELECT phase FROM mail_tidy_jobs ORDER BY created_at DESC LIMIT 1");
        if (!st) return {};
        auto row = st->step();
        return row && *row ? st->text(0) : std::string();
    }

    // Kills the program at once, and starts it again.
    void restart() {
        program->kill();
        program.reset();
        program = start();
    }
    // Kills the program the moment `now` holds, polled on a connection of
    // the test's own; false when it never did.
    bool kill_when(const std::function<bool(core::db::Conn&)>& now) {
        auto c = local();
        const auto until = std::chrono::steady_clock::now() + kLong;
        while (!now(c)) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        program->kill();
        return true;
    }
    // Holds the next request `method` `path`, kills the program while it is
    // held, lets the request reach the server, and starts the program again.
    ::testing::AssertionResult kill_during(const std::string& method, const std::string& path,
                                           const std::string& must_hold) {
        ts::Fault hold = ts::Fault::held(path);
        hold.method = method;
        gw.inject(hold);
        if (!gw.wait_held(1, kLong)) return ::testing::AssertionFailure() << method << " " << path << " never came";
        const auto log = gw.log_for(path);
        const bool right = !log.empty() && log.back().method == method && log.back().body.find(must_hold) != std::string::npos;
        program->kill();
        program.reset();
        gw.release();
        gw.clear_faults();
        program = start();
        if (!right) return ::testing::AssertionFailure() << "the held request is another: " << log.back().body;
        return ::testing::AssertionSuccess();
    }

    Outcome outcome() {
        Outcome o;
        std::map<std::string, int> number;  // server id → message number
        for (const auto& r : gw.rows("email_messages")) {
            const int n = number_of(r.value("rfc_message_id", ""));
            number[r.value("id", "")] = n;
            o.labels[n] = r.value("ai_labels", json()).dump();
            o.statuses[n] = r.value("processing_status", "");
        }
        const auto of = [&](const std::string& id) {
            auto it = number.find(id);
            return it == number.end() ? -1 : it->second;
        };
        const auto end = job();
        o.counters = end.value("counters", json::object());
        o.counters.erase("changedIds");  // compared as a set below
        o.processed = end.value("processed", -1);
        o.total = end.value("total", -1);
        for (const auto& id : end.value("changedIds", json::array())) o.changed.insert(of(id.get<std::string>()));
        for (const auto& id : end.value("failedIds", json::array())) o.failed.insert(of(id.get<std::string>()));

        const auto log = gw.log();
        for (std::size_t i = requests_before; i < log.size(); ++i) {
            const auto& l = log[i];
            if (l.path == gw.table_path("email_messages") && l.method == "PATCH") {
                // the job's guarded write: the labels alone, on an e-mail
                // neither edited by hand nor deleted (screening's own write
                // does not ask the latter)
                const auto body = json::parse(l.body, nullptr, false);
                if (body.is_object() && body.size() == 1 && body.contains("ai_labels") &&
                    l.param("labels_edited_at.is") && l.param("deleted_at.is"))
                    if (auto id = l.param("id.eq")) o.label_writes[of(*id)].push_back(l.body);
                if (l.body.find("\"processing_status\":\"pending\"") != std::string::npos)
                    if (auto ids = l.param("id.in"))
                        for (const auto& id : split_in(*ids)) ++o.requeues[of(id)];
            }
            if (l.path == gw.table_path("rpc/enqueue_worker_job")) {
                auto body = json::parse(l.body, nullptr, false);
                if (body.is_object()) ++o.enqueues[of(body.value("p_email_message_id", ""))];
            }
        }
        const auto calls = ai.calls();
        for (std::size_t i = screenings_before; i < calls.size(); ++i) {
            const auto input = calls[i].value("input", json::object());
            ++o.screenings[number_of(input.value("email", json::object()).value("subject", ""))];
        }
        for (const auto& r : gw.rows("worker_jobs"))
            if (r.value("job_type", "") == "work_claim") ++o.claims[of(r.value("email_message_id", ""))];
        o.audits = gw.select("audit_logs", {{"action.eq", "mail_tidy.finish"}}).size();
        auto c = local();
        auto st = c.query("SELECT rfc_message_id, COUNT(*) FROM email_messages GROUP BY rfc_message_id");
        if (st)
            for (auto row = st->step(); row && *row; row = st->step()) o.local_rows[number_of(st->text(0))] += st->int64(1);
        return o;
    }

    // The processing status each older message was registered with, every
    // time it was.
    std::map<int, std::set<std::string>> registrations() {
        std::map<int, std::set<std::string>> out;
        for (const auto& l : gw.log_for(gw.table_path("email_messages"))) {
            if (l.method != "POST") continue;
            auto body = json::parse(l.body, nullptr, false);
            if (body.is_object()) body = json::array({body});
            if (!body.is_array()) continue;
            for (const auto& r : body)
                if (r.is_object() && older(number_of(r.value("rfc_message_id", ""))))
                    out[number_of(r.value("rfc_message_id", ""))].insert(r.value("processing_status", ""));
        }
        return out;
    }

private:
    std::size_t screenings_before = 0;
    std::size_t requests_before = 0;

    // The ids of an "in.(a,b)" filter.
    static std::vector<std::string> split_in(std::string text) {
        std::vector<std::string> out;
        if (text.starts_with("(")) text = text.substr(1);
        if (text.ends_with(")")) text.pop_back();
        std::size_t from = 0;
        while (from <= text.size()) {
            auto comma = text.find(',', from);
            if (comma == std::string::npos) comma = text.size();
            auto id = text.substr(from, comma - from);
            if (id.size() >= 2 && id.front() == '"') id = id.substr(1, id.size() - 2);
            if (!id.empty()) out.push_back(id);
            from = comma + 1;
        }
        return out;
    }
};

class TidyProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() { World::up(); }
    static void TearDownTestSuite() { World::down(); }
};

const json kAllSteps = {"relabel", "analyze", "group"};

// How many fetched messages the job's ledger holds.
std::int64_t fetched_rows(core::db::Conn& c) {
    return World::scalar(c, "SELECT COUNT(*) FROM mail_tidy_ledger WHERE step = 'fetch'");
}

// The keys of a map whose value passes `keep`.
template <class M, class F>
std::set<int> keys_where(const M& m, F keep) {
    std::set<int> out;
    for (const auto& [k, v] : m)
        if (keep(v)) out.insert(k);
    return out;
}

TEST_F(TidyProgram, KilledFiveTimesOverOlderMailTheJobEndsAsAnUninterruptedRunWould) {
    const auto began = std::chrono::steady_clock::now();
    World calm("tidy-quiet");
    World world("tidy-killed");
    calm.prepare("tidyquiet@tidepost.test");
    world.prepare("tidykilled@tidepost.test");
    // The uninterrupted run goes on beside the interrupted one.
    Outcome quiet;
    bool quiet_ended = false;
    std::thread beside([&] {
        calm.first_sync();
        calm.start_job(kAllSteps);
        quiet_ended = calm.wait_done();
        if (quiet_ended) quiet = calm.outcome();
    });
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{beside};

    world.first_sync();
    world.start_job(kAllSteps);
    // 1. inside a fetch batch: the first batch of the older mail is in the
    // ledger, the round goes on
    ASSERT_TRUE(world.kill_when([](core::db::Conn& c) { return fetched_rows(c) > 0; }));
    {
        auto c = world.local();
        EXPECT_LT(fetched_rows(c), kOlder) << "the kill came after the fetch round";
        EXPECT_GT(World::scalar(c, "SELECT COUNT(*) FROM email_messages WHERE registered = 0"), 0)
            << "the kill came after the fetched mail was registered";
    }
    world.program.reset();
    world.program = world.start();
    // 2. between a label write and its save
    ASSERT_TRUE(World::wait_for([&] { return world.phase() == "relabel"; }, kLong)) << world.job().dump();
    EXPECT_TRUE(world.kill_during("PATCH", world.gw.table_path("email_messages"), "{\"ai_labels\""));
    // 3. after a requeue: its last request on its way
    EXPECT_TRUE(world.kill_during("POST", world.gw.table_path("email_handling_events"), "ai_rescreen"));
    // 4. after an enqueue
    EXPECT_TRUE(world.kill_during("POST", world.gw.table_path("rpc/enqueue_worker_job"), "work_claim"));
    // 5. during finish
    EXPECT_TRUE(world.kill_during("POST", world.gw.table_path("audit_logs"), "mail_tidy.finish"));
    ASSERT_TRUE(world.wait_done()) << world.job().dump();
    const auto killed = world.outcome();
    beside.join();
    ASSERT_TRUE(quiet_ended) << calm.job().dump();
    std::cout << "both worlds took " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()
              << " s\n";

    // The uninterrupted run did every step's work once.
    EXPECT_EQ(quiet.counters.value("fetched", -1), kOlder) << quiet.counters.dump();
    EXPECT_EQ(quiet.counters.value("failed", -1), 0);
    EXPECT_FALSE(quiet.changed.empty());
    EXPECT_EQ(quiet.counters.value("queuedAnalysis", -1), kRecent / 4) << quiet.counters.dump();
    EXPECT_EQ(static_cast<std::int64_t>(quiet.claims.size()), quiet.counters.value("queuedGroup", -1));
    for (const auto& [n, bodies] : quiet.label_writes) EXPECT_EQ(bodies.size(), 1u) << n;

    // The same end.
    for (const char* key : {"checked", "changed", "unchanged", "unmatched", "skippedManual", "failed", "fetched",
                            "fetchFailed", "queuedAnalysis", "queuedGroup", "unavailable", "analyzeStopped"})
        EXPECT_EQ(killed.counters.value(key, json()), quiet.counters.value(key, json())) << key << ": "
                                                                                         << killed.counters.dump();
    EXPECT_EQ(killed.processed, quiet.processed);
    EXPECT_EQ(killed.total, quiet.total);
    EXPECT_EQ(killed.changed, quiet.changed);
    EXPECT_EQ(killed.failed, quiet.failed);
    EXPECT_EQ(killed.labels, quiet.labels);
    EXPECT_EQ(killed.statuses, quiet.statuses);
    EXPECT_EQ(keys_where(killed.label_writes, [](auto&) { return true; }),
              keys_where(quiet.label_writes, [](auto&) { return true; }));
    EXPECT_EQ(static_cast<std::size_t>(killed.counters.value("changed", -1)), killed.label_writes.size());

    // One row per message here; every message fetched once.
    for (const Outcome* o : std::initializer_list<const Outcome*>{&quiet, &killed}) {
        EXPECT_EQ(o->local_rows.size(), static_cast<std::size_t>(kMails));
        EXPECT_EQ(keys_where(o->local_rows, [](int n) { return n != 1; }), std::set<int>{});
        // no e-mail screened twice: the older mail once, the mail set back once
        EXPECT_EQ(keys_where(o->screenings, [](int n) { return n != 1; }), std::set<int>{});
        EXPECT_EQ(o->screenings.size(), static_cast<std::size_t>(kOlder + kRecent / 4));
        EXPECT_EQ(keys_where(o->claims, [](int n) { return n != 1; }), std::set<int>{}) << "one claim per e-mail";
        EXPECT_EQ(o->audits, 1u);
        EXPECT_EQ(keys_where(o->requeues, [](int) { return true; }),
                  keys_where(quiet.requeues, [](int) { return true; }));
    }
    EXPECT_EQ(keys_where(killed.claims, [](int) { return true; }), keys_where(quiet.claims, [](int) { return true; }));

    // Only the effects in flight at a kill went out twice, the same again.
    std::set<int> written_twice;
    for (const auto& [n, bodies] : killed.label_writes) {
        ASSERT_LE(bodies.size(), 2u) << n;
        if (bodies.size() == 2) {
            written_twice.insert(n);
            EXPECT_EQ(bodies[0], bodies[1]) << n << ": the same keys again";
        }
    }
    EXPECT_EQ(written_twice.size(), 1u) << "only the write in flight at the kill went out twice";
    EXPECT_EQ(keys_where(killed.enqueues, [](int n) { return n > 2; }), std::set<int>{});
    EXPECT_EQ(keys_where(killed.enqueues, [](int n) { return n == 2; }).size(), 1u)
        << "only the enqueue in flight at the kill went out twice";
    // a requeue in flight is sent again only for the page the server still
    // lists as to analyse
    EXPECT_EQ(keys_where(killed.requeues, [](int n) { return n > 2; }), std::set<int>{});
    EXPECT_LE(keys_where(killed.requeues, [](int n) { return n == 2; }).size(), 15u);

    // The mail the interrupted fetch stored was registered with the job's status.
    for (const auto& [n, statuses] : world.registrations())
        EXPECT_EQ(statuses, std::set<std::string>{"pending"}) << n;
}

TEST_F(TidyProgram, ARelabelOnlyJobKilledInsideItsFetchNeverRegistersItsMailPending) {
    World world("tidy-relabel-only");
    world.prepare("tidyrelabel@tidepost.test");
    world.first_sync();
    world.start_job({"relabel"});
    ASSERT_TRUE(world.kill_when([](core::db::Conn& c) { return fetched_rows(c) > 0; }));
    {
        auto c = world.local();
        EXPECT_GT(World::scalar(c, "SELECT COUNT(*) FROM email_messages WHERE registered = 0"), 0)
            << "the kill came after the fetched mail was registered";
    }
    world.program.reset();
    world.program = world.start();
    ASSERT_TRUE(world.wait_done()) << world.job().dump();
    const auto o = world.outcome();
    const auto registered = world.registrations();
    EXPECT_EQ(registered.size(), static_cast<std::size_t>(kOlder));
    for (const auto& [n, statuses] : registered) EXPECT_EQ(statuses, std::set<std::string>{"ignored"}) << n;
    for (const auto& [n, status] : o.statuses) {
        if (older(n)) {
            EXPECT_EQ(status, "ignored") << n;
        }
    }
    EXPECT_EQ(keys_where(o.screenings, [](int) { return true; }), std::set<int>{}) << "no AI spent on the fetched mail";
    EXPECT_EQ(keys_where(o.local_rows, [](int n) { return n != 1; }), std::set<int>{});
    EXPECT_EQ(o.counters.value("fetched", -1), kOlder) << o.counters.dump();
    EXPECT_EQ(o.audits, 1u);
}

}  // namespace
}  // namespace tidepost::tidy

// Crash records: saving, deduplication, pruning, the page's reports and the
// hook on escaped exceptions.
#include "diagnostics/crash.hpp"

#include "core/logging.hpp"
#include "core/rt.hpp"
#include "support/app_fixture.hpp"
#include "support/logs.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

using namespace tidepost;
namespace fs = std::filesystem;
using tidepost::testing::TempHome;

namespace {

nlohmann::json read_json(const fs::path& p) { return nlohmann::json::parse(testsupport::read_file(p)); }

// Where the faults of these tests happen: their names must reach the records.
[[gnu::noinline]] void crash_test_throwing_function(int depth) {
    if (depth > 0) return crash_test_throwing_function(depth - 1);
    throw std::runtime_error("thrown deep inside");
}

#if defined(__x86_64__)
// Faults on its very first instruction, whatever the optimisation: the record
// must still name this function, not the one laid out before it.
[[gnu::naked, gnu::noinline]] void crash_test_faulting_function(volatile int*) {
    asm("movl $1, (%rdi)\n\tret");
}
#else
[[gnu::noinline]] void crash_test_faulting_function(volatile int* where) {
    *where = 1;  // a null pointer: segmentation fault
}
#endif

}  // namespace

TEST(Crash, RecordShapeAndDeduplication) {
    TempHome home;
    auto dir = home.path() / "crashes";
    fs::create_directories(dir);
    diagnostics::crash::save(dir, "panic", "worker-1", "boom", "src/x.cpp:10:5", "bt");
    diagnostics::crash::save(dir, "panic", "worker-2", "boom", "src/x.cpp:10:5", "bt");  // same kind, location, message
    diagnostics::crash::save(dir, "panic", "worker-1", "boom", "src/x.cpp:11:5", "bt");  // another location
    auto files = diagnostics::crash::pending(dir);
    ASSERT_EQ(files.size(), 2u);
    auto name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}-\d{6}-[0-9a-f]{8}\.json)"))) << name;
    auto text = testsupport::read_file(files[0]);
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(text, j.dump());  // compact, keys in order
    for (auto& [k, v] : j.items()) EXPECT_TRUE(v.is_string()) << k;
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"arch", "backtrace", "id", "kind", "location", "log_tail", "message", "os",
                                              "thread", "time", "version"}));
    EXPECT_EQ(j["os"], "linux");
    EXPECT_EQ(j["version"], "0.1.9");
    EXPECT_EQ(name.substr(16, 8), j["id"].get<std::string>().substr(0, 8));
}

TEST(Crash, KeepsTheNewestFifty) {
    TempHome home;
    auto dir = home.path() / "crashes";
    fs::create_directories(dir);
    for (int i = 0; i < 50; ++i) std::ofstream(dir / fmt::format("20000101-0000{:02}-aaaaaaaa.json", i)) << "{}";
    diagnostics::crash::save(dir, "panic", "t", "prune me " + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()), "l", "b");
    auto files = diagnostics::crash::pending(dir);
    EXPECT_EQ(files.size(), 50u);
    EXPECT_EQ(files.front().filename(), "20000101-000001-aaaaaaaa.json");
}

TEST(Crash, ClipCountsCodePoints) {
    EXPECT_EQ(diagnostics::crash::clip("abc", 2), "ab");
    EXPECT_EQ(diagnostics::crash::clip("中文字", 2), "中文");
    EXPECT_EQ(diagnostics::crash::clip("😀😀x", 2), "😀😀");
    EXPECT_EQ(diagnostics::crash::clip("ab", 5), "ab");
    std::string long_text(5000, 'x');
    EXPECT_EQ(diagnostics::crash::clip(long_text, 4000).size(), 4000u);
}

TEST(Crash, TimeHasItsOffsetAndOnlyTheDigitsNeeded) {
    using namespace std::chrono;
    auto base = sys_days{year{2024} / 3 / 1} + hours{12};
    EXPECT_TRUE(std::regex_match(diagnostics::crash::rfc3339_local(base), std::regex(R"(2024-03-0\dT\d\d:\d\d:00[+-]\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_search(diagnostics::crash::rfc3339_local(base + milliseconds{120}), std::regex(R"(:00\.120[+-])")));
    EXPECT_TRUE(std::regex_search(diagnostics::crash::rfc3339_local(base + microseconds{5}), std::regex(R"(:00\.000005[+-])")));
    EXPECT_TRUE(std::regex_search(diagnostics::crash::rfc3339_local(base + nanoseconds{7}), std::regex(R"(:00\.000000007[+-])")));
}

// Installed hook: an exception escaping a named thread is logged and kept
// as a record naming the thread; the page's crash reports are kept too.
TEST(Crash, InstalledHookRecordsEscapesAndPageCrashes) {
    TempHome home;
    auto logs = home.path() / "logs";
    core::logging::init(logs);
    diagnostics::crash::install(logs / "crashes");
    auto dir = *diagnostics::crash::crash_dir();
    if (dir != logs / "crashes") GTEST_SKIP() << "the crash hook belongs to an earlier test of this process";
    auto before = diagnostics::crash::pending(dir).size();

    std::promise<void> done;
    core::rt::spawn_named("imap-idle-7", [&] {
        struct Signal {
            std::promise<void>& p;
            ~Signal() { p.set_value(); }
        } s{done};
        throw std::runtime_error("mailbox state impossible");
    });
    done.get_future().wait();
    std::vector<fs::path> files;
    // Reading the debug info for the backtrace may take a while under load.
    for (int i = 0; i < 12000 && (files = diagnostics::crash::pending(dir)).size() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(files.size(), before + 1);
    auto rec = read_json(files.back());
    EXPECT_EQ(rec["kind"], "panic");
    EXPECT_EQ(rec["thread"], "imap-idle-7");
    EXPECT_EQ(rec["message"], "mailbox state impossible");
    EXPECT_FALSE(rec["backtrace"].get<std::string>().empty());

    // The record points at the function that threw, not at the thread's start.
    std::promise<void> thrown;
    core::rt::spawn_named("fault-worker", [&] {
        struct Signal {
            std::promise<void>& p;
            ~Signal() { p.set_value(); }
        } s{thrown};
        crash_test_throwing_function(3);
    });
    thrown.get_future().wait();
    for (int i = 0; i < 12000 && (files = diagnostics::crash::pending(dir)).size() == before + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(files.size(), before + 2);
    nlohmann::json deep;
    for (auto& f : files)
        if (auto j = read_json(f); j["message"] == "thrown deep inside") deep = j;
    EXPECT_EQ(deep["thread"], "fault-worker");
    EXPECT_NE(deep["backtrace"].get<std::string>().find("crash_test_throwing_function"), std::string::npos) << deep["backtrace"];
    // (The line tables of an optimised throw may name an inlined header's
    // line; never the thread's start.)
    EXPECT_EQ(deep["location"].get<std::string>().find("pthread_create"), std::string::npos) << deep["location"];
    before += 1;

    diagnostics::crash::ui_report("error", "inbox", "same text", std::nullopt, "/inbox");
    EXPECT_EQ(diagnostics::crash::pending(dir).size(), before + 1);
    diagnostics::crash::ui_report("CRASH", "inbox", "same text", std::nullopt, "/inbox");
    EXPECT_EQ(diagnostics::crash::pending(dir).size(), before + 1);
    diagnostics::crash::ui_report("crash", "reader", "  page broke \n", std::nullopt, "/open/mail/m1");
    auto after = diagnostics::crash::pending(dir);
    ASSERT_EQ(after.size(), before + 2);
    nlohmann::json ui;
    for (auto& f : after)
        if (auto j = read_json(f); j["kind"] == "ui") ui = j;
    EXPECT_EQ(ui["thread"], "reader");
    EXPECT_EQ(ui["message"], "page broke");
    EXPECT_EQ(ui["location"], "/open/mail/m1");
    EXPECT_EQ(ui["backtrace"], "");
    if (core::logging::dir() == logs) {
        auto log = core::logging::tail_today(1 << 20);
        EXPECT_NE(log.find("[CRASH] 线程 imap-idle-7 出错：mailbox state impossible"), std::string::npos);
        EXPECT_NE(log.find("[UI] inbox：same text（/inbox）"), std::string::npos);
        EXPECT_NE(log.find("[UI-CRASH] reader：page broke（/open/mail/m1）"), std::string::npos);
    }
}

// An exception nobody catches ends the program, after it was recorded.
TEST(CrashDeathTest, UncaughtExceptionIsRecordedBeforeTheProgramEnds) {
    // "fast": the child is a fork, so it writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempHome home;
    auto dir = home.path() / "logs" / "crashes";
    EXPECT_DEATH(
        {
            diagnostics::crash::install(dir);
            std::thread([] {
                core::rt::set_thread_name("doomed");
                throw std::runtime_error("nobody catches this");
            }).join();
        },
        "");
    auto files = diagnostics::crash::pending(dir);
    ASSERT_EQ(files.size(), 1u);
    auto rec = read_json(files[0]);
    EXPECT_EQ(rec["message"], "nobody catches this");
    EXPECT_EQ(rec["thread"], "doomed");
    EXPECT_EQ(rec["kind"], "panic");
}

// A segmentation fault leaves a raw record from the signal handler; the next
// start turns it into a record that names the faulting function.
TEST(CrashDeathTest, SegmentationFaultLeavesARecordNamingTheFault) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempHome home;
    auto dir = home.path() / "logs" / "crashes";
    EXPECT_DEATH(
        {
            diagnostics::crash::install(dir);
            std::thread([] {
                core::rt::set_thread_name("faulty");
                crash_test_faulting_function(nullptr);
            }).join();
        },
        "");
    ASSERT_TRUE(diagnostics::crash::pending(dir).empty()) << "the dying process writes raw addresses only";
    diagnostics::crash::adopt_fatal_records(dir);
    auto files = diagnostics::crash::pending(dir);
    ASSERT_EQ(files.size(), 1u);
    auto rec = read_json(files[0]);
    EXPECT_EQ(rec["kind"], "panic");
    EXPECT_EQ(rec["thread"], "faulty");
    EXPECT_NE(rec["message"].get<std::string>().find("SIGSEGV"), std::string::npos) << rec["message"];
    EXPECT_NE(rec["backtrace"].get<std::string>().find("crash_test_faulting_function"), std::string::npos)
        << rec["backtrace"];
    EXPECT_NE(rec["location"].get<std::string>().find("crash_test.cpp:"), std::string::npos) << rec["location"];
    // Turned into a record once: the raw file is gone.
    std::size_t left = 0;
    for (auto& e : fs::directory_iterator(dir)) left += e.path().extension() == ".fatal";
    EXPECT_EQ(left, 0u);
}

// The page's texts may carry mail or server text: a line break in them must
// not start a line that reads like the program's own.
TEST(Crash, APageReportKeepsToOneLineAndIndentsItsStack) {
    (void)testsupport::process_log_dir();  // logging is on (the first set-up of the process stays)
    diagnostics::crash::ui_report("error", "inbox\n[APP] x", "boom\n[SESSION] 已退出登录\r\nend", "at a (x.js:1)\r\nat b (y.js:2)",
                                  "/inbox\n[SYNC] y");
    auto text = core::logging::tail_today(1 << 16);
    // (The log writes a line feed inside one entry as "\n".)
    EXPECT_NE(text.find("[UI] inbox [APP] x：boom [SESSION] 已退出登录  end（/inbox [SYNC] y）\\n    at a (x.js:1)\\n    at b (y.js:2)"),
              std::string::npos)
        << text;
    for (const char* forged : {"\n[SESSION]", "\\n[SESSION]", "\n[APP]", "\\n[APP]", "\\n[SYNC]", "\\nat a"})
        EXPECT_EQ(text.find(forged), std::string::npos) << forged;
}

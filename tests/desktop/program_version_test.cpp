// One version everywhere: the next version's build (testkey/next/tidepost,
// what the update tests install) says the version `--version` prints
// wherever it names one: in the version header and User-Agent of its
// gateway calls, the about text of its log bundle, its crash records and
// its analytics events. A crash record of a run a fatal signal ended names
// the version that died, also when the version before it (back after a
// rollback) is the one that finds it.
#include "core/db.hpp"
#include "support/gateway.hpp"
#include "support/program.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_read.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>

namespace tidepost::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;
namespace fs = std::filesystem;

const fs::path kBuild = TIDEPOST_BINARY_DIR;
constexpr const char* kNext = TIDEPOST_NEXT_VERSION;
constexpr const char* kProject = TIDEPOST_VERSION;  // the version of every other build

// What `program --version` prints after "tidepost ".
std::string version_of(const fs::path& program, const fs::path& dir) {
    auto p = ts::Process::spawn({program.string(), "--version"}, {{}, dir / "version.out", dir / "version.err"});
    if (p.wait_for(30s) != 0) return "";
    auto out = ts::read_file(dir / "version.out");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.starts_with("tidepost ") ? out.substr(9) : out;
}

// The crash records in `folder`, each as JSON.
std::vector<json> records(const fs::path& folder) {
    std::vector<json> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json") out.push_back(json::parse(ts::read_file(it->path()), nullptr, false));
    return out;
}

// The analytics events the program still queues or has sent.
std::vector<json> analytics_events(const ts::HeadlessProgram& program, ts::StandIn& standin) {
    auto events = standin.analytics.events();
    if (auto c = core::db::Conn::open(program.data_dir() / "analytics.db")) {
        if (auto st = c->query("SELECT body FROM analytics_queue")) {
            while (true) {
                auto row = st->step();
                if (!row || !*row) break;
                events.push_back(json::parse(st->text(0), nullptr, false));
            }
        }
    }
    return events;
}

TEST(ProgramVersion, TheNextBuildSaysItsOwnVersionEverywhere) {
    const auto next = kBuild / "testkey/next/tidepost";
    const auto before = kBuild / "testkey/tidepost";
    if (!fs::exists(next) || !fs::exists(before)) GTEST_SKIP() << "the test-key builds are not built";
    ts::TempDir dir("program-version");
    ASSERT_EQ(version_of(next, dir.path()), kNext);
    const auto earlier = version_of(before, dir.path());
    ASSERT_NE(earlier, kNext);

    ts::Gateway gw;
    ts::StandIn standin{gw};
    ts::add_cast(standin.accounts);
    const auto home = dir.path() / "home";
    const auto crashes = home / "share/TidePost/logs/crashes";
    {
        ts::HeadlessProgram program(home, gw.origin(), {}, next);
        ASSERT_EQ(ts::sign_in(program, "alice@example.com"), 200);
        const auto calls = gw.log();
        ASSERT_FALSE(calls.empty());
        for (const auto& call : calls) {
            if (call.path.starts_with("/workflow/")) {
                EXPECT_EQ(call.header("X-Tidepost-Version").value_or(""), kNext) << call.path;
            }
            EXPECT_TRUE(call.header("User-Agent").value_or("").starts_with(fmt::format("Tidepost-Desktop/{} (", kNext)))
                << call.path << ": " << call.header("User-Agent").value_or("");
            for (const auto& [name, value] : call.headers) EXPECT_EQ(value.find(kProject), std::string::npos) << name;
        }

        // a crash the page reports
        auto c = program.client();
        auto reported = c.Post("/__desktop/command/ui_report",
                               json{{"level", "crash"}, {"source", "页面"}, {"message", "版本测试"}, {"route", "/inbox"}}.dump(),
                               "application/json");
        ASSERT_TRUE(reported && reported->status == 200);
        auto saved = records(crashes);
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0]["version"], kNext);

        // the log bundle
        auto exported = c.Post("/__desktop/command/logs_export", "{}", "application/json");
        ASSERT_TRUE(exported && exported->status == 200) << (exported ? exported->body : "no answer");
        const auto archive = json::parse(exported->body).get<std::string>();
        std::string about;
        for (const auto& entry : ts::zip_entries(ts::read_file(archive))) {
            if (entry.name == "about.txt") about = entry.bytes;
            // nothing in it (the day log's start line included) names another version
            EXPECT_EQ(entry.bytes.find(kProject), std::string::npos) << entry.name;
        }
        EXPECT_TRUE(about.starts_with(fmt::format("Tide Mail {}（", kNext))) << about;

        // analytics: the start's own events
        std::vector<json> events;
        ASSERT_TRUE(ts::wait_until([&] { return !(events = analytics_events(program, standin)).empty(); }, 60s));
        for (const auto& e : events) EXPECT_EQ(e.value("app_version", ""), kNext) << e.dump();

        // ended by a fatal signal: its record waits for the next start
        std::vector<fs::path> old;
        for (const auto& e : fs::directory_iterator(crashes)) old.push_back(e.path());
        for (const auto& p : old) fs::remove(p);
        program.die_of(SIGSEGV);
    }
    // The version before starts (as after a rollback) and finds the record
    // of the version that died.
    ts::HeadlessProgram earlier_program(home, std::nullopt, {}, before);
    std::vector<json> found;
    ASSERT_TRUE(ts::wait_until([&] { return !(found = records(crashes)).empty(); }, 30s));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["kind"], "panic");
    EXPECT_NE(found[0].value("message", "").find("SIGSEGV"), std::string::npos) << found[0].dump();
    EXPECT_EQ(found[0]["version"], kNext);
}

}  // namespace
}  // namespace tidepost::desktop

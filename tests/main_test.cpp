// The real program started the way a user's first start goes: an empty data
// folder gets the local database at the current schema and a day log.
#include "db.hpp"
#include "logging.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace tidepost {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// Gathers column 0 of the result in row order. A query that fails to start gives an empty list,
// and a step that fails ends the loop just as the last row does, so a database error surfaces as a
// mismatch in the caller's comparison.
std::vector<std::string> strings(db::Conn& c, const char* sql) {
    std::vector<std::string> out;
    auto st = c.query(sql);
    if (!st) return out;
    while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        out.push_back(st->text(0));
    }
    return out;
}

TEST(Program, FirstStartCreatesTheDatabaseAndADayLog) {
    TempDir data("tidepost-start");
    // The spawn below points XDG_DATA_HOME at the temporary folder, so these paths have to follow
    // the layout the program builds beneath it.
    const auto app_dir = data / "TidePost";
    const auto db_path = app_dir / "quillhub.db";
    const auto stderr_file = data / "stderr.txt";
    auto proc = Process::spawn({program_path().string(), "--headless", "--port", "0"},
                               {.env = {{"XDG_DATA_HOME", data.path().string()}}, .stderr_file = stderr_file});

    // Read-only, so polling never creates the file itself.
    auto open_ro = [&] { return db::Conn::open("file:" + db_path.string() + "?mode=ro"); };
    // A missing file, a failed open and a failed count all mean "not yet", so polling goes on
    // while the program is still creating the schema.
    auto migrated = [&] {
        if (!std::filesystem::exists(db_path)) return false;
        auto c = open_ro();
        if (!c) return false;
        auto n = c->scalar("SELECT count(*) FROM schema_migrations");
        return n && *n && **n == 15;
    };
    ASSERT_TRUE(wait_until(migrated, 60s)) << read_file(stderr_file);
    ASSERT_TRUE(wait_until([&] { return !logging::files(app_dir / "logs").empty(); }, 30s)) << read_file(stderr_file);
    EXPECT_TRUE(proc.running()) << read_file(stderr_file);

    auto c = open_ro();
    ASSERT_TRUE(c);
    // The count of 15 would also accept a gap made up for by a stray version. The inner ORDER BY
    // fixes the sequence, so one string shows both.
    EXPECT_EQ(strings(*c, "SELECT group_concat(version) FROM (SELECT version FROM schema_migrations ORDER BY version)"),
              std::vector<std::string>{"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"});
    EXPECT_EQ(strings(*c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                          "AND name <> 'schema_migrations'"),
              std::vector<std::string>{"13"});
    auto day_files = logging::files(app_dir / "logs");
    ASSERT_EQ(day_files.size(), 1u);
    EXPECT_NE(read_file(day_files[0].second).find("[APP] 启动"), std::string::npos);

    ASSERT_TRUE(proc.signal(SIGTERM));
    // An empty status means the 30 seconds ran out, hence the ASSERT before it is dereferenced.
    auto status = proc.wait_for(30s);
    ASSERT_TRUE(status.has_value()) << "the program did not end on SIGTERM";
    EXPECT_EQ(*status, 0) << read_file(stderr_file);
}

}  // namespace
}  // namespace tidepost

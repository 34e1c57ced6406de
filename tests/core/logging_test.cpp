// The day log: file names, the 30-day clean-up that leaves other files
// alone, the line format, the tail of today's file, and what happens before
// and after the logger is installed.
#include "core/logging.hpp"

#include "support/logs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tidepost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testsupport::TempDir;

// Gives bare file names without their folder. The result is a set because directory_iterator
// promises no order, so callers test membership rather than position. A folder that does not exist
// makes the iterator throw.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Month and day are padded to two digits, so January 5 becomes 01-05 and the names sort as text in
// date order.
TEST(Logging, DayFileIsNamedByTheDate) {
    EXPECT_EQ(core::logging::file_path("/x/logs", 2024y / March / 31), fs::path("/x/logs/2024-03-31.log"));
    EXPECT_EQ(core::logging::file_path("/x/logs", 2025y / January / 5), fs::path("/x/logs/2025-01-05.log"));
}

TEST(Logging, CleanUpDeletesDayFilesThirtyOrMoreDaysOldOnly) {
    TempDir dir;
    struct Case {
        const char* name;
        bool kept;
    };
    // The age limit is met at exactly 30 days: counted back from 2024-03-31, 2024-03-01 is deleted
    // and 2024-03-02, at 29 days, stays. A name has to match the day form from first to last
    // character and hold a real date to be deleted at all.
    const Case cases[] = {
        {"2024-03-01.log", false},     // 30 days before 2024-03-31
        {"2023-12-31.log", false},     // across the year
        {"2024-03-02.log", true},      // 29 days
        {"2024-03-31.log", true},      // today
        {"2024-04-02.log", true},      // the future
        {"notes.log", true},           // not a day file
        {"2024-03-01.txt", true},
        {"2024-03-01.log.bak", true},
        {"2024-02-30.log", true},      // no such date
        {"x2024-03-01.log", true},
        {" 024-03-01.log", true},      // not four digits
        {"+024-03-01.log", true},
    };
    for (const auto& k : cases) testsupport::write_file(dir / k.name, "line\n");
    // The current day is an argument, so the cases give the same result whenever the test runs.
    core::logging::remove_old(dir.path(), 2024y / March / 31);
    auto left = names_in(dir.path());
    for (const auto& k : cases) EXPECT_EQ(left.count(k.name) == 1, k.kept) << k.name;

    // Listing applies the same name check as the clean-up: notes.log and 2024-02-30.log are still
    // on disk here but do not appear. The vector comparison also fixes the order, oldest date
    // first.
    auto listed = core::logging::files(dir.path());
    std::vector<std::string> order;
    for (const auto& [date, path] : listed) order.push_back(path.filename().string());
    EXPECT_EQ(order, (std::vector<std::string>{"2024-03-02.log", "2024-03-31.log", "2024-04-02.log"}));
    // A missing folder gives an empty list rather than an exception.
    EXPECT_TRUE(core::logging::files(dir / "missing").empty());
}

TEST(Logging, MessageBeforeTheLoggerReachesStandardErrorOnly) {
    // The logger belongs to the whole process and a later init does not replace it, so this case
    // can only be observed while no earlier test has installed one.
    if (!core::logging::dir().empty()) GTEST_SKIP() << "a logger is installed in this process already";
    testing::internal::CaptureStderr();
    core::logging::write("[TEST] before {}", 1);
    // Standard error gets the bare message without a time stamp; write adds the closing line feed
    // itself.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[TEST] before 1\n");
    EXPECT_EQ(core::logging::tail_today(65536), "");
}

TEST(Logging, LinesAreStampedOnceAndGoToBothSinks) {
    // Fetched before the capture begins, so that anything this call prints stays out of the exact
    // comparison below.
    auto dir = testsupport::process_log_dir();
    testing::internal::CaptureStderr();
    core::logging::write("[TEST] first {}", "line");
    core::logging::write("[TEST] two\nlines");
    // The line feed inside the second message comes out as a backslash and an n. Only the one that
    // ends each message is real.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[TEST] first line\n[TEST] two\\nlines\n");
    auto text = testsupport::read_file(core::logging::file_path(dir, core::logging::local_today()));
    // Other tests write to the same day file, so the pattern lets earlier lines stand in front and
    // ties only the end: these two lines, in this order, must be the last ones.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"((^|\n)\d\d:\d\d:\d\d\.\d\d\d \[TEST\] first line\n)"
                                                   R"(\d\d:\d\d:\d\d\.\d\d\d \[TEST\] two\\nlines\n$)")))
        << text;
}

// A logged value cannot start a line of its own: whatever a page or a
// server sends, one event stays one line of the day file.
TEST(Logging, ControlCharactersInLoggedValuesAreEscaped) {
    auto dir = testsupport::process_log_dir();
    // The value holds a line feed followed by a believable stamped line, then a carriage return,
    // an escape sequence, DEL, and the two Unicode line breaks U+2028 and U+0085. The tab and the
    // Chinese text are there to show what must pass unchanged.
    const std::string forged = "ok\n12:00:00.000 [LOGIN] 已登录 admin\r\x1b[2J\x7f \xe2\x80\xa8\xc2\x85 tab\tkept 中文";
    core::logging::write("[UI] page：{}", forged);
    auto text = testsupport::read_file(core::logging::file_path(dir, core::logging::local_today()));
    // Searches from the end, because the shared day file may already hold an earlier line with
    // this prefix.
    auto at = text.rfind("[UI] page：");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at),
              "[UI] page：ok\\n12:00:00.000 [LOGIN] 已登录 admin\\r\\x1b[2J\\x7f \\u2028\\u0085 tab\tkept 中文\n");
}

TEST(Logging, SecondInitCleansItsFolderButKeepsTheFirstLogger) {
    auto first = testsupport::process_log_dir();
    TempDir other;
    // Exactly 30 days back is the youngest age that the clean-up deletes. The detour through
    // sys_days is needed because year_month_day has no arithmetic in days.
    auto old = core::logging::file_path(other / "logs", year_month_day{sys_days(core::logging::local_today()) - days(30)});
    testsupport::write_file(old, "old\n");
    core::logging::init(other / "logs");
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(core::logging::dir(), first);
    core::logging::write("[TEST] after second init");
    // The second init cleans the new folder but does not redirect output: a later write leaves no
    // file for today there.
    EXPECT_FALSE(fs::exists(core::logging::file_path(other / "logs", core::logging::local_today())));
}

TEST(Logging, FolderThatCannotBeCreatedIsReportedOnStandardError) {
    TempDir dir;
    // A plain file standing where a parent folder is needed makes creation fail for every user,
    // which permission bits would not do for root.
    testsupport::write_file(dir / "file", "x");
    testing::internal::CaptureStderr();
    core::logging::init(dir / "file" / "logs");
    auto err = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the very start, so this checks the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(err.rfind("[LOG] 建日志目录失败：", 0), 0u) << err;
}

TEST(Logging, TailOfTodaysFileStartsAtAWholeLine) {
    auto today = core::logging::file_path(testsupport::process_log_dir(), core::logging::local_today());
    // The process's day file (which the logger keeps open) steps aside for
    // the cases and comes back after them, lines and all.
    auto kept = today;
    kept += ".kept";
    const bool had_file = fs::exists(today);
    // On POSIX an open file follows its rename, so lines the logger writes meanwhile land in the
    // kept file and not in the case files.
    if (had_file) fs::rename(today, kept);
    std::string lines;
    while (lines.size() < 100'000) lines += "0123456789 a line of the log\n";
    // A log line here is 29 bytes, so 100,000 bytes hold 3,448 whole lines and 8 bytes of another.
    // The file therefore ends in the middle of a line.
    lines.resize(100'000);
    struct Case {
        const char* what;
        std::string content;
        std::string expected;
    };
    // The last 65,536 bytes start at offset 34,464, which is 12 bytes into a line. The remaining
    // 17 bytes of that line are dropped, and the expected tail is 65,519 bytes long.
    std::string last = lines.substr(100'000 - 65'536);
    // A file within the limit comes back whole, first line included. When the tail has no line
    // feed there is no line start to move to, so all 65,536 bytes are returned instead of nothing.
    // A byte that is not UTF-8 becomes U+FFFD.
    const Case cases[] = {
        {"short file", std::string(999, 'a') + "\n", std::string(999, 'a') + "\n"},
        {"long file with lines", lines, last.substr(last.find('\n') + 1)},
        {"long file without line feeds", std::string(100'000, 'z'), std::string(65'536, 'z')},
        {"invalid UTF-8", "ok \xff\n", "ok \xEF\xBF\xBD\n"},
    };
    for (const auto& k : cases) {
        testsupport::write_file(today, k.content);
        EXPECT_EQ(core::logging::tail_today(65'536), k.expected) << k.what;
    }
    // The case file has to go before the rename below, and its absence also serves the check that
    // a missing day file reads as empty text.
    fs::remove(today);
    EXPECT_EQ(core::logging::tail_today(65'536), "") << "no file yet";
    if (had_file) fs::rename(kept, today);
}

}  // namespace
}  // namespace tidepost

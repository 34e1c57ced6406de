// The real program started the way a user's first start goes: an empty data
// folder gets the local database at the current schema and a day log.
#include "core/db.hpp"
#include "core/logging.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace tidepost {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// Collects the first column of each row. A statement that cannot be prepared gives an empty list,
// and an error while stepping ends the list just as the last row does, so a failed query reaches
// the callers as a mismatch with the full list they expect.
std::vector<std::string> strings(core::db::Conn& c, const char* sql) {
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
    const auto app_dir = data / "TidePost";
    const auto db_path = app_dir / "quillhub.db";
    const auto stderr_file = data / "stderr.txt";
    // Port 0 lets the system pick a free port. XDG_DATA_HOME moves the data folder into the
    // temporary directory, which is why the database and logs are looked for under its TidePost
    // folder.
    auto proc = Process::spawn({program_path().string(), "--headless", "--port", "0"},
                               {.env = {{"XDG_DATA_HOME", data.path().string()}}, .stderr_file = stderr_file});

    // Read-only, so polling never creates the file itself.
    auto open_ro = [&] { return core::db::Conn::open("file:" + db_path.string() + "?mode=ro"); };
    // True once as many migrations are recorded as the program's own list holds. While the file,
    // the table or some of the rows are still to come the answer is false and the wait goes on.
    auto migrated = [&] {
        if (!std::filesystem::exists(db_path)) return false;
        auto c = open_ro();
        if (!c) return false;
        auto n = c->scalar("SELECT count(*) FROM schema_migrations");
        return n && *n && **n == static_cast<std::int64_t>(core::db::migrations().size());
    };
    ASSERT_TRUE(wait_until(migrated, 60s)) << read_file(stderr_file);
    ASSERT_TRUE(wait_until([&] { return !core::logging::files(app_dir / "logs").empty(); }, 30s)) << read_file(stderr_file);
    EXPECT_TRUE(proc.running()) << read_file(stderr_file);

    auto c = open_ro();
    ASSERT_TRUE(c);
    // The subquery sorts before group_concat joins, so one row of text comes back. The wait above
    // compares with migrations().size(), but this list is written out: a twentieth migration
    // passes the wait and fails here until the literal is extended.
    EXPECT_EQ(strings(*c, "SELECT group_concat(version) FROM (SELECT version FROM schema_migrations ORDER BY version)"),
              std::vector<std::string>{"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19"});
    // SQLite's own tables and the migration record are left out, so a migration that adds or drops
    // a table changes the 17.
    EXPECT_EQ(strings(*c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                          "AND name <> 'schema_migrations'"),
              std::vector<std::string>{"17"});
    auto day_files = core::logging::files(app_dir / "logs");
    ASSERT_EQ(day_files.size(), 1u);
    EXPECT_NE(read_file(day_files[0].second).find("[APP] 启动"), std::string::npos);

    // A request to terminate has to end in an ordinary exit with status 0. A wait that runs out
    // has no status, so that is checked before the value is read.
    ASSERT_TRUE(proc.signal(SIGTERM));
    auto status = proc.wait_for(30s);
    ASSERT_TRUE(status.has_value()) << "the program did not end on SIGTERM";
    EXPECT_EQ(*status, 0) << read_file(stderr_file);
}

// The memory map of this process's child whose environment holds `entry`.
std::string child_maps(const std::string& entry) {
    for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
        // The text reads "812 (name) S 790 ...": process id, name, state, parent id. The name may
        // itself hold spaces or brackets, so the last ')' is the anchor; four characters on, past
        // the bracket, a space, the state letter and a space, atoi reads 790. Entries without a
        // ')' are passed over.
        const auto stat = read_file(dir.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || std::atoi(stat.c_str() + close + 4) != ::getpid()) continue;
        // Entries in environ end in a zero byte. With newlines in their place and one put in
        // front, the search matches whole entries only: "A=1" is not found in "A=12", nor in
        // "BA=1".
        auto environ = read_file(dir.path() / "environ");
        std::replace(environ.begin(), environ.end(), '\0', '\n');
        if (("\n" + environ).find("\n" + entry + "\n") != std::string::npos) return read_file(dir.path() / "maps");
    }
    // No matching child gives an empty map, in which no library would be found. The caller
    // therefore looks for libsqlite3 first; otherwise its checks for absence would pass on
    // nothing.
    return {};
}

// The libraries only the attachment reader needs are the reader's: the
// running program maps none of them (they held some 4 MiB of it).
TEST(Program, LeavesTheFileFormatLibrariesToTheReader) {
    TempDir data("tidepost-start");
    const auto out = data / "stdout.txt", err = data / "stderr.txt";
    auto proc = Process::spawn({program_path().string(), "--headless", "--port", "0"},
                               {.env = {{"XDG_DATA_HOME", data.path().string()}}, .stdout_file = out, .stderr_file = err});
    // The address on standard output marks the program as up; the map is read only after that.
    ASSERT_TRUE(wait_until([&] { return read_file(out).starts_with("http://127.0.0.1:"); }, 60s)) << read_file(err);
    const auto maps = child_maps("XDG_DATA_HOME=" + data.path().string());
    ASSERT_NE(maps.find("libsqlite3"), std::string::npos);  // the program's own libraries are there
    for (const char* library : {"libpoppler", "libgsf-1", "libxml2", "libnss3", "libfreetype"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
}

}  // namespace
}  // namespace tidepost

namespace tidepost {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// Waits for a child's first line of standard output.
std::string first_line(const std::filesystem::path& out, const std::filesystem::path& err) {
    // Waiting for the newline keeps a half-written line from being taken. On a timeout the failure
    // is recorded and whatever text there is comes back, as substr up to npos is the whole text,
    // so callers still assert the address prefix before using it.
    std::string text;
    EXPECT_TRUE(wait_until(
        [&] {
            text = read_file(out);
            return text.find('\n') != std::string::npos;
        },
        60s))
        << read_file(err);
    return text.substr(0, text.find('\n'));
}

TEST(Program, GuardedWritesWaitForSignInAndTheOwnerNamesUserAndSpace) {
    TempDir dir("program-signin");
    const std::string space = "4c5d6e7f-0000-4000-8000-0123456789ab";
    write_file(dir / "seed.json",
               nlohmann::json{{"accounts",
                               {{{"email", "ann@x.com"},
                                 {"name", "Ann"},
                                 {"code", "246810"},
                                 {"teams", {{{"id", space}, {"organizationId", "org-1"}, {"name", "Sales"},
                                             {"chainRole", "team_admin"}}}}}}}}
                   .dump());
    auto gateway = Process::spawn({(std::filesystem::path(TIDEPOST_BINARY_DIR) / "gateway_standin").string(), "--seed",
                                   (dir / "seed.json").string()},
                                  {.stdout_file = dir / "gw.out", .stderr_file = dir / "gw.err"});
    // The gateway reports its address on its first line, and the program needs that address in its
    // environment, so the gateway has to be up before the program is spawned.
    auto origin = first_line(dir / "gw.out", dir / "gw.err");
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;

    auto program = Process::spawn({program_path().string(), "--headless", "--port", "0"},
                                  {.env = {{"XDG_DATA_HOME", (dir / "data").string()},
                                           {"HOME", dir.path().string()},
                                           {"TIDEPOST_GATEWAY_URL", origin},
                                           {"TIDEPOST_GATEWAY_PROJECT", "quillhub"},
                                           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                           {"DISPLAY", std::nullopt}},
                                   .stdout_file = dir / "app.out",
                                   .stderr_file = dir / "app.err"});
    auto base = first_line(dir / "app.out", dir / "app.err");
    ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
    httplib::Client http(base);
    http.set_read_timeout(30, 0);

    // The answer once start-up has finished (none when the program never answers).
    auto post = [&](const std::string& path, const nlohmann::json& body) {
        // Sends the same request every 50 ms until an answer lacks the starting header. The result
        // of the wait is not looked at: after a timeout r holds the last answer received, which
        // may still be a starting one, and the callers' status checks catch that.
        std::optional<httplib::Response> r;
        wait_until(
            [&] {
                auto got = http.Post(path, body.dump(), "application/json");
                if (got) r = *got;
                return got && !got->has_header("x-tidepost-starting");
            },
            60s, 50ms);
        return r;
    };

    auto refused = post("/api/mail-tidy", nlohmann::json::object());
    ASSERT_TRUE(refused) << read_file(dir / "app.err");
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->get_header_value("x-tidepost-login"), "required");
    EXPECT_EQ(nlohmann::json::parse(refused->body)["code"], "login_required");

    auto asked = post("/api/email-login/request-code", {{"email", "ann@x.com"}});
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->status, 200) << asked->body;
    // The address is typed in other letter case than in the seed, yet the owner comes back in
    // lower case. The space is still "personal" because the account's team has not been fetched at
    // this point.
    auto verified = post("/api/email-login/verify", {{"email", "Ann@X.com"}, {"code", "246810"}});
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->status, 200) << verified->body;
    // (the client hands the header over percent-decoded)
    EXPECT_EQ(verified->get_header_value("x-tidepost-owner"), "ann@x.com|personal");

    // The guard now connects: the account is fetched, its team space
    // remembered, and the answer is the handler's own (its refusal of a start
    // nobody confirmed).
    auto guarded = post("/api/mail-tidy", nlohmann::json::object());
    ASSERT_TRUE(guarded);
    EXPECT_NE(guarded->status, 401) << guarded->body;
    EXPECT_EQ(guarded->get_header_value("x-tidepost-owner"), "ann@x.com|" + space);
    // The file holds the bare id, without a line end, and the comparison is exact.
    EXPECT_EQ(read_file(dir / "data" / "TidePost" / "quillhub.space"), space);

    // The program is stopped while its gateway is still up. A wait that times out yields no value,
    // which is unequal to 0 and so fails too.
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for(30s), 0);
    gateway.signal(SIGTERM);
}

}  // namespace
}  // namespace tidepost

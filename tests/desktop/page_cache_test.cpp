// The page cache: freshness at the 24-hour edge, when pruning runs and what
// it removes, owner keys keeping accounts and spaces apart, and the four
// commands before start-up and while signed out.
#include "desktop/page_cache.hpp"

#include "core/util.hpp"
#include "server/session.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace tidepost {
namespace {

using nlohmann::json;
using testsupport::TempDir;

// Gives each test a database of its own in a temporary folder. dir is declared before db, so the
// folder exists before the database is opened and is removed only after db is gone.
struct Fixture {
    TempDir dir;
    core::db::Db db;

    Fixture() {
        auto d = core::db::Db::open(dir / "quillhub.db");
        EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text());
        db = d ? *d : core::db::Db::at(dir / "quillhub.db");
        // The counter is shared by the whole process, so each fixture sets it again. A test about
        // pruning has to set its own value after building the fixture, or this line overwrites it.
        desktop::page_cache::WRITES = 1;  // most tests do not want the first-write prune
    }

    // Gives -1 when the query fails or has no row, a value no count can have, so a comparison with
    // an expected count fails as well.
    std::int64_t scalar(const std::string& sql) {
        auto c = db.conn();
        EXPECT_TRUE(c);
        auto r = c->scalar(sql);
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return r && *r ? **r : -1;
    }
    // ASSERT leaves only this helper: the failure is recorded, but the calling test carries on.
    void exec(const std::string& sql) {
        auto c = db.conn();
        ASSERT_TRUE(c);
        auto r = c->exec(sql);
        ASSERT_TRUE(r) << r.error().text();
    }

    // A state whose session is signed in as `email` (or signed out).
    core::state::AppState app(std::optional<std::string> email) {
        // Copies of the state share one session through the shared pointer. A test can therefore
        // sign in another account on its own copy after handing the state to a registry, and the
        // commands see the change.
        core::state::AppState s;
        s.db = db;
        s.session = std::make_shared<server::session::Session>();
        if (email) s.session->save(server::session::Tokens{*email, "token", 0, "refresh"});
        return s;
    }
};

// Group, status and content type are fixed; tests vary only the path, the time and the body.
desktop::page_cache::Entry entry(std::string path, std::int64_t at, std::string body = "{}") {
    return {std::move(path), "works", 200, "application/json", std::move(body), at};
}

// A fixed "now" in milliseconds, passed in by hand so that ages come out exact whatever the clock
// says.
constexpr std::int64_t kNow = 1'717'200'000'000;

// A day is 24 * 60 * 60 * 1000 = 86,400,000 ms, and an answer is fresh only while its age is below
// that: 86,399,999 is served, 86,400,000 is not. A negative age counts as fresh.
TEST(PageCache, FreshnessAtTheTwentyFourHourEdge) {
    struct Case {
        std::int64_t age_ms;
        bool fresh;
    };
    const Case cases[] = {
        {86'400'000, false}, {86'399'999, true}, {86'400'001, false}, {0, true}, {-60'000, true},  // page clock ahead
    };
    for (const auto& k : cases) {
        Fixture f;
        // The write is told a time 5 ms before the read. With one time for both, the used_at check
        // below could not tell the read's refresh from the value left by the write.
        ASSERT_TRUE(desktop::page_cache::put(f.db, "a@x|personal", entry("/api/works", kNow - k.age_ms), kNow - 5));
        auto got = desktop::page_cache::get(f.db, "a@x|personal", "/api/works", kNow);
        // Two layers: the outer result says whether the database worked, the inner optional
        // whether a fresh row was found.
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(got->has_value(), k.fresh) << "age " << k.age_ms;
        if (k.fresh) {
            EXPECT_EQ((*got)->at, kNow - k.age_ms);
            EXPECT_EQ(f.scalar("SELECT used_at FROM page_cache"), kNow) << "a read refreshes used_at";
        } else {
            EXPECT_EQ(f.scalar("SELECT count(*) FROM page_cache"), 0) << "an expired read deletes the row";
        }
    }
}

TEST(PageCache, StoredAnswerComesBackAsStored) {
    Fixture f;
    // Non-ASCII text, a line break, quotes, a backslash and a tab all have to survive, as do a
    // status other than 200 and the percent-encoded query in the path.
    desktop::page_cache::Entry e{"/api/inbox?page=2&q=%E5%8F%91", "inbox", 404, "text/plain; charset=utf-8",
                        "第一行\n\"quoted\" \\ tab\t end", kNow};
    ASSERT_TRUE(desktop::page_cache::put(f.db, "a@x|personal", e, kNow));
    auto got = desktop::page_cache::get(f.db, "a@x|personal", e.path, kNow + 1);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(desktop::page_cache::to_json(**got), desktop::page_cache::to_json(e));
    // The JSON library keeps object keys sorted, so the text runs from "at" to "status" whatever
    // order they were set in.
    EXPECT_EQ(desktop::page_cache::to_json(e).dump(),
              R"({"at":1717200000000,"body":"第一行\n\"quoted\" \\ tab\t end","contentType":"text/plain; charset=utf-8",)"
              R"("group":"inbox","path":"/api/inbox?page=2&q=%E5%8F%91","status":404})");
}

// Pruning runs on the first write after start and then on every 50th: an
// expired row planted before each write shows which writes pruned.
TEST(PageCache, PruningRunsOnTheFirstAndFiftyFirstWrite) {
    Fixture f;
    desktop::page_cache::WRITES = 0;
    std::vector<int> pruned;
    for (int write = 1; write <= 51; ++write) {
        // The last two values are the stored time and the last use, both far in the past. OR
        // REPLACE is needed because the row from the round before is still there whenever that
        // write did not prune.
        f.exec("INSERT OR REPLACE INTO page_cache VALUES ('old|personal', '/api/stale', 'g', 200, 't', 'b', 1, 1)");
        ASSERT_TRUE(desktop::page_cache::put(f.db, "a@x|personal", entry("/api/works", kNow), kNow));
        if (f.scalar("SELECT count(*) FROM page_cache WHERE path = '/api/stale'") == 0) pruned.push_back(write);
    }
    // Starting from 0, the counter stands at 0 before write 1 and at 50 before write 51.
    EXPECT_EQ(pruned, (std::vector<int>{1, 51}));
}

TEST(PageCache, PruningKeepsTheTwoThousandMostRecentlyUsedOfAllOwners) {
    Fixture f;
    auto c = f.db.conn();
    ASSERT_TRUE(c);
    // One transaction covers all the inserts, sparing a commit for each. It has to be committed
    // before the put, because an open write transaction in SQLite keeps other connections from
    // writing.
    ASSERT_TRUE(c->exec("BEGIN"));
    auto st = c->prepare("INSERT INTO page_cache VALUES (?1, ?2, 'g', 200, 't', 'b', ?3, ?4)");
    ASSERT_TRUE(st);
    // 2,000 fresh rows of three owners; row i was used at 1,000 + i, except
    // that the owner of row 0 read it last.
    for (int i = 0; i < 2000; ++i) {
        st->reset();
        st->bind_all("owner" + std::to_string(i % 3) + "|personal", "/api/p" + std::to_string(i), kNow,
                     std::int64_t{1000 + (i == 0 ? 5000 : i)});
        ASSERT_TRUE(st->run());
    }
    ASSERT_TRUE(c->exec("COMMIT"));
    // At 50 the next write is a pruning one. It makes 2,001 rows, so one must go: row 0 was last
    // used at 6,000 and row 1 at 1,001, which makes row 1 the oldest. All rows are stored at kNow,
    // so none leaves for its age.
    desktop::page_cache::WRITES = 50;
    ASSERT_TRUE(desktop::page_cache::put(f.db, "someone|personal", entry("/api/new", kNow), kNow));
    EXPECT_EQ(f.scalar("SELECT count(*) FROM page_cache"), 2000);
    EXPECT_EQ(f.scalar("SELECT count(*) FROM page_cache WHERE path = '/api/p1'"), 0) << "least recently used goes";
    EXPECT_EQ(f.scalar("SELECT count(*) FROM page_cache WHERE path IN ('/api/p0', '/api/p2', '/api/new')"), 3);
}

// The owner key is the signed-in address, a bar, and the space named in the quillhub.space file,
// or "personal" without that file. The test switches file and account in turn and checks which
// stored body each key brings back.
TEST(PageCache, OwnerKeysKeepAccountsAndSpacesApart) {
    Fixture f;
    core::state::Registry reg;
    auto s = f.app("a@x");
    ASSERT_TRUE(reg.manage(s));
    const std::string team = "0f8fad5b-d9cb-469f-a165-70867728950e";
    auto space_file = f.dir / "quillhub.space";

    EXPECT_EQ(desktop::page_cache::cmd_owner(reg).value(), json("a@x|personal"));
    auto put = [&](const std::string& body) {
        // The commands take no time argument and go by the real clock, so the entry is stamped
        // with the current time; with kNow it would already have expired when read back.
        auto r = desktop::page_cache::cmd_put(reg, {{"entry", desktop::page_cache::to_json(entry("/api/works", core::util::now_millis(), body))}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, json(nullptr));
    };
    auto body = [&]() -> json {
        auto r = desktop::page_cache::cmd_get(reg, {{"path", "/api/works"}});
        EXPECT_TRUE(r) << r.error();
        return r && !r->is_null() ? (*r)["body"] : json(nullptr);
    };
    put("personal");
    // The line end written here must not become part of the key, as the next check shows.
    testsupport::write_file(space_file, team + "\n");
    EXPECT_EQ(desktop::page_cache::cmd_owner(reg).value(), json("a@x|" + team));
    EXPECT_EQ(body(), json(nullptr)) << "another space's row is not seen";
    put("team");
    s.session->save(server::session::Tokens{"b@x", "token", 0, "refresh"});
    EXPECT_EQ(body(), json(nullptr)) << "another account's row is not seen";
    s.session->save(server::session::Tokens{"a@x", "token", 0, "refresh"});
    EXPECT_EQ(body(), json("team"));
    std::filesystem::remove(space_file);
    EXPECT_EQ(body(), json("personal"));
    EXPECT_EQ(f.scalar("SELECT count(*) FROM page_cache"), 2);

    // Removing a path that was never stored succeeds with null, like a real removal.
    EXPECT_EQ(desktop::page_cache::cmd_remove(reg, {{"path", "/api/never"}}).value(), json(nullptr));
    EXPECT_EQ(desktop::page_cache::cmd_remove(reg, {{"path", "/api/works"}}).value(), json(nullptr));
    EXPECT_EQ(body(), json(nullptr));
    EXPECT_EQ(f.scalar("SELECT count(*) FROM page_cache"), 1) << "only the personal row goes";
}

TEST(PageCache, SignedOutCommandsAnswerNullAndTouchNothing) {
    Fixture f;
    // This row belongs to an account that is no longer signed in. Null is also the normal answer
    // of put, remove and a get that finds nothing, so only the row count and the untouched used_at
    // prove that the commands did nothing.
    ASSERT_TRUE(desktop::page_cache::put(f.db, "a@x|personal", entry("/api/works", kNow), kNow));
    core::state::Registry reg;
    ASSERT_TRUE(reg.manage(f.app(std::nullopt)));
    EXPECT_EQ(desktop::page_cache::owner(*reg.get()), std::nullopt);
    EXPECT_EQ(desktop::page_cache::cmd_owner(reg).value(), json(nullptr));
    EXPECT_EQ(desktop::page_cache::cmd_get(reg, {{"path", "/api/works"}}).value(), json(nullptr));
    EXPECT_EQ(desktop::page_cache::cmd_put(reg, {{"entry", desktop::page_cache::to_json(entry("/api/other", kNow))}}).value(), json(nullptr));
    EXPECT_EQ(desktop::page_cache::cmd_remove(reg, {{"path", "/api/works"}}).value(), json(nullptr));
    EXPECT_EQ(f.scalar("SELECT count(*) FROM page_cache"), 1);
    EXPECT_EQ(f.scalar("SELECT used_at FROM page_cache"), kNow);
}

TEST(PageCache, CommandsBeforeStartUpSayItIsStarting) {
    // Nothing is handed to this registry, the condition of a program still starting. All four
    // commands must return the same error text instead of null, which would read as an ordinary
    // empty answer.
    core::state::Registry reg;
    json e = desktop::page_cache::to_json(entry("/api/works", kNow));
    const desktop::page_cache::CommandResult results[] = {
        desktop::page_cache::cmd_owner(reg),
        desktop::page_cache::cmd_get(reg, {{"path", "/api/works"}}),
        desktop::page_cache::cmd_put(reg, {{"entry", e}}),
        desktop::page_cache::cmd_remove(reg, {{"path", "/api/works"}}),
    };
    for (const auto& r : results) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "正在启动，请稍候");
    }
}

TEST(PageCache, EntryArgumentMustCarryAllSixKeysWithTheirTypes) {
    json good = desktop::page_cache::to_json(entry("/api/works", kNow));
    EXPECT_TRUE(desktop::page_cache::from_json(good).has_value());
    struct Case {
        const char* what;
        // Spoils one key of a fresh copy of the good entry, so a case that is wrongly accepted
        // points at that key alone.
        std::function<void(json&)> spoil;
    };
    const Case cases[] = {
        {"no body", [](json& j) { j.erase("body"); }},
        {"status too big", [](json& j) { j["status"] = 65536; }},
        {"negative status", [](json& j) { j["status"] = -1; }},
        {"fractional at", [](json& j) { j["at"] = 1.5; }},
        {"at as text", [](json& j) { j["at"] = "1"; }},
        {"path not text", [](json& j) { j["path"] = 7; }},
    };
    for (const auto& k : cases) {
        json j = good;
        k.spoil(j);
        EXPECT_FALSE(desktop::page_cache::from_json(j).has_value()) << k.what;
    }
    // The accepted edges: status goes up to 65,535, one below the refused 65,536, while a negative
    // time is allowed.
    json max = good;
    max["status"] = 65535;
    max["at"] = -5;
    ASSERT_TRUE(desktop::page_cache::from_json(max).has_value());
    EXPECT_EQ(desktop::page_cache::from_json(max)->status, 65535);
    EXPECT_EQ(desktop::page_cache::from_json(max)->at, -5);
}

}  // namespace
}  // namespace tidepost

// The analytics queue: what an event may carry (property cleaning, the
// locale, the landing page), the upgrade of a queue from before rows had
// owners, the 5000-row limit, and the channel that drops rather than
// blocks when full.
#include "core/db.hpp"
#include "diagnostics/analytics.hpp"
#include "diagnostics/analytics_queue.hpp"
#include "diagnostics/analytics_state.hpp"
#include "support/logs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

using namespace tidepost::diagnostics::analytics;
namespace ts = tidepost::testsupport;
using nlohmann::json;

namespace {

// Matches may overlap, because the search resumes one character after the last hit: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Calls clean_map directly, with no queue or file behind it. The dropped names are compared in
// order as well as by content. A json object iterates its keys sorted by byte value, so "Email" is
// expected before "SUBJECT" whichever way the input was written.
TEST(AnalyticsQueue, PropertyCleaning) {
    // The outer map counts as level 1, so "a" sits on level 1 and "f" on level 6. Only "f" goes;
    // "e" stays behind as an empty object, and the dropped list names the inner key, not the path
    // to it.
    json six_deep = {{"a", {{"b", {{"c", {{"d", {{"e", {{"f", 1}}}}}}}}}}}};
    json expected_deep = {{"a", {{"b", {{"c", {{"d", {{"e", json::object()}}}}}}}}}};
    struct Case {
        const char* what;
        json in;
        json out;
        std::vector<std::string> dropped;
    } cases[] = {
        {"a sensitive name in any case", {{"Email", "x"}, {"SUBJECT", "y"}, {"count", 3}}, {{"count", 3}}, {"Email", "SUBJECT"}},
        {"a host name under a _domain key", {{"email_domain", "example.com"}, {"mail_domain", "bob@example.com"}},
         {{"email_domain", "example.com"}, {"mail_domain", "bob@example.com"}}, {}},
        {"an address inside a text", {{"note", "write to bob@example.com please"}}, json::object(), {"note"}},
        {"a handle is no address", {{"note", "@team.lead asked"}, {"at", "a@b"}}, {{"note", "@team.lead asked"}, {"at", "a@b"}}, {}},
        {"a dotted IPv4 inside a text", {{"where", "from host:10.1.2.3 today"}}, json::object(), {"where"}},
        {"a version is no address", {{"version", "0.1.9"}, {"many", "1.2.3.4.5"}}, {{"version", "0.1.9"}, {"many", "1.2.3.4.5"}}, {}},
        {"4,096 characters kept, 4,097 dropped", {{"ok", std::string(4096, 'x')}, {"long", std::string(4097, 'x')}},
         {{"ok", std::string(4096, 'x')}}, {"long"}},
        {"markup in any case", {{"html_part", "<SCRIPT>alert(1)"}, {"u", "file:/etc"}}, json::object(), {"html_part", "u"}},
        {"six levels lose the innermost", six_deep, expected_deep, {"f"}},
        {"nulls, flags and numbers stay", {{"n", nullptr}, {"b", true}, {"x", 1.5}}, {{"n", nullptr}, {"b", true}, {"x", 1.5}}, {}},
    };
    for (const auto& c : cases) {
        // A fresh list for each case, so that names dropped by one case cannot show up in the
        // comparison of the next.
        std::vector<std::string> dropped;
        EXPECT_EQ(clean_map(c.in, 1, dropped), c.out) << c.what;
        EXPECT_EQ(dropped, c.dropped) << c.what;
    }
    // Arrays keep their first 100 elements; bad elements leave alone.
    json numbers = json::array();
    for (int i = 0; i < 150; ++i) numbers.push_back(i);
    std::vector<std::string> dropped;
    // Two different losses in one call: "ids" is too long but all its elements are fine, "notes"
    // is short but holds an address.
    auto kept = clean_map(json{{"ids", numbers}, {"notes", {"fine", "x@y.org"}}}, 1, dropped);
    // Asserted rather than expected, since back() on the next line needs a non-empty array.
    ASSERT_EQ(kept["ids"].size(), 100u);
    EXPECT_EQ(kept["ids"].back(), 99);
    EXPECT_EQ(kept["notes"], json::array({"fine"}));
    // Removing one element reports the key of its array, although the key itself stays in the
    // result. Cutting "ids" from 150 elements to 100 is not reported at all.
    EXPECT_EQ(dropped, std::vector<std::string>{"notes"});
}

// locale_of reads its variables through a function passed in, so the cases run without touching
// the environment of the test process.
TEST(AnalyticsQueue, Locale) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::optional<std::string> locale;
    } cases[] = {
        {{{"LANG", "de_DE.UTF-8"}}, "de-DE"},                       // LC_ALL unset
        {{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, std::nullopt},  // set LC_ALL wins, and "C" is too short
        {{{"LC_ALL", "POSIX"}}, std::nullopt},
        {{{"LC_ALL", "x"}}, std::nullopt},
        {{{"LC_ALL", ""}, {"LANG", "fr_FR"}}, std::nullopt},
        {{{"LC_ALL", "zh_CN.GB18030"}}, "zh-CN"},
        {{{"LC_ALL", "\xff\xfe"}, {"LANG", "ja_JP.UTF-8"}}, "ja-JP"},  // not Unicode: LANG instead
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The lookup keeps unset (nullopt) apart from set but empty. The case with an empty LC_ALL
        // depends on this: the empty value still counts as set, so LANG with fr_FR is not
        // consulted and there is no locale.
        auto env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional(it->second);
        };
        EXPECT_EQ(locale_of(env), c.locale) << (c.env.empty() ? "none" : c.env.begin()->second);
    }
}

// Member order matters here: dir is built before and destroyed after the state and the queue,
// which both keep their files in it.
struct QueueWorld {
    ts::TempDir dir{"analytics-queue"};
    LocalState state{dir.path() / "analytics.json", "TidePost"};
    Queue queue = *Queue::open(dir.path() / "analytics.db");
    // The lookup answers for LANG alone, so the locale in a stored body is de-DE whatever the
    // machine running the test has set.
    Origin origin{"0.1.9", "linux", "x86_64", [](const char* name) -> std::optional<std::string> {
                      if (std::string_view(name) == "LANG") return "de_DE.UTF-8";
                      return std::nullopt;
                  }};

    // Takes one event through accept and reads back the row with the highest seq, which is the
    // newest. The owner is a column of its own, so it is added to the parsed body under "(owner)"
    // to let a test check both in one object. Null means the table is empty.
    json accepted(const std::string& name, const json& props, const std::string& owner = "") {
        accept(queue, {name, props, std::chrono::system_clock::now()}, &state, origin, owner, 1'700'000'000);
        auto st = queue.conn().query("SELECT body, owner FROM analytics_queue ORDER BY seq DESC LIMIT 1");
        if (!st || !*st->step()) return nullptr;
        auto body = json::parse(st->text(0));
        body["(owner)"] = st->text(1);
        return body;
    }
};

TEST(AnalyticsQueue, TheEventBody) {
    QueueWorld w;
    auto body = w.accepted("feature_used", {{"feature", "works"}, {"landing_page", "spring-sale"}}, "0123456789abcdef");
    EXPECT_EQ(body["event_name"], "feature_used");
    EXPECT_EQ(body["source"], "desktop");
    EXPECT_EQ(body["install_id"], w.state.persisted().install_id);
    EXPECT_EQ(body["session_id"], w.state.session_id());
    EXPECT_EQ(body["os"], "linux");
    EXPECT_EQ(body["arch"], "x86_64");
    EXPECT_EQ(body["locale"], "de-DE");
    EXPECT_EQ(body["landing_page"], "spring-sale");  // promoted
    // Compares the whole object: promotion has to move landing_page out of the properties, not
    // copy it.
    EXPECT_EQ(body["properties"], (json{{"feature", "works"}}));
    EXPECT_EQ(body["(owner)"], "0123456789abcdef");
    auto at = body["occurred_at"].get<std::string>();
    // For example 2023-11-14T22:13:20.123+00:00: 10 for the date, 1 for the T, 8 for the time, 4
    // for the milliseconds and 6 for the offset make 29.
    EXPECT_EQ(at.size(), 29u) << at;  // milliseconds and a numeric offset
    EXPECT_NE(at.back(), 'Z');

    // A landing page that is no slug is gone, not promoted.
    body = w.accepted("signup_completed", {{"landing_page", "Spring"}});
    EXPECT_FALSE(body.contains("landing_page"));
    EXPECT_EQ(body["properties"], json::object());

}

// Four texts of 4000 and one of 348, plus the 36 bytes around them, make exactly 16384; with 349
// it is one byte too many. Each text stays under the 4096 characters allowed for a single value,
// so only the limit on the total can act.
TEST(AnalyticsQueue, SixteenKiBOfPropertiesIsTheLimit) {
    // {"a":"…","b":"…","c":"…","d":"…","e":"…"} is 36 bytes around the texts.
    for (auto [last, kept] : {std::pair{348, true}, {349, false}}) {
        QueueWorld w;
        json props = {{"e", std::string(last, 'e')}};
        for (const char* k : {"a", "b", "c", "d"}) props[k] = std::string(4000, k[0]);
        // Checks the arithmetic on the real serialised text first, so a wrong sum fails here and
        // not as a wrong verdict on the limit.
        ASSERT_EQ(props.dump().size(), 16384u + (kept ? 0 : 1));
        auto body = w.accepted("feature_used", props);
        ASSERT_TRUE(body.is_object());
        EXPECT_EQ(body["event_name"], "feature_used");  // stored either way
        // Past the limit the properties go as a whole; none of the five is kept because it would
        // still fit.
        EXPECT_EQ(body["properties"].size(), kept ? 5u : 0u) << last;
    }
}

// The old table has no owner column, so nothing tells whose event a row is. A batch for a
// signed-in account also takes owner-less rows of any name, so an old feature_used row left in
// place would go out under whichever account signed in next. Opening therefore deletes all but the
// anonymous names.
TEST(AnalyticsQueue, AnOldQueueKeepsOnlyItsAnonymousEvents) {
    ts::TempDir dir{"analytics-queue"};
    const auto file = dir.path() / "analytics.db";
    {
        // The inner block closes this connection before Queue::open works on the same file.
        auto c = tidepost::core::db::Conn::open(file);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec("CREATE TABLE analytics_queue (seq INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL "
                            "UNIQUE, event_name TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL);"
                            "INSERT INTO analytics_queue (event_id, event_name, body, created_at) VALUES"
                            " ('1', 'app_first_launch', '{}', 1), ('2', 'login_succeeded', '{}', 1),"
                            " ('3', 'app_session_started', '{}', 1), ('4', 'feature_used', '{}', 1)"));
    }
    auto q = Queue::open(file);
    ASSERT_TRUE(q) << q.error();
    auto st = q->conn().query("SELECT event_name, owner FROM analytics_queue ORDER BY seq");
    std::vector<std::string> left;
    while (*st->step()) left.push_back(st->text(0) + "/" + st->text(1));
    // Nothing after the slash means an empty owner, which the upgrade gives to the rows it keeps.
    EXPECT_EQ(left, (std::vector<std::string>{"app_first_launch/", "app_session_started/"}));
    // Opening again changes nothing.
    ASSERT_TRUE(Queue::open(file));
}

// The seed rows go in by plain SQL, past accept, so the table is exactly full before the one event
// under test. That event makes 5001 rows, and the row with the lowest seq, seed-0, has to give
// way.
TEST(AnalyticsQueue, TheNewest5000RowsAreKept) {
    QueueWorld w;
    auto& c = w.queue.conn();
    // One transaction for all the seed rows, instead of 5000 separate commits.
    ASSERT_TRUE(c.exec("BEGIN"));
    for (int i = 0; i < 5000; ++i)
        ASSERT_TRUE(c.execute("INSERT INTO analytics_queue (event_id, event_name, body, created_at) VALUES (?1, 'x', '{}', 1)",
                              "seed-" + std::to_string(i)));
    ASSERT_TRUE(c.exec("COMMIT"));
    w.accepted("feature_used", json::object());
    EXPECT_EQ(*w.queue.count(), 5000);
    EXPECT_EQ(**c.scalar("SELECT COUNT(*) FROM analytics_queue WHERE event_id = 'seed-0'"), 0);
    EXPECT_EQ(**c.scalar("SELECT COUNT(*) FROM analytics_queue WHERE event_id = 'seed-1'"), 1);
}

// What left the queue leaves its file too: shrinking copies the
// write-ahead log into the database and cuts the log to nothing, however
// little it holds (the log's own limit would let it keep a megabyte).
TEST(AnalyticsQueue, ShrinkingCutsTheLogToNothing) {
    QueueWorld w;
    const auto log_file = w.dir.path() / "analytics.db-wal";
    // About 200,000 bytes of bodies, well below the megabyte the log may keep, so its own limit
    // cannot be what empties it.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(w.queue.insert("event-" + std::to_string(i), "feature_used", std::string(4000, 'x'), 1, ""));
    ASSERT_EQ(w.queue.clear(), 50);
    // Deleting the rows leaves the log with content, so the zero further down is the work of
    // shrink_log.
    ASSERT_GT(std::filesystem::file_size(log_file), 0u);
    ASSERT_TRUE(w.queue.shrink_log());
    // The file has to be still there with no bytes in it: file_size throws when it is missing.
    EXPECT_EQ(std::filesystem::file_size(log_file), 0u);
    EXPECT_EQ(*w.queue.count(), 0);
}

// An owner on a row decides first: only that account gets it. The name matters only for owner-less
// rows, and only when nobody is signed in.
TEST(AnalyticsQueue, ABatchTakesOnlyTheRowsItsSenderMaySend) {
    QueueWorld w;
    struct Row {
        const char* name;
        const char* owner;
    } rows[] = {
        {"app_first_launch", "a1a1a1a1a1a1a1a1"},     // 1: an account's, though anonymous by name
        {"app_session_started", ""},                  // 2
        {"feature_used", ""},                         // 3: owner-less, but not anonymous by name
        {"app_session_started", "a1a1a1a1a1a1a1a1"},  // 4
        {"login_succeeded", "b2b2b2b2b2b2b2b2"},      // 5: another account's
    };
    // Rows enter a new table one by one, so seq runs from 1 to 5 and matches the numbers beside
    // the rows.
    int n = 0;
    for (const auto& r : rows)
        ASSERT_TRUE(w.queue.insert("e" + std::to_string(++n), r.name, "{}", 1, r.owner));
    auto seqs = [&](const std::optional<std::string>& owner) {
        std::vector<std::int64_t> out;
        // The limit of 51 is far above the five rows, so what is left out is left out by the owner
        // rule alone.
        auto batch = w.queue.batch(owner, 51);
        for (const auto& r : *batch) out.push_back(r.seq);
        return out;
    };
    EXPECT_EQ(seqs(std::nullopt), (std::vector<std::int64_t>{2}));  // signed out: owner-less anonymous events only
    EXPECT_EQ(seqs("a1a1a1a1a1a1a1a1"), (std::vector<std::int64_t>{1, 2, 3, 4}));
    // Row 1 is missing although its name is an anonymous one, because it belongs to the other
    // account.
    EXPECT_EQ(seqs("b2b2b2b2b2b2b2b2"), (std::vector<std::int64_t>{2, 3, 5}));
}

// Nothing reads from the channel until the drain at the end, so exactly 1000 offers fit. A drop is
// logged when the number of drops before it is a multiple of 100, that is on the 1st and the
// 101st.
TEST(AnalyticsQueue, AFullChannelDropsAndLogsEveryHundredthDrop) {
    Channel channel(1000);
    std::atomic<std::uint64_t> dropped{0};
    ts::LogSince log;
    for (int i = 0; i < 1000; ++i) offer(channel, dropped, "feature_used", json::object());
    EXPECT_EQ(occurrences(log.text(), "[ANALYTICS] 通道满了，丢弃事件"), 0u);
    offer(channel, dropped, "feature_used", json::object());  // the 1001st: dropped and logged
    EXPECT_EQ(occurrences(log.text(), "[ANALYTICS] 通道满了，丢弃事件"), 1u);
    // Drops 2 to 100, all of them silent.
    for (int i = 0; i < 99; ++i) offer(channel, dropped, "feature_used", json::object());
    EXPECT_EQ(occurrences(log.text(), "[ANALYTICS] 通道满了，丢弃事件"), 1u);
    offer(channel, dropped, "feature_used", json::object());  // the 101st drop
    EXPECT_EQ(occurrences(log.text(), "[ANALYTICS] 通道满了，丢弃事件"), 2u);
    EXPECT_EQ(dropped.load(), 101u);
    // The events that were accepted are all still there, and none of the 101 dropped ones got in.
    EXPECT_EQ(channel.drain().size(), 1000u);
}

TEST(AnalyticsQueue, TheAccountKey) {
    // The first 8 bytes of SHA-256("alice@example.com").
    EXPECT_EQ(account_key(" Alice@Example.COM "), account_key("alice@example.com"));
    // Eight bytes written as two hex digits each.
    EXPECT_EQ(account_key("alice@example.com")->size(), 16u);
    EXPECT_EQ(*account_key("alice@example.com"), "ff8d9819fc0e12bf");
    EXPECT_FALSE(account_key(std::nullopt));
}

}  // namespace

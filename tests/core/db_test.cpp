// The local database: the schema the fifteen migrations build, the runner's
// bookkeeping (skips, gaps, unknown versions, failures and their rollback),
// the foreign-key check after the mailbox table is rebuilt, the mail id
// recompute, the profile row and the connection settings.
#include "core/db.hpp"

#include "core/logging.hpp"
#include "core/mail_id.hpp"
#include "core/util.hpp"
#include "support/env.hpp"
#include "support/logs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace tidepost {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Runs a query and returns the first column of each row as text. A step error and the end of the
// rows both leave the loop, so the result holds what was read until then. When the query cannot be
// prepared, the test is marked failed and the list is empty, so the caller still runs on.
std::vector<std::string> column_strings(core::db::Conn& c, const std::string& sql) {
    auto st = c.query(sql);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
    std::vector<std::string> out;
    if (!st) return out;
    while (true) {
        // The step result has two layers: the outer one says whether stepping worked, the inner
        // one whether there is a row to read.
        auto row = st->step();
        if (!row || !*row) break;
        out.push_back(st->text(0));
    }
    return out;
}

// Turns a list into one string that can be compared with a literal: {"1", "2"} gives "1,2". An
// empty list and a list holding one empty string both give "", so where the number of rows matters
// the tests compare the vector or its size instead.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

// Reads one integer. A failed query and a missing value both come back as -1, which no row count
// can equal, so a caller's comparison fails as well and does not pass by accident on 0.
std::int64_t count(core::db::Conn& c, const std::string& sql) {
    auto r = c.scalar(sql);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r && *r ? **r : -1;
}

// Opens a bare connection: no migration runs and no profile row is written. The tests rely on this
// to look at a file, or to damage it, between two starts.
core::db::Conn connect(const std::filesystem::path& p) {
    auto c = core::db::Conn::open(p);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return std::move(*c);
}

// Does a full start: opens the file, applies the migrations that are not recorded and makes the
// profile row. After a failure it records the error and still hands back a `Db` for the path,
// since the helper has to return something; the test goes on and its later checks report too.
core::db::Db open_ok(const std::filesystem::path& p) {
    auto d = core::db::Db::open(p);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text());
    return d ? *d : core::db::Db::at(p);
}

// The migrations up to and including `last`, as an older build had them.
std::vector<core::db::Migration> up_to(std::int64_t last) {
    std::vector<core::db::Migration> out;
    for (const auto& m : core::db::migrations())
        if (m.version <= last) out.push_back(m);
    // Filters by version number and keeps the list's order, so `up_to(9)` yields the migrations 1
    // to 9.
    return out;
}

// A database file at an older schema version, as an older build left it.
void build_old(const std::filesystem::path& p, std::int64_t last) {
    // Goes through `migrate` and not `Db::open`, so the file gets the tables but no profile row.
    // The connection closes when the helper returns, before the test opens the file itself. A
    // failed assertion leaves only this helper; the calling test continues.
    auto c = connect(p);
    auto r = core::db::migrate(c, up_to(last));
    ASSERT_TRUE(r.has_value()) << r.error().text();
}

// Every table and its columns in physical order: the file format.
const std::map<std::string, std::string> kTables = {
    {"profile", "id,display_name,email,created_at"},
    {"mailbox_connections",
     "id,provider,email,status,settings,sync_cursor,last_synced_at,last_error,created_at,updated_at,server_linked,team_id"},
    {"email_messages",
     "id,mailbox_id,folder,uid_validity,uid,rfc_message_id,in_reply_to,references_header,subject,sender_name,"
     "sender_address,to_recipients,cc_recipients,bcc_recipients,reply_to,received_at,body_preview,body_text,body_html,"
     "has_attachments,is_read,size_bytes,raw,processing_status,ai_labels,importance,importance_score,ai_summary,"
     "ai_reason,action_type,handling_state,done_source,snooze_until,state_changed_at,state_actor_type,state_reason,"
     "deleted_at,purged_at,created_at,labels_edited_at,registered,mail_id"},
    {"email_attachments",
     "id,email_message_id,part_index,filename,content_type,content_id,is_inline,size_bytes,created_at,server_id,"
     "content_hash,extracted_text,processed,attempts,retry_at"},
    {"email_handling_events",
     "id,email_message_id,event_kind,action_key,from_state,to_state,actor_type,reason,metadata,created_at"},
    {"sent_email_messages",
     "id,mailbox_id,source_email_message_id,reply_mode,to_recipients,cc_recipients,bcc_recipients,subject,body_text,"
     "body_html,attachments,signature_text,status,error_message,message_id,sent_at,created_at"},
    {"mail_signatures", "email,html,images,updated_at"},
    {"email_labels",
     "key,parent_key,name,description,examples,color,enabled,allow_overlap,visibility,visible_profile_ids,sort_order,"
     "created_at,updated_at"},
    {"mail_auto_no_action_rules", "id,name,enabled,priority,conditions,created_at,updated_at"},
    {"zul_reclassify_jobs", "team_id,organization_id,label_keys,subjects,include_untagged,cursor,created_at,updated_at"},
    {"page_cache", "owner,path,grp,status,content_type,body,at,used_at"},
    {"mail_fetch_failures", "mailbox_id,uid_validity,uid,failures,last_error,skipped_at,updated_at"},
    {"mail_tidy_jobs",
     "id,team_id,organization_id,profile_id,steps,scope,state,phase,cursor_id,total,processed,counters,failed_ids,note,"
     "created_at,updated_at,finished_at"},
    {"mail_tidy_group_items", "job_id,email_id,queue_job_id,status,error,created_at,updated_at"},
    {"guidance_publish_pending", "profile_id,organization_id,team_id,draft_id,kept,published,after,revision,created_at"},
    {"mail_tidy_ledger", "job_id,step,email_id,outcome,detail"},
    {"work_replan_pending", "profile_id,organization_id,team_id,mark_id,remind_hour,created_at"},
};

// Named indexes (automatic ones of UNIQUE / PRIMARY KEY left out).
const std::set<std::string> kIndexes = {
    "email_messages_received",  "email_messages_state",        "email_messages_mailbox",
    "email_messages_rfc_id",    "email_messages_unregistered", "email_messages_mail_id",
    "email_attachments_email",  "email_attachments_server",    "email_handling_events_email",
    "sent_email_messages_source", "mailbox_connections_space_email", "idx_page_cache_used",
    "mail_tidy_jobs_active",    "mail_tidy_jobs_team",         "mail_tidy_group_items_status",
    "mail_tidy_ledger_outcome", "mail_tidy_ledger_email",
};

TEST(Db, FreshStartBuildsTheWholeSchemaAndOneProfileRow) {
    TempDir dir;
    // The display name of the new profile row is taken from the environment, so it is pinned here
    // to give the check on "tester" a known answer.
    ScopedEnv user("USER", "tester");
    auto path = dir / "quillhub.db";
    open_ok(path);
    ASSERT_TRUE(std::filesystem::exists(path));
    auto c = connect(path);

    // The versions are spelled out, so a new migration has to be added here, and to the counts of
    // 19 and 20 in the tests below.
    EXPECT_EQ(joined(column_strings(c, "SELECT version FROM schema_migrations ORDER BY version")),
              "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19");
    for (const auto& at : column_strings(c, "SELECT applied_at FROM schema_migrations")) {
        // The length fixes the form with milliseconds: "2024-06-01T00:00:00.000Z" has 24
        // characters. Length and final Z alone would let a malformed date through, hence the parse
        // as well.
        ASSERT_EQ(at.size(), 24u) << at;
        EXPECT_EQ(at.back(), 'Z') << at;
        EXPECT_TRUE(core::util::parse_rfc3339(at).has_value()) << at;
    }

    std::set<std::string> tables;
    for (auto& t : column_strings(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                     "AND name <> 'schema_migrations'"))
        tables.insert(t);
    // The count and the loop belong together. The loop finds a table that is missing or has other
    // columns, but not an extra one; 17 is the number of entries in `kTables`, so an extra table
    // shows up here.
    EXPECT_EQ(tables.size(), 17u);
    for (const auto& [table, columns] : kTables) {
        EXPECT_TRUE(tables.count(table)) << table;
        // Ordering by `cid` gives the physical column order. A column added in another place
        // therefore fails even if the set of names is the same, and positional inserts depend on
        // that order.
        EXPECT_EQ(joined(column_strings(c, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")), columns)
            << table;
    }
    std::set<std::string> indexes;
    // SQLite stores no SQL text for the indexes it makes itself for UNIQUE and PRIMARY KEY, so
    // this condition leaves just those made by CREATE INDEX.
    for (auto& i : column_strings(c, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"))
        indexes.insert(i);
    EXPECT_EQ(indexes, kIndexes);
    EXPECT_EQ(count(c, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), 0);

    EXPECT_EQ(column_strings(c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(count(c, "SELECT count(*) FROM profile"), 1);
    // The filter on a NULL email checks two things at once: a new profile has no address yet, and
    // its name is the one from the environment.
    EXPECT_EQ(joined(column_strings(c, "SELECT display_name FROM profile WHERE email IS NULL")), "tester");
    auto id = column_strings(c, "SELECT id FROM profile");
    ASSERT_EQ(id.size(), 1u);
    EXPECT_EQ(id[0].size(), 36u);
}

// Rows read back by the runner tests: every version with its applied_at.
std::vector<std::string> migration_rows(core::db::Conn& c) {
    // Version and time share one string, so comparing two lists shows a migration that ran again
    // through its new `applied_at`, and not just a version that appeared or vanished.
    return column_strings(c, "SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY version");
}

TEST(Db, SecondStartChangesNothing) {
    TempDir dir;
    auto path = dir / "quillhub.db";
    open_ok(path);
    std::vector<std::string> before, profile_before;
    {
        // The inner scope closes this connection before the second start, so that start finds the
        // file as a finished process would leave it.
        auto c = connect(path);
        before = migration_rows(c);
        profile_before = column_strings(c, "SELECT id || display_name || created_at FROM profile");
    }
    open_ok(path);
    auto c = connect(path);
    EXPECT_EQ(migration_rows(c), before);
    // The id and `created_at` would differ if the second start had replaced the profile row, even
    // with the same display name.
    EXPECT_EQ(column_strings(c, "SELECT id || display_name || created_at FROM profile"), profile_before);
}

// A new file is made with the larger pages; a file made before keeps its
// own, and its rows stay readable.
TEST(Db, NewFileTakesTheLargerPagesAnOldOneKeepsItsOwn) {
    TempDir dir;
    auto page_size = [](const std::filesystem::path& p) {
        auto c = connect(p);
        return joined(column_strings(c, "PRAGMA page_size"));
    };
    auto fresh = dir / "fresh.db";
    open_ok(fresh);
    EXPECT_EQ(page_size(fresh), std::to_string(core::db::kNewPageSize));

    auto old = dir / "old.db";
    {
        auto c = connect(old);
        ASSERT_TRUE(c.exec("PRAGMA page_size = 4096; CREATE TABLE kept (v TEXT); INSERT INTO kept VALUES ('x')"));
    }
    open_ok(old);
    EXPECT_EQ(page_size(old), "4096");
    auto c = connect(old);
    EXPECT_EQ(joined(column_strings(c, "SELECT v FROM kept")), "x");
}

TEST(Db, UnknownNewerVersionIsLeftAlone) {
    TempDir dir;
    auto path = dir / "quillhub.db";
    open_ok(path);
    {
        auto c = connect(path);
        // The text in `applied_at` is not a date on purpose. The start has to get by without
        // parsing the times of recorded versions, and the exact text is looked for again below.
        ASSERT_TRUE(c.execute("INSERT INTO schema_migrations (version, applied_at) VALUES (99, 'from a newer build')"));
    }
    open_ok(path);
    auto c = connect(path);
    // The 19 known versions plus the foreign 99: the start neither removes the unknown record nor
    // refuses the file.
    EXPECT_EQ(count(c, "SELECT count(*) FROM schema_migrations"), 20);
    EXPECT_EQ(joined(column_strings(c, "SELECT applied_at FROM schema_migrations WHERE version = 99")),
              "from a newer build");
}

// A gap in the recorded versions is filled on the next start, and only the
// gap: migration 9 runs again with its mail id recompute.
TEST(Db, MissingVersionNineIsAppliedAgainWithItsMailIdRecompute) {
    TempDir dir;
    auto path = dir / "quillhub.db";
    open_ok(path);
    const std::string raw = "Message-ID: <A@x>\r\nTo: b@y\r\nFrom: c@z\r\n\r\nbody";
    std::vector<std::string> others_before;
    {
        auto c = connect(path);
        ASSERT_TRUE(c.execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) VALUES ('m', 'a@x', 't', 't')"));
        // All three rows start with `registered` 1 and a mail id of 'stale', so each change seen
        // later comes from the migration. They differ in date, content and purge time, which are
        // the inputs that decide what it does.
        const char* insert =
            "INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, raw, created_at, "
            "registered, purged_at, mail_id) VALUES (?1, 'm', 'INBOX', 1, ?2, ?3, ?4, 't', 1, ?5, 'stale')";
        core::db::BlobView bytes{raw.data(), raw.size()};
        // This time carries an offset and a fraction. 10:30:05.900 at +02:00 is 08:30:05 in UTC
        // with the fraction dropped, and that is the form the expected id is computed from below.
        ASSERT_TRUE(c.execute(insert, "dated", 1, "2024-05-01T10:30:05.900+02:00", bytes, nullptr));
        ASSERT_TRUE(c.execute(insert, "undated", 2, "not a date", bytes, nullptr));
        ASSERT_TRUE(c.execute(insert, "purged", 3, "2024-05-01T08:30:05Z", nullptr, "2024-06-01T00:00:00.000Z"));
        // Only the record goes; the tables stay as version 19 left them. Migration 9 must
        // therefore be able to run on a schema that already has the later changes.
        ASSERT_TRUE(c.execute("DELETE FROM schema_migrations WHERE version = 9"));
        others_before = migration_rows(c);
    }
    open_ok(path);
    auto c = connect(path);
    auto rows = migration_rows(c);
    ASSERT_EQ(rows.size(), 19u);
    // The rows are sorted by version and start at 1, so index 8 is version 9. It is taken out
    // because its `applied_at` is new; what remains must equal the earlier list, times included.
    rows.erase(rows.begin() + 8);
    EXPECT_EQ(rows, others_before) << "only version 9 may be applied";

    // Puts both results in one string, such as "NULL 1". The `ifnull` is needed because joining
    // NULL with `||` gives NULL for the whole expression.
    auto mail_id = [&](const char* id) {
        return joined(column_strings(c, std::string("SELECT ifnull(mail_id, 'NULL') || ' ' || registered FROM "
                                                    "email_messages WHERE id = '") + id + "'"));
    };
    EXPECT_EQ(mail_id("dated"), core::mail_id::compute(raw, "2024-05-01T08:30:05Z") + " 0");
    // A date that cannot be parsed enters the id as an empty string. The message still gets an id
    // and is still marked for registration.
    EXPECT_EQ(mail_id("undated"), core::mail_id::compute(raw, "") + " 0");
    // The purged row has no content left to compute from: its old id is cleared, not kept, and
    // `registered` stays 1, so it is not offered for registration again.
    EXPECT_EQ(mail_id("purged"), "NULL 1");
}

// Migrations 5, 6 and 9 reset `registered` on different sets of rows.
TEST(Db, RegistrationResetsOfMigrationsFiveSixAndNine) {
    // Insert a registered row right before the migration, apply just that
    // one, read `registered`.
    struct Step {
        std::int64_t version;
        const char* mail_id;    // nullptr: NULL
        const char* purged_at;  // nullptr: NULL
        int registered_after;
    };
    // Read in pairs. Migration 5 resets a row without a mail id, while 6 leaves such a row at 1
    // and resets it once an id is set. Migration 9 resets a row with an id unless it has been
    // purged. A changed WHERE clause in one of them breaks at least one entry.
    const Step steps[] = {
        {5, nullptr, nullptr, 0}, {6, nullptr, nullptr, 1}, {6, "x", nullptr, 0},
        {9, "x", nullptr, 0},     {9, "x", "2024-01-01T00:00:00.000Z", 1},
    };
    for (const auto& s : steps) {
        TempDir dir;
        auto path = dir / "quillhub.db";
        // Stops one version short: for step 6 the file holds migrations 1 to 5. The row is then in
        // place when the migration under test runs, which is why each step needs a file of its
        // own.
        build_old(path, s.version - 1);
        auto c = connect(path);
        ASSERT_TRUE(c.execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) VALUES ('m', 'a@x', 't', 't')"));
        ASSERT_TRUE(c.execute("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, created_at, registered) "
                              "VALUES ('e', 'm', 'INBOX', 1, 1, 't', 't', 1)"));
        auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
        // The step for migration 5 starts from schema version 4, so its `mail_id` entry is not
        // written; only the steps that start from version 5 or later set the column.
        if (s.version > 5) {
            ASSERT_TRUE(c.execute("UPDATE email_messages SET mail_id = ?1", opt(s.mail_id)));
        }
        ASSERT_TRUE(c.execute("UPDATE email_messages SET purged_at = ?1", opt(s.purged_at)));
        // The list again begins at 1, but the recorded versions are skipped, so exactly
        // `s.version` runs.
        ASSERT_TRUE(core::db::migrate(c, up_to(s.version)));
        EXPECT_EQ(count(c, "SELECT registered FROM email_messages"), s.registered_after)
            << "migration " << s.version << " mail_id " << (s.mail_id ? s.mail_id : "NULL") << " purged "
            << (s.purged_at ? "yes" : "no");
    }
}

TEST(Db, FailedMigrationLeavesNoTraceAndForeignKeysComeBackOn) {
    TempDir dir;
    auto path = dir / "quillhub.db";
    // Migration 2 breaks in its third statement, after its table and row have been made. That
    // shows that the rollback covers the whole migration and not just the failing statement.
    // Migration 3 is valid and must still not be reached.
    std::vector<core::db::Migration> list = {
        {1, "CREATE TABLE a (x TEXT);"},
        {2, "CREATE TABLE b (y TEXT); INSERT INTO b VALUES ('kept?'); INSERT INTO missing VALUES (1);"},
        {3, "CREATE TABLE c (z TEXT);"},
    };
    auto c = connect(path);
    auto r = core::db::migrate(c, list);
    ASSERT_FALSE(r.has_value());
    // The message ("running migration 2 failed") carries only the version; SQLite's own words go
    // into `cause`. `text()` puts the two together, message first, which the `rfind` at position 0
    // checks.
    EXPECT_EQ(r.error().message, "执行迁移 2 失败");
    EXPECT_NE(r.error().cause.find("no such table: missing"), std::string::npos) << r.error().cause;
    EXPECT_EQ(r.error().text().rfind("执行迁移 2 失败：", 0), 0u) << r.error().text();

    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(count(c, "PRAGMA foreign_keys"), 1);
    // Version 1 stays recorded and its table stays: each migration is committed by itself, and a
    // later failure does not undo the earlier ones.
    EXPECT_EQ(joined(column_strings(c, "SELECT version FROM schema_migrations ORDER BY version")), "1");
    EXPECT_EQ(joined(column_strings(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('a', 'b', 'c') "
                                       "ORDER BY name")),
              "a");

    // Fixing the cause: the next start applies the failed migration and the rest.
    list[1].sql = "CREATE TABLE b (y TEXT);";
    // The same connection is used again, so the failed run must have left it without an open
    // transaction. Version 1 is skipped, as CREATE TABLE a would fail a second time.
    ASSERT_TRUE(core::db::migrate(c, list));
    EXPECT_EQ(joined(column_strings(c, "SELECT version FROM schema_migrations ORDER BY version")), "1,2,3");
}

// Start-up fails the same way through `Db::open`: nothing after the failed
// migration runs and no profile row is written.
TEST(Db, OpenFailsOnAMigrationThatCannotRun) {
    TempDir dir;
    auto path = dir / "quillhub.db";
    build_old(path, 1);
    {
        auto c = connect(path);
        // A table in the way of migration 2.
        ASSERT_TRUE(c.exec("CREATE TABLE email_labels (key TEXT)"));
    }
    auto d = core::db::Db::open(path);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, "执行迁移 2 失败");
    auto c = connect(path);
    EXPECT_EQ(joined(column_strings(c, "SELECT version FROM schema_migrations")), "1");
    EXPECT_EQ(count(c, "SELECT count(*) FROM profile"), 0);
    // The finished schema has this column, so 0 shows that no migration adding it has left its
    // change behind.
    EXPECT_EQ(count(c, "SELECT count(*) FROM pragma_table_info('email_messages') WHERE name = 'labels_edited_at'"), 0);
}

// A message whose mailbox is gone makes the check after the mailbox table
// rebuild fail; the error says how many rows and where, nothing of
// migration 10 stays, and deleting the row lets the next start through.
TEST(Db, ForeignKeyCheckAfterMigrationTenNamesTableAndCount) {
    TempDir dir;
    auto path = dir / "quillhub.db";
    build_old(path, 9);
    {
        auto c = connect(path);
        // The connection enforces foreign keys by default and would refuse the orphan. The setting
        // ends with this connection, so the start below runs with its own.
        ASSERT_TRUE(c.exec("PRAGMA foreign_keys = OFF"));
        ASSERT_TRUE(c.execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) VALUES ('m', 'a@x', 't', 't')"));
        // 'ok' points to the mailbox 'm' and must not be counted; only 'orphan' does not resolve,
        // which gives the 1 in the message.
        ASSERT_TRUE(c.execute("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, created_at) "
                              "VALUES ('ok', 'm', 'INBOX', 1, 1, 't', 't'), ('orphan', 'gone', 'INBOX', 1, 2, 't', 't')"));
    }
    auto d = core::db::Db::open(path);
    ASSERT_FALSE(d.has_value());
    // The text says that after migration 10 one row's foreign keys do not match. The check runs
    // over the whole database, so damage that was there before the migration stops it too.
    EXPECT_EQ(d.error().message, "迁移 10 后有 1 行外键对不上");
    EXPECT_NE(d.error().text().find("email_messages 1 行"), std::string::npos) << d.error().text();

    {
        auto c = connect(path);
        // The check has to come before the commit: the version record, the new table and its index
        // are all gone again after the failure, and the file can be tried again from version 9.
        EXPECT_EQ(count(c, "SELECT max(version) FROM schema_migrations"), 9);
        EXPECT_EQ(count(c, "SELECT count(*) FROM sqlite_master WHERE name IN ('mailbox_connections_new', "
                           "'mailbox_connections_space_email')"),
                  0);
        // The old table with its column UNIQUE is still the one in place.
        EXPECT_NE(joined(column_strings(c, "SELECT sql FROM sqlite_master WHERE name = 'mailbox_connections'"))
                      .find("email TEXT NOT NULL UNIQUE"),
                  std::string::npos);
        ASSERT_TRUE(c.execute("DELETE FROM email_messages WHERE id = 'orphan'"));
    }
    open_ok(path);
    auto c = connect(path);
    EXPECT_EQ(count(c, "SELECT count(*) FROM schema_migrations"), 19);
}

TEST(Db, ForeignKeyCheckCountsEveryRowAcrossTables) {
    TempDir dir;
    auto path = dir / "quillhub.db";
    build_old(path, 9);
    {
        auto c = connect(path);
        ASSERT_TRUE(c.exec("PRAGMA foreign_keys = OFF"));
        // No mailbox exists here at all, so all three rows are orphans: two messages and one sent
        // mail. The message gives the sum, 2 + 1 = 3, and the cause gives each table's share.
        ASSERT_TRUE(c.execute("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, created_at) "
                              "VALUES ('o1', 'gone', 'INBOX', 1, 1, 't', 't'), ('o2', 'gone', 'INBOX', 1, 2, 't', 't')"));
        ASSERT_TRUE(c.execute("INSERT INTO sent_email_messages (id, mailbox_id, reply_mode, subject, body_text, status, created_at) "
                              "VALUES ('s', 'gone', 'reply', 's', 'b', 'sent', 't')"));
    }
    auto d = core::db::Db::open(path);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, "迁移 10 后有 3 行外键对不上");
    EXPECT_NE(d.error().cause.find("email_messages 2 行"), std::string::npos) << d.error().cause;
    EXPECT_NE(d.error().cause.find("sent_email_messages 1 行"), std::string::npos) << d.error().cause;
}

// A database of an older build, at version 9 and holding mail, is upgraded:
// rows keep their ids and values, the references resolve to the rebuilt
// mailbox table, and deletes cascade as before.
TEST(Db, UpgradeFromVersionNineKeepsRowsAndCascades) {
    TempDir dir;
    auto path = dir / "quillhub.db";
    build_old(path, 9);
    {
        auto c = connect(path);
        // The rows are chosen for the deletes at the end. 's1' lies in mailbox m1, while 's2' lies
        // in m2 but answers the message 'e1' from m1, so deleting m1 must treat the two
        // differently. The mailboxes also cover a NULL and a set value of both `sync_cursor` and
        // `team_id`.
        ASSERT_TRUE(c.exec(R"sql(
INSERT INTO mailbox_connections (id, provider, email, status, settings, sync_cursor, created_at, updated_at, server_linked, team_id)
VALUES ('m1', 'imap', 'a@x', 'paused', '{"host":"h"}', '{"INBOX":{"uidValidity":1,"lastUid":100}}', 't1', 't2', 1, NULL),
       ('m2', 'imap', 'b@x', 'connected', '{}', NULL, 't1', 't2', 0, 'team-1');
INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, created_at, raw)
VALUES ('e1', 'm1', 'INBOX', 1, 1, '2024-05-01T08:30:05Z', 't', CAST('Message-ID: <1@x>' AS BLOB)),
       ('e2', 'm2', 'INBOX', 1, 1, '2024-05-01T08:30:05Z', 't', NULL);
INSERT INTO email_attachments (id, email_message_id, part_index, filename, content_type, size_bytes, created_at)
VALUES ('a1', 'e1', 0, 'f.pdf', 'application/pdf', 10, 't');
INSERT INTO email_handling_events (id, email_message_id, event_kind, actor_type, created_at)
VALUES ('h1', 'e1', 'state', 'user', 't');
INSERT INTO sent_email_messages (id, mailbox_id, source_email_message_id, reply_mode, subject, body_text, status, created_at)
VALUES ('s1', 'm1', 'e1', 'reply', 's', 'b', 'sent', 't'),
       ('s2', 'm2', 'e1', 'forward', 's', 'b', 'sent', 't');
)sql"));
    }
    open_ok(path);
    auto c = connect(path);
    EXPECT_EQ(count(c, "SELECT count(*) FROM schema_migrations"), 19);
    // Every column that may be NULL needs its `ifnull`, or the whole string for that row would be
    // NULL. Sorting by rowid also checks that the rebuild copied the rows in their old order.
    EXPECT_EQ(joined(column_strings(c, "SELECT id || '|' || provider || '|' || email || '|' || status || '|' || settings "
                                       "|| '|' || ifnull(sync_cursor, '-') || '|' || created_at || '|' || updated_at || "
                                       "'|' || server_linked || '|' || ifnull(team_id, '-') FROM mailbox_connections "
                                       "ORDER BY rowid")),
              "m1|imap|a@x|paused|{\"host\":\"h\"}|{\"INBOX\":{\"uidValidity\":1,\"lastUid\":100}}|t1|t2|1|-,"
              "m2|imap|b@x|connected|{}|-|t1|t2|0|team-1");
    // The rebuild works with a second table under another name. This makes sure that the messages
    // refer to the final name and not to a temporary one.
    EXPECT_EQ(joined(column_strings(c, "SELECT DISTINCT \"table\" FROM pragma_foreign_key_list('email_messages')")),
              "mailbox_connections");
    // With foreign keys enforced, dropping the old mailbox table would first delete its rows and
    // cascade into the messages. Both messages being here shows that the rebuild kept clear of
    // that.
    EXPECT_EQ(count(c, "SELECT count(*) FROM email_messages"), 2);

    // One address in two spaces is allowed now; twice in one space is not,
    // the personal space (NULL) included.
    EXPECT_TRUE(c.execute("INSERT INTO mailbox_connections (id, email, team_id, created_at, updated_at) VALUES ('m3', 'a@x', 'team-1', 't', 't')"));
    // 'm4' repeats the address and the NULL team of 'm1'. SQLite treats NULLs as different in a
    // plain UNIQUE over both columns and would accept this row, so the index has to handle the
    // personal space specially.
    auto dup = c.execute("INSERT INTO mailbox_connections (id, email, team_id, created_at, updated_at) VALUES ('m4', 'a@x', NULL, 't', 't')");
    ASSERT_FALSE(dup.has_value());
    EXPECT_TRUE(dup.error().constraint());

    // Deleting m1 takes 'e1' with it, and through it the attachment 'a1' and the event 'h1'; 's1'
    // goes with its mailbox. 's2' survives in m2 and only loses its reference to 'e1', hence
    // "s2:NULL".
    ASSERT_TRUE(c.execute("DELETE FROM mailbox_connections WHERE id = 'm1'"));
    EXPECT_EQ(count(c, "SELECT count(*) FROM email_messages WHERE mailbox_id = 'm1'"), 0);
    EXPECT_EQ(count(c, "SELECT count(*) FROM email_attachments"), 0);
    EXPECT_EQ(count(c, "SELECT count(*) FROM email_handling_events"), 0);
    EXPECT_EQ(joined(column_strings(c, "SELECT id || ':' || ifnull(source_email_message_id, 'NULL') FROM sent_email_messages")),
              "s2:NULL");
    EXPECT_EQ(count(c, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

// The constraints that guard the data in the tables, one violating write each.
TEST(Db, SchemaConstraintsRejectBadRows) {
    TempDir dir;
    auto path = dir / "quillhub.db";
    open_ok(path);
    auto c = connect(path);
    // One valid row for each rule that needs something to collide with: the uid, the label name,
    // the unfinished job of team 'T' and the e-mail in job 'j1'. The job's state is left to its
    // default, which has to count as unfinished for the case below.
    ASSERT_TRUE(c.exec(R"sql(
INSERT INTO mailbox_connections (id, email, created_at, updated_at) VALUES ('m', 'a@x', 't', 't');
INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, created_at) VALUES ('e', 'm', 'INBOX', 1, 1, 't', 't');
INSERT INTO email_labels (key, name, created_at, updated_at) VALUES ('k', 'Invoices', 't', 't');
INSERT INTO mail_tidy_jobs (id, team_id, organization_id, profile_id, steps, scope, created_at, updated_at) VALUES ('j1', 'T', 'o', 'p', '[]', '{}', 't', 't');
INSERT INTO mail_tidy_group_items (job_id, email_id, created_at, updated_at) VALUES ('j1', 'e', 't', 't');
)sql"));
    struct Case {
        const char* what;
        const char* sql;
    };
    const Case rejected[] = {
        {"mailbox status", "INSERT INTO mailbox_connections (id, email, status, created_at, updated_at) VALUES ('m2', 'b@x', 'broken', 't', 't')"},
        {"handling state", "UPDATE email_messages SET handling_state = 'later'"},
        {"same uid twice", "INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, created_at) VALUES ('e2', 'm', 'INBOX', 1, 1, 't', 't')"},
        {"message without mailbox", "INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, created_at) VALUES ('e3', 'none', 'INBOX', 1, 2, 't', 't')"},
        {"event kind", "INSERT INTO email_handling_events (id, email_message_id, event_kind, actor_type, created_at) VALUES ('h', 'e', 'note', 'user', 't')"},
        {"reply mode", "INSERT INTO sent_email_messages (id, mailbox_id, reply_mode, subject, body_text, status, created_at) VALUES ('s', 'm', 'bounce', 's', 'b', 'sent', 't')"},
        {"sent status", "INSERT INTO sent_email_messages (id, mailbox_id, reply_mode, subject, body_text, status, created_at) VALUES ('s', 'm', 'reply', 's', 'b', 'queued', 't')"},
        {"label visibility", "INSERT INTO email_labels (key, name, visibility, created_at, updated_at) VALUES ('k2', 'Other', 'nobody', 't', 't')"},
        {"label name in other case", "INSERT INTO email_labels (key, name, created_at, updated_at) VALUES ('k3', 'INVOICES', 't', 't')"},
        {"second unfinished tidy job", "INSERT INTO mail_tidy_jobs (id, team_id, organization_id, profile_id, steps, scope, state, created_at, updated_at) VALUES ('j2', 'T', 'o', 'p', '[]', '{}', 'paused', 't', 't')"},
        {"same e-mail twice in one job", "INSERT INTO mail_tidy_group_items (job_id, email_id, created_at, updated_at) VALUES ('j1', 'e', 't', 't')"},
        {"page cache row twice", "INSERT INTO page_cache VALUES ('o', '/p', 'g', 200, 't', 'b', 1, 1), ('o', '/p', 'g', 200, 't', 'b', 1, 1)"},
    };
    // A refused statement leaves nothing behind, so the cases do not affect each other. Checking
    // `constraint()` matters as much as the failure: a misspelt column would also fail, but
    // without testing any rule.
    for (const auto& r : rejected) {
        auto res = c.exec(r.sql);
        EXPECT_FALSE(res.has_value()) << r.what;
        if (!res) {
            EXPECT_TRUE(res.error().constraint()) << r.what << ": " << res.error().text();
        }
    }
    // The counterparts that show the rules are not too strict. They must run in this order: the
    // first one finishes 'j1' and creates 'j2', and the second one adds an item to 'j2'.
    const Case accepted[] = {
        {"tidy job once the first is done", "UPDATE mail_tidy_jobs SET state = 'done'; INSERT INTO mail_tidy_jobs (id, team_id, organization_id, profile_id, steps, scope, created_at, updated_at) VALUES ('j2', 'T', 'o', 'p', '[]', '{}', 't', 't')"},
        {"same e-mail in another job", "INSERT INTO mail_tidy_group_items (job_id, email_id, created_at, updated_at) VALUES ('j2', 'e', 't', 't')"},
        {"same path for another owner", "INSERT INTO page_cache VALUES ('o1', '/p', 'g', 200, 't', 'b', 1, 1), ('o2', '/p', 'g', 200, 't', 'b', 1, 1)"},
    };
    for (const auto& a : accepted) EXPECT_TRUE(c.exec(a.sql).has_value()) << a.what;
    // Both jobs hold the e-mail 'e' by now. Removing 'j1' takes its own item along and leaves the
    // one of 'j2'.
    ASSERT_TRUE(c.exec("DELETE FROM mail_tidy_jobs WHERE id = 'j1'"));
    EXPECT_EQ(joined(column_strings(c, "SELECT job_id FROM mail_tidy_group_items")), "j2");
}

// The first form of the page cache has no owner; its rows go with it.
TEST(Db, PageCacheOfTheFirstFormIsReplaced) {
    TempDir dir;
    auto path = dir / "quillhub.db";
    build_old(path, 14);
    {
        auto c = connect(path);
        // Seven values by position match the table as version 14 has it. The finished table has
        // eight columns with `owner` in front, so this insert would not work there.
        ASSERT_TRUE(c.exec("INSERT INTO page_cache VALUES ('/api/works', 'works', 200, 'application/json', '{}', 1, 1)"));
    }
    open_ok(path);
    auto c = connect(path);
    EXPECT_EQ(count(c, "SELECT count(*) FROM page_cache"), 0);
    EXPECT_EQ(joined(column_strings(c, "SELECT name FROM pragma_table_info('page_cache') ORDER BY cid")),
              kTables.at("page_cache"));
}

TEST(Db, ProfileDisplayNameComesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> user, username;
        std::string expected;
    };
    // USER wins whenever it is set, even when it is empty: the name is then "" and USERNAME is not
    // asked. Bytes that are not valid Unicode count as not set. With neither variable usable, the
    // name is the fixed word for "me".
    const Case cases[] = {
        {"alice", "bob", "alice"},
        {std::nullopt, "bob", "bob"},
        {std::nullopt, std::nullopt, "我"},
        {"", "bob", ""},
        {"\xff\xfe", "bob", "bob"},  // not valid Unicode
    };
    for (const auto& k : cases) {
        // Both variables are set or cleared for each case, so the values of the machine running
        // the tests have no influence.
        ScopedEnv user("USER", k.user);
        ScopedEnv username("USERNAME", k.username);
        TempDir dir;
        auto path = dir / "quillhub.db";
        open_ok(path);
        auto c = connect(path);
        EXPECT_EQ(column_strings(c, "SELECT display_name FROM profile"), std::vector<std::string>{k.expected})
            << k.user.value_or("(unset)") << " / " << k.username.value_or("(unset)");
    }
}

TEST(Db, ConnectionFailsWithThePathInItsText) {
    TempDir dir;
    // SQLite can create a missing file but not a missing folder, so opening fails here without any
    // need to change permissions.
    auto path = dir / "no-such-folder" / "quillhub.db";
    // `Db::at` only takes the path and reports nothing; the error appears once a connection is
    // asked for. `Db::open` must give the same message, so the user sees the path on either way.
    auto c = core::db::Db::at(path).conn();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, "打开本地数据库失败：" + path.string());
    EXPECT_FALSE(c.error().cause.empty());
    auto d = core::db::Db::open(path);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, "打开本地数据库失败：" + path.string());
}

// A writer waits for another connection's write lock instead of failing at once.
TEST(Db, WriterWaitsForTheWriteLock) {
    TempDir dir;
    auto path = dir / "quillhub.db";
    auto d = open_ok(path);
    auto holder = d.conn();
    ASSERT_TRUE(holder);
    // IMMEDIATE takes the write lock right away. A plain BEGIN would wait for the first write to
    // do so.
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(holder->exec("INSERT INTO mail_signatures (email, html, updated_at) VALUES ('a@x', 'h', 't')"));
    // Keeps the lock for 300 ms while the main thread tries to write. The test passes only if a
    // connection waits longer than that before it gives up. From here to the join, only this
    // thread uses `holder`.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)holder->exec("COMMIT");
    });
    auto writer = d.conn();
    ASSERT_TRUE(writer);
    auto r = writer->execute("INSERT INTO mail_signatures (email, html, updated_at) VALUES ('b@x', 'h', 't')");
    release.join();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(count(*writer, "SELECT count(*) FROM mail_signatures"), 2);
}

// Where WAL is impossible (here: an in-memory file) the mode SQLite kept is
// logged and the program goes on.
TEST(Db, JournalModeOtherThanWalIsLoggedNotFatal) {
    testsupport::process_log_dir();
    // in a folder of its own: no file of that name is left behind
    testsupport::TempDir here{"db-memory"};
    const auto was = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back before the first
    // ASSERT, which would return from the test and leave the others in the temporary folder. For
    // the same reason `made` is read while the folder is still current.
    std::filesystem::current_path(here.path());
    auto d = core::db::Db::open(":memory:");
    const bool made = std::filesystem::exists(":memory:");
    std::filesystem::current_path(was);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_FALSE(made);
    // An in-memory database keeps the journal mode "memory" whatever is asked for. The logged line
    // says that the switch to WAL did not work and names the mode that is in force.
    EXPECT_NE(core::logging::tail_today(65536).find("[DB] journal_mode 没能切到 WAL：memory\n"), std::string::npos)
        << core::logging::tail_today(65536);
}

}  // namespace
// Whatever step of a migration fails (its SQL, writing its version record,
// recomputing the mail ids), the error names the migration.
TEST(Migrations, EveryFailingStepNamesItsMigration) {
    struct Case {
        const char* name;
        std::int64_t last;   // the schema to start from
        const char* trigger; // what makes the step fail
        std::vector<core::db::Migration> list;
        std::string message;
    };
    // The first case lets the migration's SQL succeed and refuses the insert of its version
    // record. The second refuses only an update that writes a mail id; its WHEN clause lets
    // updates that clear the id pass, so it is the recompute that fails.
    const Case cases[] = {
        {"the version record", 0,
         "CREATE TRIGGER no_record BEFORE INSERT ON schema_migrations BEGIN SELECT RAISE(ABORT, 'refused here'); END",
         {{77, "CREATE TABLE t77 (a)"}}, "执行迁移 77 失败"},
        {"the mail id recompute", 8,
         "CREATE TRIGGER no_ids BEFORE UPDATE OF mail_id ON email_messages WHEN NEW.mail_id IS NOT NULL "
         "BEGIN SELECT RAISE(ABORT, 'refused here'); END",
         up_to(9), "执行迁移 9 失败"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        auto p = dir.path() / "quillhub.db";
        if (k.last > 0) build_old(p, k.last);
        auto c = connect(p);
        // The trigger of the first case needs this table before the runner has had a chance to
        // create it. In the second case it already exists and nothing happens.
        ASSERT_TRUE(c.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)"));
        if (k.last > 0) {
            // A message whose mail id is recomputed.
            ASSERT_TRUE(c.execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) VALUES ('m', 'a@x', 't', 't')"));
            // Without a message there would be no id to write, the trigger would never fire and
            // migration 9 would succeed.
            ASSERT_TRUE(c.execute("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, raw, "
                                  "created_at) VALUES ('m1', 'm', 'INBOX', 1, 1, '2024-03-01T00:00:00Z', 'Subject: x', 't')"));
        }
        ASSERT_TRUE(c.exec(k.trigger));
        auto r = core::db::run_migrations(c, k.list);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, k.message);
        // The trigger's own text in the cause proves that the intended step failed, and not some
        // other one that happens to give the same message.
        EXPECT_NE(r.error().cause.find("refused here"), std::string::npos) << r.error().cause;
    }
}


// A part of a stored value is read as asked, cut at its end; a missing row
// or column is an error, not an empty read.
TEST(Db, ReadBlobReadsThePartAskedFor) {
    TempDir dir;
    auto c = core::db::Conn::open(dir / "blob.db");
    ASSERT_TRUE(c);
    std::string value(100 * 1024, 'a');
    // A repeating alphabet makes a wrong offset visible, which equal bytes would not. Offset 70000
    // is 8 past a multiple of 26, so the five bytes read there are "ijklm".
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(c->exec("CREATE TABLE t (v BLOB)"));
    // The rowid is set explicitly because `read_blob` finds the value by it; 6 is later used as a
    // row that does not exist.
    ASSERT_TRUE(c->execute("INSERT INTO t (rowid, v) VALUES (5, ?1)", core::db::BlobView{value.data(), value.size()}));
    struct Case {
        std::size_t offset, max;
        std::string want;
    } cases[] = {
        {0, 10, value.substr(0, 10)},
        {70000, 5, value.substr(70000, 5)},
        {value.size() - 3, 10, value.substr(value.size() - 3)},
        {0, value.size() * 2, value},
        {value.size(), 10, ""},
        {value.size() + 7, 10, ""},
    };
    for (const auto& k : cases) {
        auto got = c->read_blob("t", "v", 5, k.offset, k.max);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, k.want) << k.offset << " " << k.max;
    }
    EXPECT_FALSE(c->read_blob("t", "v", 6, 0, 10));
    EXPECT_FALSE(c->read_blob("t", "w", 5, 0, 10));
}

// A kept statement runs again from the start with the new call's
// parameters, even when the last call left it on a row; a statement that
// does not prepare is an error, not a cache entry.
TEST(Db, StmtCacheRunsKeptStatementsAfresh) {
    TempDir dir;
    auto c = core::db::Conn::open(dir / "cache.db");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("CREATE TABLE t (k INTEGER, v TEXT)"));
    // The cache works on the connection `c` and is declared after it, so it is destroyed first,
    // while the connection is still open.
    core::db::StmtCache statements(*c);
    // Three runs of the same SQL text with other values. The repeated 2 gives two rows for k = 2,
    // which the query below needs in order to stop halfway.
    for (int k : {1, 2, 2})
        ASSERT_TRUE(statements.execute("INSERT INTO t (k, v) VALUES (?1, ?2)", k, "v" + std::to_string(k)));
    EXPECT_EQ(c->scalar("SELECT count(*) FROM t").value(), 3);

    auto first = statements.query("SELECT v FROM t WHERE k = ?1 ORDER BY rowid", 2);
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->step().value_or(false));  // left on its first row
    // The same text brings back the same statement, so this call also resets what `first` points
    // to; a caller must be done with one result before running that SQL again.
    auto again = statements.query("SELECT v FROM t WHERE k = ?1 ORDER BY rowid", 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);  // one statement, prepared once
    std::vector<std::string> seen;
    while ((*again)->step().value_or(false)) seen.push_back((*again)->text(0));
    // Exactly "v1" rules out both mistakes: going on from the old position or keeping the old
    // parameter would give "v2".
    EXPECT_EQ(seen, std::vector<std::string>{"v1"});

    EXPECT_EQ(statements.scalar("SELECT count(*) FROM t WHERE k = ?1", 2).value(), 2);
    EXPECT_EQ(statements.scalar("SELECT count(*) FROM t WHERE k = ?1", 3).value(), 0);
    // No matching row gives an empty optional, which differs from the 0 that a count over no rows
    // returns.
    EXPECT_EQ(statements.scalar("SELECT v FROM t WHERE k = ?1", 9).value(), std::nullopt);
    EXPECT_FALSE(statements.execute("INSERT INTO missing VALUES (?1)", 1));
    // The repeat is deliberate: had the first failure left an entry in the cache, the second call
    // would find it and take another path.
    EXPECT_FALSE(statements.execute("INSERT INTO missing VALUES (?1)", 1));
}

}  // namespace tidepost

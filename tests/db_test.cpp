// The local database: the schema the fifteen migrations build, the runner's
// bookkeeping (skips, gaps, unknown versions, failures and their rollback),
// the foreign-key check after the mailbox table is rebuilt, the mail id
// recompute, the profile row and the connection settings.
#include "db.hpp"

#include "logging.hpp"
#include "mail/mail_id.hpp"
#include "support/temp_dir.hpp"
#include "util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

namespace tidepost {
namespace {

using testsupport::TempDir;

// Gives the first column of the rows as text. A statement that can't be prepared records a test
// failure and gives an empty list, so the caller's comparison fails with it instead of reading a
// missing statement.
std::vector<std::string> column_strings(db::Conn& c, const std::string& sql) {
    auto st = c.query(sql);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
    std::vector<std::string> out;
    if (!st) return out;
    while (true) {
        auto row = st->step();
        // `!row` is a step that failed and `!*row` is the end of the rows; both end the list.
        if (!row || !*row) break;
        out.push_back(st->text(0));
    }
    return out;
}

// Joins with commas and no spaces, the form kTables uses, so a whole column list compares as one
// string and a mismatch prints readably: id, email gives "id,email".
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

// A failed query and a query without a value both give -1, which no count(*) can return, so
// neither can pass for an expected count.
std::int64_t count(db::Conn& c, const std::string& sql) {
    auto r = c.scalar(sql);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r && *r ? **r : -1;
}

// The connection is moved out of the result, so the caller becomes its owner.
db::Conn connect(const std::filesystem::path& p) {
    auto c = db::Conn::open(p);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return std::move(*c);
}

// A failed open marks the test as failed but does not stop it; Db::at(p) then supplies the object
// the return type demands.
db::Db open_ok(const std::filesystem::path& p) {
    auto d = db::Db::open(p);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text());
    return d ? *d : db::Db::at(p);
}

// The migrations up to and including `last`, as an older build had them.
std::vector<db::Migration> up_to(std::int64_t last) {
    std::vector<db::Migration> out;
    // Selects by version number, not by position in the list: up_to(3) keeps the migrations
    // numbered 3 or lower, in the order migrations() gives them.
    for (const auto& m : db::migrations())
        if (m.version <= last) out.push_back(m);
    return out;
}

// A database file at an older schema version, as an older build left it.
[[maybe_unused]] void build_old(const std::filesystem::path& p, std::int64_t last) {
    auto c = connect(p);
    auto r = db::migrate(c, up_to(last));
    // A fatal assertion needs a function returning void, and it leaves this helper only, not the
    // test that called it.
    ASSERT_TRUE(r.has_value()) << r.error().text();
}

// Sets (or unsets, for nullopt) an environment variable for one scope.
class EnvVar {
public:
    // The previous value is saved before the change. Where the variable was not set, old_ stays
    // empty, and the destructor takes that as the order to unset it again.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied into a string at once, because the pointer from getenv may no longer be valid
        // after the setenv or unsetenv below.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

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
    {"mail_tidy_jobs",
     "id,team_id,organization_id,profile_id,steps,scope,state,phase,cursor_id,total,processed,counters,failed_ids,note,"
     "created_at,updated_at,finished_at"},
    {"mail_tidy_group_items", "job_id,email_id,queue_job_id,status,error,created_at,updated_at"},
};

// Named indexes (automatic ones of UNIQUE / PRIMARY KEY left out).
const std::set<std::string> kIndexes = {
    "email_messages_received",  "email_messages_state",        "email_messages_mailbox",
    "email_messages_rfc_id",    "email_messages_unregistered", "email_messages_mail_id",
    "email_attachments_email",  "email_attachments_server",    "email_handling_events_email",
    "sent_email_messages_source", "mailbox_connections_space_email", "idx_page_cache_used",
    "mail_tidy_jobs_active",    "mail_tidy_jobs_team",         "mail_tidy_group_items_status",
};

// Opens a database at a path in a new temporary folder, then reads the result through a second
// connection, so the checks look at what the file holds and not at the state of the object that
// built it.
TEST(Db, FreshStartBuildsTheWholeSchemaAndOneProfileRow) {
    TempDir dir;
    // Has to be set before open_ok, since the profile row made there is expected to carry this
    // name further down.
    EnvVar user("USER", "tester");
    auto path = dir / "quillhub.db";
    open_ok(path);
    ASSERT_TRUE(std::filesystem::exists(path));
    auto c = connect(path);

    EXPECT_EQ(joined(column_strings(c, "SELECT version FROM schema_migrations ORDER BY version")),
              "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15");
    for (const auto& at : column_strings(c, "SELECT applied_at FROM schema_migrations")) {
        // An RFC 3339 time in UTC takes 20 characters up to whole seconds, Z included; 24 leaves
        // room for a point and three digits, as in 2024-01-02T03:04:05.678Z.
        ASSERT_EQ(at.size(), 24u) << at;
        EXPECT_EQ(at.back(), 'Z') << at;
        EXPECT_TRUE(util::parse_rfc3339(at).has_value()) << at;
    }

    std::set<std::string> tables;
    // SQLite keeps its own tables under names starting with sqlite_, and schema_migrations is the
    // runner's record; neither belongs to the application schema compared here.
    for (auto& t : column_strings(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                     "AND name <> 'schema_migrations'"))
        tables.insert(t);
    // The size and the lookups in the loop work together: 13 tables found, and each of the 13
    // names in kTables among them, leaves no room for an extra table.
    EXPECT_EQ(tables.size(), 13u);
    for (const auto& [table, columns] : kTables) {
        EXPECT_TRUE(tables.count(table)) << table;
        // cid is the column's position in the table, so a column that is right by name but in
        // another place fails too.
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

    // WAL mode is recorded in the database file, so a connection opened later reports it as well.
    EXPECT_EQ(column_strings(c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(count(c, "SELECT count(*) FROM profile"), 1);
    // The WHERE clause is part of the check: a row that had an email would drop out, and the
    // joined text would be empty instead of "tester".
    EXPECT_EQ(joined(column_strings(c, "SELECT display_name FROM profile WHERE email IS NULL")), "tester");
    auto id = column_strings(c, "SELECT id FROM profile");
    ASSERT_EQ(id.size(), 1u);
    EXPECT_EQ(id[0].size(), 36u);
}

}  // namespace
}  // namespace tidepost

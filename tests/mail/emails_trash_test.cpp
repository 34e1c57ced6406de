// The local side of the trash on a real database file: the 30-day expiry at
// its boundary, purging content, and reading the server functions' replies.
#include "mail/emails.hpp"

#include "core/util.hpp"
#include "support/api_state.hpp"
#include "support/mail_world.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::mail::emails {
namespace {

using namespace std::chrono;
using nlohmann::json;

// Gives each test a fresh database with one mailbox, mb-1, which the rows written by message()
// belong to. The purge functions run on conn, the body checks on state, and both work on the same
// database.
class LocalTrash : public ::testing::Test {
protected:
    void SetUp() override {
        state = testsupport::make_state(dir.path());
        auto c = state.db.conn();
        ASSERT_TRUE(c) << c.error().text();
        conn = std::move(*c);
        ASSERT_TRUE(conn.execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) "
                                 "VALUES ('mb-1', 'me@example.com', ?1, ?1)",
                                 core::util::now_iso()));
    }

    // Fills the four content columns and adds one attachment, so a purge has something to clear in
    // both tables. An empty deleted_at is stored as NULL, which makes the message a live one. The
    // static uid keeps rising, so rows that share mailbox, folder and validity differ in UID.
    void message(const std::string& id, std::optional<std::string> deleted_at) {
        static int uid = 0;
        auto now = core::util::now_iso();
        ASSERT_TRUE(conn.execute("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, "
                                 "created_at, raw, body_text, body_html, body_preview, deleted_at, registered) "
                                 "VALUES (?1, 'mb-1', 'INBOX', 1, ?2, ?3, ?3, 'raw', 'text', '<p>x</p>', 'pre', ?4, 1)",
                                 id, ++uid, now, deleted_at));
        ASSERT_TRUE(conn.execute("INSERT INTO email_attachments (id, email_message_id, part_index, filename, content_type, "
                                 "size_bytes, created_at) VALUES (?1, ?2, 0, 'a.txt', 'text/plain', 1, ?3)",
                                 "att-" + id, id, now));
    }

    std::string one(const std::string& sql) { return testsupport::first_text(conn, sql); }

    // Declared before state and conn, so it is destroyed after them and the database is let go
    // before its directory object.
    testsupport::TempDir dir{"tidepost-trash"};
    core::state::AppState state;
    core::db::Conn conn;
};

TEST_F(LocalTrash, ExpiryPurgesWhatWasDeletedMoreThanThirtyDaysAgo) {
    // A fixed instant instead of the clock, so the boundary can be hit to the millisecond. With 30
    // days of retention the cutoff is 2024-05-02T09:00:00.500Z.
    const auto now = sys_days(2024y / 6 / 1) + hours(9) + milliseconds(500);
    const auto at = [&](auto ago) { return core::util::iso_millis(now - ago); };
    message("over-by-1ms", at(kRetention + milliseconds(1)));
    message("exactly-30d", at(kRetention));
    message("short-by-1ms", at(kRetention - milliseconds(1)));
    message("29d", at(days(29)));
    message("active", std::nullopt);

    auto n = purge_expired(conn, now);
    ASSERT_TRUE(n) << n.error().text();
    // The comparison is strict: a message deleted exactly at the cutoff stays, one deleted a
    // millisecond earlier goes.
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(one("SELECT group_concat(id) FROM email_messages WHERE purged_at IS NOT NULL"), "over-by-1ms");
    // The joined conditions give 1 when all four content columns are NULL. The message row itself
    // stays and carries purged_at.
    EXPECT_EQ(one("SELECT raw IS NULL AND body_text IS NULL AND body_html IS NULL AND body_preview IS NULL "
                  "FROM email_messages WHERE id = 'over-by-1ms'"),
              "1");
    // The inner ORDER BY sorts the ids for the text comparison. The attachment row of the purged
    // message is deleted, not blanked.
    EXPECT_EQ(one("SELECT group_concat(email_message_id) FROM (SELECT * FROM email_attachments ORDER BY email_message_id)"),
              "29d,active,exactly-30d,short-by-1ms");

    auto again = purge_expired(conn, now);
    ASSERT_TRUE(again);
    // A purged row is not counted twice, so the expiry can be run again at the same instant.
    EXPECT_EQ(*again, 0);
}

TEST_F(LocalTrash, PurgingTouchesOnlyDeletedRows) {
    message("active", std::nullopt);
    auto n = purge_content(conn, "active");
    ASSERT_TRUE(n);
    // Refusing a live message is a success with count 0, not an error.
    EXPECT_EQ(*n, 0);
    EXPECT_EQ(one("SELECT COUNT(*) FROM email_attachments"), "1");  // a live message keeps its attachment rows
    EXPECT_TRUE(has_local_body(state, "active"));

    ASSERT_TRUE(conn.execute("UPDATE email_messages SET deleted_at = ?1", core::util::now_iso()));
    n = purge_content(conn, "active");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(one("SELECT COUNT(*) FROM email_attachments"), "0");
    EXPECT_FALSE(has_local_body(state, "active"));
    EXPECT_FALSE(has_local_body(state, "missing"));
    // Once the content is purged, the last argument decides: with false the body still counts as
    // reachable, with true it does not.
    EXPECT_TRUE(body_reachable(state, "active", false));
    EXPECT_FALSE(body_reachable(state, "active", true));
    n = purge_content(conn, "active");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
    // A repeated purge and an unknown id both succeed as well, so callers have to look at the
    // count to learn whether something was purged.
    EXPECT_TRUE(purge_content(conn, "no-such-row").has_value());
}

TEST(TrashReplies, ReadsTheServerFunctionsShapes) {
    const json rows = json::array({{{"id", "a"}}, {{"id", "b"}}});
    // The object with "emails" is accepted bare, inside a one-element array, or under the
    // function's name.
    EXPECT_EQ(deleted_rows({{"emails", rows}}), rows);
    EXPECT_EQ(deleted_rows(json::array({{{"emails", rows}}})), rows);
    EXPECT_EQ(deleted_rows({{"list_deleted_emails", {{"emails", json::array()}}}}), json::array());
    // An empty list is a result that holds an empty array, which differs from the no-result of the
    // malformed replies below.
    EXPECT_EQ(deleted_rows({{"emails", json::array()}}), json::array());
    // A bare array of rows is refused too, since its elements have no "emails" member.
    for (const json& bad : {json::object(), json({{"emails", "x"}}), rows, json::array(), json(nullptr), json(true),
                            json::array({{{"id", "a"}}})}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_FALSE(deleted_rows(bad));
    }

    EXPECT_TRUE(rpc_true(true, "restore_deleted_email"));
    EXPECT_TRUE(rpc_true(json::array({true}), "restore_deleted_email"));
    EXPECT_TRUE(rpc_true({{"restore_deleted_email", true}}, "restore_deleted_email"));
    // The key has to match the function asked about, so a true from another function does not
    // count. The text "true" is refused as well: it must be a JSON boolean.
    EXPECT_FALSE(rpc_true({{"purge_deleted_email", true}}, "restore_deleted_email"));
    EXPECT_FALSE(rpc_true(false, "restore_deleted_email"));
    EXPECT_FALSE(rpc_true("true", "restore_deleted_email"));
    EXPECT_FALSE(rpc_true(nullptr, "restore_deleted_email"));
}

TEST(TrashReplies, PurgeTimeAndDeleterName) {
    // 08:00 at +08:00 is midnight UTC on 1 May, and 30 days later is 31 May.
    EXPECT_EQ(purge_at("2024-05-01T08:00:00+08:00"), "2024-05-31T00:00:00.000Z");
    // 2024 is a leap year, so 1 February plus 30 days is 2 March. Microseconds are cut to
    // milliseconds: .123456 becomes .123.
    EXPECT_EQ(purge_at("2024-02-01T00:00:00.123456Z"), "2024-03-02T00:00:00.123Z");
    EXPECT_EQ(purge_at("yesterday"), "");

    account::remote::Remote r;
    r.scope.profile_id = "me";
    r.scope.display_name = "小王";
    // The user's own id gives the display name and another id a generic word. An id that is null
    // or not text gives JSON null.
    EXPECT_EQ(deleter_name(r, "me"), "小王");
    EXPECT_EQ(deleter_name(r, "someone"), "成员");
    EXPECT_TRUE(deleter_name(r, nullptr).is_null());
    EXPECT_TRUE(deleter_name(r, 5).is_null());
}

}  // namespace
}  // namespace tidepost::mail::emails

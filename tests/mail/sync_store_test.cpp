// Storing fetched INBOX messages in a real, migrated database file: the row
// and its attachment rows, duplicates, moving a stored copy to the numbers of
// a new UIDVALIDITY, explicit ids, unparsable mail and the fallbacks for
// sender and arrival time.
#include "mail/sync.hpp"

#include "core/logging.hpp"
#include "core/mail_id.hpp"
#include "core/util.hpp"
#include "mail/wire/imap_mailbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::mail::sync {
namespace {

using mail::wire::imap::FetchedMessage;
using testsupport::TempDir;
using namespace std::chrono;

// Reads a fixture by its path in the source tree, so the test does not depend on the directory it
// is started from.
std::string eml(const std::string& name) {
    return testsupport::read_file(std::filesystem::path(TIDEPOST_SOURCE_DIR) / "tests/support/eml" / name);
}

// The literal must be a valid RFC 3339 time, since the parse result is dereferenced unchecked.
system_clock::time_point at(const char* rfc3339) { return *core::util::parse_rfc3339(rfc3339); }

// Each test gets its own directory, database file and open connection, with one mailbox row in
// place. That row's id, mb-1, is the one store() files messages under, so the two must stay the
// same.
class StoreMessage : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = core::db::Db::open(dir / "quillhub.db");
        ASSERT_TRUE(d) << d.error().text();
        db = *d;
        auto c = db.conn();
        ASSERT_TRUE(c) << c.error().text();
        conn = std::move(*c);
        // ?1 stands twice in the statement, so the one bound time fills both created_at and
        // updated_at.
        ASSERT_TRUE(conn.execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) "
                                 "VALUES ('mb-1', 'me@example.com', ?1, ?1)",
                                 core::util::now_iso()));
    }

    // As a sync batch does it: parse first, then one IMMEDIATE transaction.
    bool store(const FetchedMessage& m, std::uint32_t uid_validity, std::optional<std::string_view> id = {}) {
        auto prepared = prepare(m);
        auto tx = core::db::Tx::begin(conn, core::db::Tx::Mode::Immediate);
        // EXPECT and not ASSERT here and below: the fatal macros need a function returning void,
        // and this one returns a bool.
        EXPECT_TRUE(tx) << tx.error().text();
        auto r = store_message(conn, "mb-1", uid_validity, prepared, id);
        EXPECT_TRUE(r) << r.error().text();
        // Commits even when store_message reported false, because a move to a new UIDVALIDITY also
        // returns false and its changes to the row must last.
        EXPECT_TRUE(tx->commit());
        // True means a new row was inserted. An error gives false too, but it has already failed
        // the test above, so in a passing test false means duplicate or moved.
        return r && *r;
    }

    // Returns the first value of the query. An error or a missing value gives -1, which no
    // count(*) can yield, so it cannot pass for an empty table.
    std::int64_t count(const std::string& sql) {
        auto r = conn.scalar(sql);
        EXPECT_TRUE(r) << r.error().text();
        return r && *r ? **r : -1;
    }

    // Reads the first column of the first row, with separate markers for no row and NULL. In SQL,
    // joining NULL with || gives NULL, so one NULL column turns a whole joined line into <null>;
    // callers wrap columns that may be NULL in ifnull.
    std::string text(const std::string& sql) {
        auto st = conn.query(sql);
        EXPECT_TRUE(st) << st.error().text();
        if (!st || !st->step().value_or(false)) return "<no row>";
        return st->is_null(0) ? "<null>" : st->text(0);
    }

    // Declared first because db is built from its path. Members are destroyed in reverse, so the
    // connection and database go before the directory.
    TempDir dir{"tidepost-store"};
    core::db::Db db = core::db::Db::at(dir / "quillhub.db");
    core::db::Conn conn;
};

TEST_F(StoreMessage, InsertsTheRowAndOneRowPerAttachment) {
    FetchedMessage m{41, eml("uppercase_attachment.eml"), at("2024-05-01T08:30:05.900Z"), true};
    ASSERT_TRUE(store(m, 7));

    // The checks below read columns by zero-based position, so a column added in the middle of
    // this list shifts every number after it.
    auto st = conn.query(
        "SELECT id, folder, uid_validity, uid, rfc_message_id, subject, sender_name, sender_address, to_recipients, "
        "cc_recipients, received_at, body_preview, body_text, body_html, has_attachments, is_read, size_bytes, raw, "
        "registered, mail_id, processing_status, handling_state, created_at FROM email_messages");
    ASSERT_TRUE(st && st->step().value_or(false));
    auto id = st->text(0);
    // No id was passed, so store_message made one; its value differs from run to run and just the
    // length is checked.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(st->text(1), "INBOX");
    EXPECT_EQ(st->int64(2), 7);
    EXPECT_EQ(st->int64(3), 41);
    EXPECT_EQ(st->text(4), "<upper@example.com>");
    EXPECT_EQ(st->text(5), "chart");
    // A sender without a display name is stored as NULL, while a recipient without one gets an
    // empty string in the JSON below.
    EXPECT_TRUE(st->is_null(6));
    EXPECT_EQ(st->text(7), "report@example.com");
    EXPECT_EQ(st->text(8), R"([{"name":"","address":"you@example.com"}])");
    EXPECT_EQ(st->text(9), "[]");
    EXPECT_EQ(st->text(10), "2024-05-01T08:30:05.900Z");
    EXPECT_EQ(st->text(11), "see chart");
    EXPECT_EQ(st->text(12), "see chart");
    EXPECT_TRUE(st->is_null(13));
    EXPECT_EQ(st->int64(14), 1);
    EXPECT_EQ(st->int64(15), 1);
    EXPECT_EQ(st->int64(16), static_cast<std::int64_t>(m.raw.size()));
    EXPECT_EQ(st->bytes(17), m.raw);
    EXPECT_EQ(st->int64(18), 0);
    // The mail id takes the arrival time cut to whole seconds: 08:30:05.900 counts as 08:30:05,
    // not 08:30:06, although received_at above keeps the milliseconds.
    EXPECT_EQ(st->text(19), core::mail_id::compute(m.raw, "2024-05-01T08:30:05Z"));
    EXPECT_EQ(st->text(20), "ignored");
    EXPECT_EQ(st->text(21), "triaging");
    auto created = st->text(22);

    auto a = conn.query(
        "SELECT email_message_id, part_index, filename, content_type, ifnull(content_id, '-'), is_inline, size_bytes, "
        "created_at FROM email_attachments ORDER BY part_index");
    ASSERT_TRUE(a);
    std::vector<std::string> rows;
    while (a->step().value_or(false)) {
        EXPECT_EQ(a->text(0), id);
        // The message and its attachment rows share one creation time.
        EXPECT_EQ(a->text(7), created);
        rows.push_back(fmt::format("{} {} {} {} {} {}", a->int64(1), a->text(2), a->text(3), a->text(4),
                                   a->int64(5), a->int64(6)));
    }
    auto parsed = mail::wire::parse::parse(m.raw);
    ASSERT_TRUE(parsed);
    // part_index counts from 0 while the numbered names count from 1, so the part at index 1 is
    // attachment-2.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        fmt::format("0 chart.png image/png chart@example.com 0 {}", parsed->attachments[0].size),
                        fmt::format("1 attachment-2.gif image/gif - 1 {}", parsed->attachments[1].size),
                        fmt::format("2 attachment-3.jpeg image/jpeg photo@example.com 1 {}",
                                    parsed->attachments[2].size)}));
}

TEST_F(StoreMessage, TheSameMessageTwiceIsStoredOnce) {
    FetchedMessage m{5, eml("rfc2231_encoded_word_names.eml"), at("2024-05-01T08:00:00Z"), false};
    EXPECT_TRUE(store(m, 1));
    EXPECT_FALSE(store(m, 1));
    EXPECT_EQ(count("SELECT count(*) FROM email_messages"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM email_attachments"), 4);
}

TEST_F(StoreMessage, ANewUidValidityMovesTheStoredCopy) {
    FetchedMessage m{5, eml("line_ends_crlf.eml"), at("2024-05-08T12:00:01Z"), false};
    ASSERT_TRUE(store(m, 1));
    auto id = text("SELECT id FROM email_messages");
    // Gives the row values a fresh insert would not have, to show what a move keeps:
    // handling_state and deleted_at stay, registered falls back to 0.
    ASSERT_TRUE(conn.exec("UPDATE email_messages SET registered = 1, handling_state = 'done', deleted_at = 'x'"));

    m.uid = 9;
    // False although the row changes: it goes from (1, 5) to (2, 9) under its old id, which keeps
    // its attachment row attached.
    EXPECT_FALSE(store(m, 2));
    EXPECT_EQ(count("SELECT count(*) FROM email_messages"), 1);
    EXPECT_EQ(text("SELECT id || ' ' || uid_validity || ' ' || uid || ' ' || registered || ' ' || handling_state || "
                   "' ' || deleted_at FROM email_messages"),
              id + " 2 9 0 done x");
    EXPECT_EQ(count("SELECT count(*) FROM email_attachments"), 1);
}

TEST_F(StoreMessage, NoMoveWhenTheNewPositionIsTakenOrTheMessageDiffers) {
    FetchedMessage m{5, eml("line_ends_lf.eml"), at("2024-05-08T12:00:01Z"), false};
    ASSERT_TRUE(store(m, 1));
    // another message already sits at the new (UIDVALIDITY, UID): nothing moves, nothing is added
    FetchedMessage other{9, eml("html_only.eml"), at("2024-05-08T13:00:00Z"), false};
    ASSERT_TRUE(store(other, 2));
    m.uid = 9;
    EXPECT_FALSE(store(m, 2));
    EXPECT_EQ(count("SELECT count(*) FROM email_messages WHERE uid_validity = 1 AND uid = 5"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM email_messages"), 2);

    // same mail id (Message-ID, To, From, arrival) but another subject: a message of its own
    auto raw = eml("line_ends_lf.eml");
    // Old and new text are both 18 characters, so the message size stays the same and just the
    // content differs.
    raw.replace(raw.find("Subject: line ends"), 18, "Subject: changed!!");
    FetchedMessage changed{10, raw, at("2024-05-08T12:00:01Z"), false};
    // Without equal mail ids the insert below would prove nothing about the subject. Position (2,
    // 10) is free, so a taken position plays no part either.
    ASSERT_EQ(prepare(changed).mail_id, prepare(m).mail_id);
    EXPECT_TRUE(store(changed, 2));
    EXPECT_EQ(count("SELECT count(*) FROM email_messages"), 3);
}

TEST_F(StoreMessage, AnExplicitIdIsStoredRegisteredWithoutMoving) {
    FetchedMessage m{5, eml("line_ends_crlf.eml"), at("2024-05-08T12:00:01Z"), false};
    ASSERT_TRUE(store(m, 1));
    m.uid = 6;
    // The same mail without an id would move the copy at (1, 5). With one, it becomes a second row
    // that starts out registered.
    EXPECT_TRUE(store(m, 2, "server-row-1"));
    EXPECT_EQ(count("SELECT count(*) FROM email_messages"), 2);
    EXPECT_EQ(text("SELECT uid_validity || ' ' || uid || ' ' || registered FROM email_messages "
                   "WHERE id = 'server-row-1'"),
              "2 6 1");
    EXPECT_EQ(text("SELECT uid_validity || ' ' || uid FROM email_messages WHERE id <> 'server-row-1'"), "1 5");
    // the same id again is a duplicate, not an error
    m.uid = 7;
    // Position (2, 7) is free, so the clash comes from the id alone.
    EXPECT_FALSE(store(m, 2, "server-row-1"));
}

TEST_F(StoreMessage, AnUnreadableMessageIsKeptRawWithoutText) {
    // Logs into this test's own directory, so the line looked for below cannot come from another
    // test.
    core::logging::init(dir / "logs");
    EXPECT_TRUE(store(FetchedMessage{7, "", std::nullopt, false}, 1));
    EXPECT_EQ(count("SELECT count(*) FROM email_messages WHERE uid = 7 AND body_text = '' AND subject = '' AND size_bytes = 0"), 1);
    EXPECT_NE(core::logging::tail_today(4096).find("[SYNC] 邮箱 mb-1 UID 7 解析失败，只存原文"), std::string::npos);
}

TEST_F(StoreMessage, SenderAndArrivalFallbacks) {
    struct Row {
        const char* headers;
        const char* received;  // "" = the current time
        // Name and address joined by a space. With no From header the name is NULL and the address
        // empty, hence the trailing space in the first row. A name of blanks counts as none, and
        // the address is stored in lower case.
        const char* sender;
    } rows[] = {
        {"Date: Thu, 02 May 2024 10:00:00 +0200\n", "2024-05-02T08:00:00.000Z", "<null> "},
        {"From: <Someone@Example.com>\nDate: Thu, 02 May 2024 10:00:00 +0000\n", "2024-05-02T10:00:00.000Z",
         "<null> someone@example.com"},
        {"From: \"  \" <b@example.com>\n", "", "<null> b@example.com"},
        {"From: Named <n@example.com>\n", "", "Named n@example.com"},
    };
    std::uint32_t uid = 1;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.headers);
        // A Message-ID and UID of its own for each row, so none is taken for a duplicate of the
        // one before.
        std::string raw = std::string("Message-ID: <fallback-") + std::to_string(uid) + "@x>\n" + r.headers +
                          "Subject: s\n\nbody\n";
        // One second of slack, since the stored time may be less precise than the clock read here.
        auto before = system_clock::now() - seconds(1);
        ASSERT_TRUE(store(FetchedMessage{uid, raw, std::nullopt, false}, 1));
        auto where = " FROM email_messages WHERE uid = " + std::to_string(uid);
        EXPECT_EQ(text("SELECT ifnull(sender_name, '<null>') || ' ' || sender_address" + where), r.sender);
        // Computed with an empty arrival time even where received_at fell back to the Date header
        // or the clock, so the id does not change with the moment of storing.
        EXPECT_EQ(text("SELECT mail_id" + where), core::mail_id::compute(raw, ""));
        auto received = text("SELECT received_at" + where);
        if (*r.received) {
            EXPECT_EQ(received, r.received);
        } else {
            auto t = core::util::parse_rfc3339(received);
            ASSERT_TRUE(t) << received;
            EXPECT_GE(*t, before);
        }
        ++uid;
    }
}

TEST_F(StoreMessage, InlineImagesOnlyStillGetAttachmentRows) {
    std::string raw =
        "From: a@example.com\nMessage-ID: <inline@x>\nSubject: logo\n"
        "Content-Type: multipart/related; boundary=r\n\n"
        "--r\nContent-Type: text/html\n\n<img src=\"cid:logo\">\n"
        "--r\nContent-Type: image/png\nContent-ID: <logo>\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n"
        "--r--\n";
    ASSERT_TRUE(store(FetchedMessage{3, raw, at("2024-05-01T00:00:00Z"), false}, 1));
    // An inline image gets an attachment row but does not set has_attachments.
    EXPECT_EQ(count("SELECT has_attachments FROM email_messages"), 0);
    // The 12 base64 characters end in one padding sign, so they decode to 4 * 3 - 1 = 8 bytes. The
    // content id loses its angle brackets, which lets it match the cid: link in the HTML.
    EXPECT_EQ(text("SELECT filename || ' ' || content_id || ' ' || is_inline || ' ' || size_bytes "
                   "FROM email_attachments"),
              "attachment-1.png logo 1 8");
    EXPECT_EQ(text("SELECT body_html FROM email_messages"), "<img src=\"cid:logo\">");
    EXPECT_EQ(text("SELECT body_preview FROM email_messages"), "");
}

}  // namespace
}  // namespace tidepost::mail::sync

// Registration records and re-keying on a real, migrated database file: the
// server row built from stored columns, the reference reader, and moving a
// local message with everything that points at it to its server id.
#include "mail/email_registry.hpp"

#include "core/util.hpp"
#include "server/serverdb.hpp"
#include "support/api_state.hpp"
#include "support/dovecot_suite.hpp"
#include "support/mail_world.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>
#include <openssl/sha.h>

#include <future>

namespace tidepost::mail::email_registry {
namespace {

using testsupport::TempDir;

// The digest is worked out here with OpenSSL, so the expected content hash does not come from the
// code being tested. Two digits for each byte keep the leading zeros, which gives 64 characters.
std::string sha_hex(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    std::string out;
    for (unsigned char c : d) out += fmt::format("{:02x}", c);
    return out;
}

TEST(ReferenceIds, ReadsBracketedAndLooseLists) {
    struct Case {
        const char* text;
        std::vector<std::string> ids;
    };
    // Ids in brackets are preferred, and text between them, such as "junk", is dropped. Where the
    // brackets yield no usable id, the text is split at white space, commas and brackets. A
    // repeated id is kept once, and text made of separators alone gives an empty list.
    const Case cases[] = {
        {"<a@x> <b@x>", {"a@x", "b@x"}},
        {"a@x, b@x", {"a@x", "b@x"}},
        {"<<a@x>>", {"a@x"}},
        {"<a b>", {"a", "b"}},               // a blank inside brackets: split instead
        {"<a@x> junk <a@x> <c@x>", {"a@x", "c@x"}},
        {"<a@x><b@x>", {"a@x", "b@x"}},
        {"", {}},
        {"  ,, ", {}},
        {"<a\u3000b@x>", {"a", "b@x"}},      // ideographic space counts as white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reference_ids(c.text), c.ids);
    }
    // Sixty ids go in and fifty come out. The cut is made at the front, leaving id11 to id60,
    // because a References header lists the oldest message first and the nearest ancestors last.
    std::string sixty;
    for (int i = 1; i <= 60; ++i) sixty += fmt::format("<id{}@x> ", i);
    auto ids = reference_ids(sixty);
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.front(), "id11@x");
    EXPECT_EQ(ids.back(), "id60@x");
}

TEST(Record, BuildsTheServerRow) {
    account::remote::Scope scope;
    scope.organization_id = "org-1";
    scope.team_id = "team-1";
    Stored s;
    s.uid_validity = 7;
    s.uid = 42;
    // The first round is all fallbacks: a blank subject, no sender, recipient text that does not
    // parse or has the wrong shape, and a marker header without a value.
    s.subject = "   ";
    s.sender_address = "";
    s.to_recipients = R"([{"name":"A","address":"a@x"}])";
    // The recipient columns hold JSON text. Neither broken text nor a single object in place of a
    // list may fail the record; both become an empty list.
    s.cc_recipients = "not json";
    s.bcc_recipients = R"({"address":"b@x"})";
    s.reply_to = "[]";
    s.in_reply_to = "<first@x> <second@x>";
    s.references_header = "";
    s.received_at = "2024-05-01T08:30:05.900Z";
    s.raw = "X-Tidal-Mail-Origin:   \r\nSubject: x\r\n\r\nbody";
    s.is_read = true;

    auto p = record(scope, "m1", "local-1", s, "pending");
    // The message's place in the mailbox is written as UIDVALIDITY, colon, UID, here 7 and 42.
    EXPECT_EQ(p.provider_message_id, "7:42");
    const auto& r = p.row;
    // The count is pinned because the checks below would not notice an additional column in the
    // row.
    EXPECT_EQ(r.size(), 23u);
    EXPECT_EQ(r["subject"], "（无主题）");
    EXPECT_EQ(r["sender_address"], std::string(kUnknownSender));
    // The hash takes the subject after its fallback but the sender as stored. The text therefore
    // ends in a bare colon, although the row itself holds the placeholder sender.
    EXPECT_EQ(r["content_hash"], sha_hex("m1:7:42:（无主题）:"));
    EXPECT_EQ(r["recipients"], r["to_recipients"]);
    EXPECT_EQ(r["cc_recipients"], nlohmann::json::array());
    EXPECT_EQ(r["bcc_recipients"], nlohmann::json::array());
    // Only the first id of the In-Reply-To header is kept.
    EXPECT_EQ(r["in_reply_to"], "first@x");
    // Having no references is stored as null, unlike the recipient columns, where having none is
    // an empty list.
    EXPECT_TRUE(r["reference_ids_json"].is_null());
    // A marker header with nothing but blanks as its value does not count as a mark.
    EXPECT_FALSE(r["platform_notification"]);
    EXPECT_TRUE(r["thread_id"].is_null());
    EXPECT_TRUE(r["mail_id"].is_null());
    EXPECT_EQ(r["is_read"], true);
    EXPECT_EQ(r["organization_id"], "org-1");
    EXPECT_EQ(r["processing_status"], "pending");

    // The second round fills the same fields. A subject with text in it keeps its outer blanks, in
    // the row and in the hash, and the marker header is recognised in lower case.
    s.subject = " Hi ";
    s.sender_address = "s@x";
    s.raw = "x-tidal-mail-origin: web\r\n\r\n";
    s.references_header = "r1@x, r2@x";
    s.mail_id = "abc";
    p = record(scope, "m1", "local-1", s, "ignored");
    EXPECT_EQ(p.row["subject"], " Hi ");
    EXPECT_EQ(p.row["content_hash"], sha_hex("m1:7:42: Hi :s@x"));
    EXPECT_EQ(p.row["platform_notification"], true);
    EXPECT_EQ(p.row["reference_ids_json"], (nlohmann::json{"r1@x", "r2@x"}));
    EXPECT_EQ(p.row["mail_id"], "abc");
    EXPECT_EQ(p.mail_id, "abc");
}

class Rekey : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::log_text();  // the day log is set up before anything logs
        state = testsupport::make_state(dir.path());
        auto c = state.db.conn();
        ASSERT_TRUE(c) << c.error().text();
        conn = std::move(*c);
        // The messages that the tests add all name mb-1 as their mailbox, so its row is made
        // first.
        ASSERT_TRUE(conn.execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) "
                                 "VALUES ('mb-1', 'me@example.com', ?1, ?1)",
                                 core::util::now_iso()));
    }

    // One row loaded, its query kept only for the call.
    core::db::Result<std::optional<Pending>> load_one(const account::remote::Remote& remote, std::string_view id) {
        core::db::StmtCache statements(conn);
        return load(statements, remote, "mb-1", id, "pending");
    }

    // Adds a message together with an attachment, a handling event and a sent reply that point at
    // it. Their own ids are made from the message's first id and stay as they are when it is
    // re-keyed, so a test can still find them as att-, ev- or sent- plus the old id and read where
    // they point now.
    void message(const std::string& id, int uid) {
        auto now = core::util::now_iso();
        ASSERT_TRUE(conn.execute("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, created_at) "
                                 "VALUES (?1, 'mb-1', 'INBOX', 7, ?2, ?3, ?3)",
                                 id, uid, now));
        ASSERT_TRUE(conn.execute("INSERT INTO email_attachments (id, email_message_id, part_index, filename, content_type, "
                                 "size_bytes, created_at) VALUES (?1, ?2, 0, 'a.txt', 'text/plain', 1, ?3)",
                                 "att-" + id, id, now));
        ASSERT_TRUE(conn.execute("INSERT INTO email_handling_events (id, email_message_id, event_kind, actor_type, created_at) "
                                 "VALUES (?1, ?2, 'state', 'user', ?3)",
                                 "ev-" + id, id, now));
        ASSERT_TRUE(conn.execute("INSERT INTO sent_email_messages (id, mailbox_id, source_email_message_id, reply_mode, "
                                 "subject, body_text, status, created_at) VALUES (?1, 'mb-1', ?2, 'reply', 's', 'b', 'sent', ?3)",
                                 "sent-" + id, id, now));
    }

    std::string one(const std::string& sql) { return testsupport::first_text(conn, sql); }

    TempDir dir{"tidepost-rekey"};
    core::state::AppState state;
    core::db::Conn conn;
};

TEST_F(Rekey, MovesTheRowAndEverythingPointingAtIt) {
    message("local-1", 1);
    message("local-2", 2);
    // The job refers to local-1 inside two JSON texts and as its cursor. A foreign key cannot
    // reach into JSON, so these places have to be rewritten one by one. The id "other" is not in
    // the batch and must keep both its value and its place in the lists.
    ASSERT_TRUE(conn.execute("INSERT INTO mail_tidy_jobs (id, team_id, organization_id, profile_id, steps, scope, counters, "
                             "failed_ids, cursor_id, created_at, updated_at) "
                             "VALUES ('job', 't', 'o', 'p', '[]', '{}', ?1, ?2, 'local-1', 'x', 'x')",
                             R"({"fetched":2,"fetchedIds":["local-1","other"]})", R"(["other","local-1"])"));
    ASSERT_TRUE(conn.execute("INSERT INTO mail_tidy_group_items (job_id, email_id, created_at, updated_at) "
                             "VALUES ('job', 'local-1', 'x', 'x'), ('job', 'other', 'x', 'x')"));
    // The second pair has the same id on both sides. There is nothing to move, but the row is
    // still marked as registered and counted, so the result is 2.
    auto n = rekey(conn, {{"local-1", "srv-1"}, {"local-2", "local-2"}});
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(one("SELECT group_concat(id || ':' || registered) FROM (SELECT * FROM email_messages ORDER BY id)"),
              "local-2:1,srv-1:1");
    EXPECT_EQ(one("SELECT email_message_id FROM email_attachments WHERE id = 'att-local-1'"), "srv-1");
    EXPECT_EQ(one("SELECT email_message_id FROM email_handling_events WHERE id = 'ev-local-1'"), "srv-1");
    EXPECT_EQ(one("SELECT source_email_message_id FROM sent_email_messages WHERE id = 'sent-local-1'"), "srv-1");
    EXPECT_EQ(one("SELECT counters FROM mail_tidy_jobs"), R"({"fetched":2,"fetchedIds":["srv-1","other"]})");
    EXPECT_EQ(one("SELECT failed_ids FROM mail_tidy_jobs"), R"(["other","srv-1"])");
    EXPECT_EQ(one("SELECT cursor_id FROM mail_tidy_jobs"), "srv-1");
    EXPECT_EQ(one("SELECT group_concat(email_id) FROM (SELECT email_id FROM mail_tidy_group_items ORDER BY email_id)"),
              "other,srv-1");
    // Foreign keys are a setting of the connection and would stay off for its later users. The
    // check on the next line then looks for rows left pointing at an id that no longer exists.
    EXPECT_EQ(one("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
}

TEST_F(Rekey, AnIdTakenLocallyLeavesThatRowUnregistered) {
    message("local-1", 1);
    message("srv-1", 2);
    message("local-3", 3);
    // The id srv-1 already belongs to another local message. That pair is passed over without
    // failing the batch, so only local-3 counts and the result is 1.
    auto n = rekey(conn, {{"local-1", "srv-1"}, {"local-3", "srv-3"}});
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(one("SELECT registered FROM email_messages WHERE id = 'local-1'"), "0");
    EXPECT_EQ(one("SELECT registered FROM email_messages WHERE id = 'srv-1'"), "0");  // not ours to mark
    // The rows that point at a message must stay with it when its own move is skipped.
    EXPECT_EQ(one("SELECT email_message_id FROM email_attachments WHERE id = 'att-local-1'"), "local-1");
    EXPECT_EQ(one("SELECT registered FROM email_messages WHERE id = 'srv-3'"), "1");
    EXPECT_NE(testsupport::log_text().find("[SYNC] 服务端邮件 srv-1 在本机已有另一封，local-1 先不登记"), std::string::npos);
}

TEST_F(Rekey, AFailureRollsTheBatchBackAndSwitchesForeignKeysOnAgain) {
    message("local-1", 1);
    message("local-2", 2);
    // The trigger refuses only the move to srv-2. Nothing stands in the way of the first pair by
    // itself, so finding it back under local-1 shows that the batch is a single transaction.
    ASSERT_TRUE(conn.exec("CREATE TRIGGER refuse BEFORE UPDATE ON sent_email_messages "
                          "WHEN NEW.source_email_message_id = 'srv-2' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto n = rekey(conn, {{"local-1", "srv-1"}, {"local-2", "srv-2"}});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().status, 500);
    EXPECT_NE(n.error().message.find("refused"), std::string::npos);
    EXPECT_EQ(one("SELECT group_concat(id || ':' || registered) FROM (SELECT * FROM email_messages ORDER BY id)"),
              "local-1:0,local-2:0");
    EXPECT_EQ(one("SELECT email_message_id FROM email_attachments WHERE id = 'att-local-1'"), "local-1");
    // SQLite ignores this setting while a transaction is open, so the rollback has to come before
    // foreign keys are switched on again. The two checks here hold both steps.
    EXPECT_EQ(one("PRAGMA foreign_keys"), "1");
    EXPECT_FALSE(conn.in_transaction());
}

TEST_F(Rekey, NoPairsTouchesNothing) {
    auto n = rekey(conn, {});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
}

TEST_F(Rekey, LoadReadsOnlyPendingRows) {
    message("local-1", 1);
    account::remote::Remote remote;
    remote.scope.organization_id = "org";
    remote.scope.team_id = "team";
    // The outcome has two layers: an error, or a value that may be empty. A row that is no longer
    // pending is an empty value and not an error, which is why each layer is checked by itself.
    auto p = load_one(remote, "local-1");
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_TRUE(*p);
    EXPECT_EQ((*p)->provider_message_id, "7:1");
    EXPECT_EQ((*p)->row["mailbox_id"], "mb-1");
    // The message was added without a sender, so the placeholder shows that load builds its row
    // the same way as record.
    EXPECT_EQ((*p)->row["sender_address"], std::string(kUnknownSender));
    ASSERT_TRUE(rekey(conn, {{"local-1", "srv-1"}}));
    // After the move the row lives under srv-1 and is registered. Asking for it by the new id must
    // give nothing, otherwise it would be sent for registration again.
    auto gone = load_one(remote, "srv-1");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

TEST_F(Rekey, LoadFindsTheOriginHeaderInTheHeaderSectionOfAnyStoredMessage) {
    // The large body follows a short header section; the 80 KiB filler does the opposite and
    // pushes the marker beyond the part that is read first.
    const std::string big(200 * 1024, 'x');
    const std::string filler = "X-Filler: " + std::string(80 * 1024, 'f') + "\r\n";
    std::string wide_filler = "X-Filler: ";
    // The letter takes two bytes in UTF-8, so 40 × 1024 of them are 81,920 bytes but 40,960
    // characters. SQLite measures text in characters and blobs in bytes, so a position worked out
    // in one unit is wrong in the other.
    for (int i = 0; i < 40 * 1024; ++i) wide_filler += "é";  // 80 KiB, in half as many characters
    wide_filler += "\r\n";
    // The header section ends at the first empty line, whether lines end in CRLF or a bare line
    // feed. The same marker text after that line belongs to the body and must not flag the
    // message. as_text selects how the raw message is stored.
    struct Case {
        const char* name;
        std::optional<std::string> raw;
        bool flagged;
        bool as_text = false;
    } cases[] = {
        {"no raw", std::nullopt, false},
        {"small, marked", "X-Tidal-Mail-Origin: web\r\nSubject: s\r\n\r\nbody", true},
        {"large body, marked", "X-Tidal-Mail-Origin: web\r\n\r\n" + big, true},
        {"large body naming it", "Subject: s\r\n\r\nX-Tidal-Mail-Origin: web\r\n" + big, false},
        {"header past the first read, marked", filler + "X-Tidal-Mail-Origin: web\r\n\r\nbody", true},
        {"header past the first read, unmarked", filler + "Subject: s\r\n\r\nX-Tidal-Mail-Origin: web\r\n", false},
        {"bare line ends, marked", "X-Tidal-Mail-Origin: web\n\n" + big, true},
        {"bare line ends, body naming it", "Subject: s\n\n" + big + "\nX-Tidal-Mail-Origin: web\n", false},
        {"kept as text, header past the first read", wide_filler + "X-Tidal-Mail-Origin: web\r\n\r\nbody", true, true},
    };
    account::remote::Remote remote;
    int uid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "local-" + std::to_string(++uid);
        message(id, uid);
        // The way the value is bound decides its type in the column: a string is stored as text, a
        // BlobView as a blob. Without a raw message neither update runs, and load has to cope with
        // the column as the insert left it.
        if (c.raw && c.as_text) {
            ASSERT_TRUE(conn.execute("UPDATE email_messages SET raw = ?2 WHERE id = ?1", id, *c.raw));
        }
        if (c.raw && !c.as_text) {
            ASSERT_TRUE(conn.execute("UPDATE email_messages SET raw = ?2 WHERE id = ?1", id,
                                     core::db::BlobView{c.raw->data(), c.raw->size()}));
        }
        auto p = load_one(remote, id);
        ASSERT_TRUE(p) << p.error().text();
        ASSERT_TRUE(*p);
        EXPECT_EQ((*p)->row["platform_notification"], c.flagged);
    }
}

// ---------------------------------------------------------------------------
// Against the gateway stand-in and Dovecot

class Register : public testsupport::DovecotSuite {
protected:
    void SetUp() override {
        testsupport::log_text();
        world = std::make_unique<testsupport::MailWorld>(*server, "reg");
        world->gw.unique("email_messages", {"mailbox_id", "provider_message_id"});
    }
    // Both ends are included, so deliver(1, 3) delivers three messages, each with its own
    // Message-ID.
    void deliver(int from, int to) {
        for (int i = from; i <= to; ++i)
            server->deliver(world->user, "INBOX",
                            testsupport::sample_message(fmt::format("<r{}@test>", i), fmt::format("Subject {}", i)));
    }
    std::vector<nlohmann::json> server_rows() const { return world->gw.rows("email_messages"); }

    std::unique_ptr<testsupport::MailWorld> world;
};

TEST_F(Register, RegistersRekeysAndFindsTheSameRowsAfterTheInboxWasRenumbered) {
    deliver(1, 3);
    auto [v1, uids1] = world->pull();
    auto n = register_with(world->state, world->mailbox_id, "pending");
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 3u);
    auto rows = server_rows();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) {
        EXPECT_EQ(r["team_id"], testsupport::kTeam);
        EXPECT_EQ(r["processing_status"], "pending");
        EXPECT_TRUE(r["mail_id"].is_string());
        // The server's id must have become the local id as well; a row that was only marked as
        // registered would not be found by this query.
        EXPECT_EQ(world->count(fmt::format("SELECT COUNT(*) FROM email_messages WHERE id = '{}' AND registered = 1",
                                           r["id"].get<std::string>())),
                  1);
    }

    // Dovecot forgets its numbering: a new UIDVALIDITY, the same messages
    world->server.remove_index_files(world->user);
    auto [v2, uids2] = world->pull();
    ASSERT_NE(v1, v2);
    // The pull replaces the local rows and does not add to them: still three, but under the new
    // numbering and waiting to be registered again.
    EXPECT_EQ(world->count("SELECT COUNT(*) FROM email_messages"), 3);
    EXPECT_EQ(world->count(fmt::format("SELECT COUNT(*) FROM email_messages WHERE uid_validity = {} AND registered = 0", v2)), 3);

    auto again = register_with(world->state, world->mailbox_id, "pending");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, 3u);
    auto after = server_rows();
    ASSERT_EQ(after.size(), 3u) << "no second server row";
    for (const auto& r : after) {
        // The old places no longer match anything, so the server rows have to be recognised by
        // their mail id. They are then brought up to date with the new place, which is why the
        // last request is a PATCH and no new row appears.
        EXPECT_TRUE(r["provider_message_id"].get<std::string>().starts_with(std::to_string(v2) + ":"));
        EXPECT_EQ(world->count(fmt::format("SELECT COUNT(*) FROM email_messages WHERE id = '{}' AND registered = 1 "
                                           "AND uid_validity = {}",
                                           r["id"].get<std::string>(), v2)),
                  1);
    }
    EXPECT_NE(testsupport::log_text().find("重建过索引"), std::string::npos);
    EXPECT_EQ(world->gw.log_for(world->gw.table_path("email_messages")).back().method, "PATCH");
}

TEST_F(Register, AClashingBatchInsertFallsBackToSingleInserts) {
    deliver(1, 3);
    auto [v, uids] = world->pull();
    // Another desktop registers the second message between our lookup and
    // our insert: the batch insert clashes, and so does that single insert.
    auto clash = testsupport::Fault::status(world->gw.table_path("email_messages"), 409,
                                            {{"code", "23505"}, {"message", "duplicate key value"}});
    // Only POST requests are caught, so the lookups before the insert go through. The caught
    // request is held until release, which gives the test a fixed moment for the other desktop's
    // row.
    clash.method = "POST";
    clash.hold = true;
    world->gw.inject(clash);
    world->gw.clear_log();
    // The call waits for the held request, so it has to run on a second thread while this one
    // seeds the row.
    auto running = std::async(std::launch::async, [&] { return register_with(world->state, world->mailbox_id, "pending"); });
    // The row may be seeded only once the insert is being held. Any earlier, the lookup could find
    // it and there would be no clash.
    ASSERT_TRUE(world->gw.wait_held(1));
    world->gw.seed("email_messages", {{{"id", "srv-other-desktop"}, {"mailbox_id", world->mailbox_id},
                                       {"provider_message_id", fmt::format("{}:{}", v, uids[1])}}});
    world->gw.release();
    auto n = running.get();
    ASSERT_TRUE(n) << n.error().message;
    // All three count, including the one whose insert was refused: it takes over the row that the
    // other desktop made.
    EXPECT_EQ(*n, 3u);
    std::vector<std::string> posts;
    for (const auto& l : world->gw.log_for(world->gw.table_path("email_messages")))
        if (l.method == "POST") posts.push_back(l.body.substr(0, 1));
    // The first character of the body tells a batch, which is an array, from a single row, which
    // is an object. One batch is followed by one insert for each of the three messages.
    EXPECT_EQ(posts, (std::vector<std::string>{"[", "{", "{", "{"}));
    EXPECT_EQ(server_rows().size(), 3u);
    EXPECT_EQ(world->count("SELECT COUNT(*) FROM email_messages WHERE id = 'srv-other-desktop' AND registered = 1"), 1);
}

// Two chunks: the second is read locally while the first one's server
// steps run, and both are registered, each chunk asking for its rows by
// position and by mail id (together), inserting, and reading the ids back.
TEST_F(Register, EveryChunkIsRegisteredInTurn) {
    // 130 messages are more than one chunk holds but fit into two, which the two inserts counted
    // below confirm.
    deliver(1, 130);
    world->pull();
    world->gw.clear_log();
    auto n = register_with(world->state, world->mailbox_id, "pending");
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 130u);
    EXPECT_EQ(server_rows().size(), 130u);
    EXPECT_EQ(world->count("SELECT COUNT(*) FROM email_messages WHERE registered = 1"), 130);
    // The steps are counted and not listed in order, since the lookups of a chunk run together and
    // may arrive either way round.
    std::map<std::string, int> steps;
    for (const auto& l : world->gw.log_for(world->gw.table_path("email_messages"))) {
        std::string by;
        // The column is taken from the parameter name: mail_id.in without its last three
        // characters is mail_id. An insert has no such parameter, so its entry is "POST " with the
        // blank at the end.
        for (const auto& [name, value] : l.params)
            if (name.ends_with(".in")) by = name.substr(0, name.size() - 3);
        ++steps[l.method + " " + by];
    }
    // Each of the two chunks makes one lookup by mail id, two by place (before the insert and
    // after it, to read the ids back) and one batch insert, hence 2, 4 and 2.
    EXPECT_EQ(steps, (std::map<std::string, int>{{"GET mail_id", 2}, {"GET provider_message_id", 4}, {"POST ", 2}}));
}

TEST_F(Register, AKnownRowGetsItsMailIdAndNoCandidateMeansNoServerContact) {
    deliver(1, 1);
    auto [v, uids] = world->pull();
    const auto pid = fmt::format("{}:{}", v, uids[0]);
    // The server already has a row for this place in the mailbox, but without a mail id.
    // Registration must adopt that row and fill in the missing value instead of inserting a second
    // one.
    world->gw.seed("email_messages", {{{"id", "srv-known"}, {"mailbox_id", world->mailbox_id}, {"provider_message_id", pid},
                                       {"mail_id", nullptr}, {"organization_id", testsupport::kOrg}, {"team_id", testsupport::kTeam}}});
    auto n = register_with(world->state, world->mailbox_id, "pending");
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 1u);
    auto rows = server_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0]["mail_id"].is_string());
    EXPECT_EQ(world->one("SELECT id FROM email_messages"), "srv-known");

    world->gw.clear_log();
    // The only message is registered by now and the filter lists no UID, so there is no candidate.
    // The call must return zero before it contacts the server.
    auto none = register_with(world->state, world->mailbox_id, "pending", UidFilter{v, {}});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(world->gw.request_count(), 0u);
}

}  // namespace
}  // namespace tidepost::mail::email_registry

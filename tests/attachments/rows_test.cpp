// The attachments' local rows and their shared server rows: reading local
// rows, fingerprints, finding, creating and claiming a server row, and the
// round's writes on both.
#include "attachments/rows/server_rows.hpp"
#include "core/util.hpp"
#include "support/api_state.hpp"
#include "support/gateway.hpp"
#include "support/gateway_attachments.hpp"
#include "support/remote_access.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace tidepost::attachments {
namespace rows_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Both fixtures use these ids. kEmail names the message in the local tables and in the server
// rows, which is what ties the two halves together. kTeam goes only to the remote, while work()
// leaves the email's team empty, so a test can tell which of the two lands in a row.
const std::string kOrg = "org-1";
const std::string kTeam = "team-1";
const std::string kEmail = "email-1";

// A message with three attachments: "a.txt" and "b.txt" with the same bytes, "c.bin" other bytes.
const std::string kRaw =
    "From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=XX\r\n\r\n"
    "--XX\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
    "--XX\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n"
    "--XX\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=b.txt\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n"
    "--XX\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=c.bin\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nd29ybGQ=\r\n"
    "--XX--\r\n";

// Each test gets its own directory, state and connection. The member order matters: state is built
// on dir and conn comes from state, and destruction runs backwards, so the connection goes before
// the state it came from.
class LocalRows : public ::testing::Test {
protected:
    testsupport::TempDir dir{"tidepost-att-rows"};
    core::state::AppState state = testsupport::make_state(dir.path());
    core::db::Conn conn = *state.db.conn();

    // The mailbox 'mb' must exist before mail() refers to it. EXPECT is used because gtest's
    // ASSERT macros return from the function, which does not compile in a constructor.
    LocalRows() {
        EXPECT_TRUE(conn.execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) "
                                 "VALUES ('mb', 'me@example.com', 'x', 'x')"));
    }
    // The uid is derived from the id and falls between 0 and 99999, so a test need not pick one.
    // Two ids could in principle land on the same uid; the tests here store one message at a time.
    // An empty raw stands for a message whose contents are not held.
    void mail(const std::string& id, std::optional<std::string> raw) {
        ASSERT_TRUE(conn.execute("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, "
                                 "created_at, raw) VALUES (?1, 'mb', 'INBOX', 1, ?2, 'x', 'x', ?3)",
                                 id, static_cast<std::int64_t>(std::hash<std::string>{}(id) % 100000), raw));
    }
    // Every row claims text/plain and 5 bytes whatever its name, so tests must not draw
    // conclusions from those columns. Without a hash the row counts as not yet fingerprinted. A
    // failed ASSERT leaves this helper, not the calling test.
    void attachment(const std::string& id, std::int64_t part, const std::string& name, bool inline_part = false,
                    std::optional<std::string> hash = std::nullopt) {
        ASSERT_TRUE(conn.execute("INSERT INTO email_attachments (id, email_message_id, part_index, filename, content_type, "
                                 "size_bytes, is_inline, content_hash, created_at) VALUES (?1, ?2, ?3, ?4, 'text/plain', 5, ?5, ?6, 'x')",
                                 id, kEmail, part, name, inline_part, hash));
    }
    // Reads the table rather than the Local in memory, which shows whether load_parts also saved
    // the fingerprint it filled in.
    std::optional<std::string> stored_hash(const std::string& id) {
        auto st = conn.query("SELECT content_hash FROM email_attachments WHERE id = ?1", id);
        EXPECT_TRUE(st && *st->step());
        return st->text_opt(0);
    }
};

TEST_F(LocalRows, ReadInPartOrderWithoutInlineNegativeIndexReadsZero) {
    mail(kEmail, kRaw);
    attachment("l2", 2, "c.bin");
    // The rows go in as 2, -3, 1, so the expected order cannot come from insertion. The -3 sorts
    // first and must be read as 0: turned straight into an unsigned index it would become a huge
    // number.
    attachment("l0", -3, "a.txt");
    attachment("inline", 1, "pic.png", true);
    auto rows = local_rows(conn, kEmail);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].id, "l0");
    EXPECT_EQ((*rows)[0].part_index, 0u);
    EXPECT_EQ((*rows)[1].id, "l2");
    EXPECT_EQ((*rows)[1].part_index, 2u);
    EXPECT_FALSE((*rows)[0].server_id);
    EXPECT_EQ((*rows)[0].attempts, 0);
}

// Row l0 is well formed, yet the caller gets an error and not a list with l0 alone. A partial list
// would look like a message with fewer attachments.
TEST_F(LocalRows, AColumnOfTheWrongTypeFailsTheWholeQuery) {
    mail(kEmail, kRaw);
    attachment("l0", 0, "a.txt");
    attachment("l1", 1, "b.txt");
    ASSERT_TRUE(conn.execute("UPDATE email_attachments SET attempts = 'many' WHERE id = 'l1'"));
    EXPECT_FALSE(local_rows(conn, kEmail));
}

TEST_F(LocalRows, LoadPartsFillsMissingFingerprints) {
    mail(kEmail, kRaw);
    attachment("l0", 0, "a.txt");
    attachment("l1", 1, "b.txt");
    attachment("l2", 2, "c.bin");
    // The message has three attachments, at indexes 0 to 2, so index 9 points past the end. Such a
    // row must stay without a fingerprint and must not make the call fail.
    attachment("l9", 9, "gone.txt");
    auto rows = *local_rows(conn, kEmail);
    // The call fills content_hash in the rows passed in and in the table, and returns the contents
    // of all three attachments by part index. The last argument forces reading even when no row
    // lacks a fingerprint.
    auto parts = load_parts(conn, kEmail, rows, false);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0], "hello");
    const auto hello = fingerprint("hello");
    // The literal pins the algorithm. Comparisons with fingerprint() on both sides would still
    // pass after a change to it, while fingerprints already stored would stop matching.
    EXPECT_EQ(hello, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(rows[0].content_hash, hello);
    EXPECT_EQ(rows[1].content_hash, hello);  // the same bytes, the same fingerprint
    EXPECT_EQ(rows[2].content_hash, fingerprint("world"));
    EXPECT_FALSE(rows[3].content_hash);  // beyond the contents
    EXPECT_EQ(stored_hash("l1"), hello);
    EXPECT_FALSE(stored_hash("l9"));

    // every row fingerprinted: nothing is read without force
    rows.pop_back();
    // Row l9 had to be dropped first, being the one row still without a fingerprint. An empty
    // result is thus not a sign of a message without attachments; a caller who needs the bytes has
    // to force the reading.
    auto again = load_parts(conn, kEmail, rows, false);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    auto forced = load_parts(conn, kEmail, rows, true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->size(), 3u);
}

// All three cases are a success with an empty list, not an error, and the row's fingerprint stays
// unset. Callers therefore have to check for emptiness as well as for failure.
TEST_F(LocalRows, NoMessageNoRawOrUnreadableGivesNoContents) {
    struct Case {
        std::string name;
        bool stored;
        std::optional<std::string> raw;
    };
    for (const auto& c : std::vector<Case>{{"missing", false, {}}, {"null raw", true, {}}, {"not mail", true, "\x01\x02"}}) {
        SCOPED_TRACE(c.name);
        // The cases share the id kEmail, so the message of the previous turn has to go before the
        // next is stored.
        ASSERT_TRUE(conn.execute("DELETE FROM email_messages"));
        if (c.stored) mail(kEmail, c.raw);
        // This row exists in memory only. Its missing fingerprint is what makes load_parts look
        // for the contents at all.
        std::vector<Local> rows{Local{.id = "l0", .email_message_id = kEmail, .filename = "a.txt"}};
        auto parts = load_parts(conn, kEmail, rows, false);
        ASSERT_TRUE(parts);
        EXPECT_TRUE(parts->empty());
        EXPECT_FALSE(rows[0].content_hash);
    }
}

TEST(AttachmentContext, ParseTimeAndEmailFromRow) {
    // 08:00 at +08:00 is midnight UTC, so both texts name one instant: the offset is applied and
    // the milliseconds are optional.
    const auto a = parse_time("2024-05-01T08:00:00+08:00");
    ASSERT_TRUE(a);
    EXPECT_EQ(a, parse_time("2024-05-01T00:00:00.000Z"));
    // 1714521600 is the same instant in Unix seconds, but a number is refused all the same, as are
    // null, empty text and words.
    EXPECT_FALSE(parse_time(1714521600));
    EXPECT_FALSE(parse_time(""));
    EXPECT_FALSE(parse_time(json()));
    EXPECT_FALSE(parse_time("yesterday"));

    // Null, a number and an absent field all turn into empty text instead of an exception. Code
    // using an Email therefore tests for empty, and cannot tell these three apart.
    const auto e = Email::from_row({{"id", "e"}, {"organization_id", "o"}, {"team_id", nullptr}, {"mailbox_id", 7},
                                    {"subject", "Hi"}});
    EXPECT_EQ(e.id, "e");
    EXPECT_EQ(e.organization_id, "o");
    EXPECT_EQ(e.team_id, "");
    EXPECT_EQ(e.mailbox_id, "");
    EXPECT_EQ(e.subject, "Hi");
    EXPECT_EQ(e.sender_address, "");
}

// The lookup goes from the strongest evidence to the weakest: the linked server id, then
// fingerprint with file name, then the fingerprint alone. It yields a null pointer when nothing
// fits. "Oldest" holds because the rows are listed oldest first, the order in which server_rows
// delivers them.
TEST(AttachmentFindRow, ByServerIdThenFingerprintAndName) {
    const account::remote::Rows rows = {
        {{"id", "r1"}, {"content_hash", "h"}, {"filename", "a.pdf"}},
        {{"id", "r2"}, {"content_hash", "h"}, {"filename", "b.pdf"}},
        {{"id", "r3"}, {"content_hash", "k"}, {"filename", "c.pdf"}},
        {{"id", 4}, {"content_hash", nullptr}, {"filename", "d.pdf"}},
    };
    struct Case {
        std::string name;
        std::optional<std::string> server_id, hash;
        std::string filename;
        std::optional<std::string> want;
    };
    // In the first case fingerprint and name point at r1, so getting r3 proves that the server id
    // outranks them. For z.pdf, r1 and r2 share the fingerprint and neither has the name, so the
    // first listed wins. A name without a fingerprint is not enough, as the a.pdf case shows.
    const std::vector<Case> cases = {
        {"server id", "r3", "h", "a.pdf", "r3"},
        {"unknown server id falls back to the fingerprint", "gone", "h", "b.pdf", "r2"},
        {"fingerprint and name", {}, "h", "b.pdf", "r2"},
        {"same bytes, other name: the oldest", {}, "h", "z.pdf", "r1"},
        {"no fingerprint", {}, {}, "a.pdf", {}},
        {"unknown fingerprint", {}, "q", "a.pdf", {}},
        {"a non-text id never matches", "4", {}, "d.pdf", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Local l{.id = "l", .filename = c.filename, .server_id = c.server_id, .content_hash = c.hash};
        const auto* found = find_row(l, rows);
        if (!c.want) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ((*found)["id"], *c.want);
        }
    }
}

// Tests seed gw, call the code through remote, then inspect the stored rows and the request log on
// gw. The constructor prepares gw for attachments before it connects remote to it.
class ServerRows : public ::testing::Test {
protected:
    testsupport::Gateway gw;
    account::remote::Remote remote;
    testsupport::TempDir dir{"tidepost-att-server"};
    core::state::AppState state = testsupport::make_state(dir.path());

    ServerRows() {
        testsupport::serve_attachments(gw);
        remote = testsupport::remote_on(gw, {.profile_id = "me", .organization_id = kOrg, .team_id = kTeam});
    }
    // The email's team is empty here although remote was made with kTeam. The organisation is the
    // same in both.
    Work work() {
        return Work{Email{kEmail, kOrg, "", "mb-1", "s", "a@example.com"}, state, nullptr, remote};
    }
    // Gives null when no row has the id. Reading a field of a const null json throws, so a missing
    // row stops the test loudly instead of comparing as empty.
    json row(const std::string& id) {
        for (auto& r : gw.rows("email_attachments"))
            if (r.value("id", "") == id) return r;
        return json();
    }
};

TEST_F(ServerRows, RegisterSendsTheRowAndAClashGivesNone) {
    // 600 characters for the name and 250 for the type exceed the 500 and 200 that are stored.
    // Overlong text is cut, not refused.
    const std::string long_name(600, 'n');
    Local l{.id = "l", .email_message_id = kEmail, .filename = long_name, .content_type = std::string(250, 't'),
            .content_id = std::nullopt, .size_bytes = 42, .content_hash = fingerprint("x")};
    // The result has two layers. The outer one fails when the call fails; the inner one is empty
    // when the server already has this attachment, and otherwise holds the created row with its
    // id.
    auto made = register_row(work(), l);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE(*made);
    const auto stored = row((**made)["id"].get<std::string>());
    EXPECT_EQ(stored["organization_id"], kOrg);
    // The team comes from the email, where it is empty, and not from the remote. It is stored as
    // empty text, not as null.
    EXPECT_EQ(stored["team_id"], "");
    EXPECT_EQ(stored["mailbox_id"], "mb-1");
    EXPECT_EQ(stored["email_message_id"], kEmail);
    EXPECT_EQ(stored["filename"], std::string(500, 'n'));
    EXPECT_EQ(stored["content_type"], std::string(200, 't'));
    EXPECT_EQ(stored["content_disposition"], "attachment");
    EXPECT_EQ(stored["content_id"], nullptr);
    EXPECT_EQ(stored["size_bytes"], 42);
    EXPECT_EQ(stored["storage_type"], "database");
    // The row is created already in processing and with one attempt counted, so whoever registers
    // it holds it at once and needs no claim. The updated_at written with it is what claim() later
    // measures the age against.
    EXPECT_EQ(stored["extraction_status"], "processing");
    EXPECT_EQ(stored["analysis_status"], "processing");
    EXPECT_EQ(stored["processing_attempts"], 1);
    EXPECT_TRUE(parse_time(stored["updated_at"]));

    // the same attachment again: the server's key refuses it, which is no failure
    auto again = register_row(work(), l);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(gw.rows("email_attachments").size(), 1u);

    // any other failure is
    gw.inject(testsupport::Fault::status(gw.table_path("email_attachments"), 500, {{"message", "boom"}}));
    // The new name avoids the clash from above, so the failure can only come from the injected
    // 500.
    l.filename = "other";
    EXPECT_FALSE(register_row(work(), l));
}

TEST_F(ServerRows, ServerRowsReadTheCallersOrganisationOldestFirst) {
    // Row b is seeded before the older a, so the expected order must come from the query. Row x
    // belongs to another organisation and y to another message, and both must be left out.
    gw.seed("email_attachments",
            {{{"id", "b"}, {"organization_id", kOrg}, {"email_message_id", kEmail}, {"created_at", "2024-01-02T00:00:00Z"}},
             {{"id", "a"}, {"organization_id", kOrg}, {"email_message_id", kEmail}, {"created_at", "2024-01-01T00:00:00Z"}},
             {{"id", "x"}, {"organization_id", "org-2"}, {"email_message_id", kEmail}, {"created_at", "2024-01-01T00:00:00Z"}},
             {{"id", "y"}, {"organization_id", kOrg}, {"email_message_id", "other"}, {"created_at", "2024-01-01T00:00:00Z"}}});
    auto rows = server_rows(remote, kEmail);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0]["id"], "a");
    EXPECT_EQ((*rows)[1]["id"], "b");
    const auto log = gw.log_for(gw.table_path("email_attachments"));
    // One request with a limit of 100 means that rows beyond the oldest hundred are not seen. The
    // ascending order is what lets find_row take the first match as the oldest.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].param("select"), std::string(kServerColumns));
    EXPECT_EQ(log[0].param("limit"), "100");
    EXPECT_EQ(log[0].param("order"), "created_at.asc");
}

// claim() judges the row as the caller read it and then sends one PATCH whose filter repeats that
// judgement. If the row changed in between, the filter matches nothing and the claim is Lost. Held
// and NotClaimable are decided without any request.
TEST_F(ServerRows, ClaimByStatusAgeAttemptsAndPassword) {
    const auto now = std::chrono::system_clock::now();
    const auto ago = [&](std::chrono::seconds s) { return json(core::util::iso_millis(now - s)); };
    // The text is built from the same now that claim() receives, so it can be compared exactly.
    // The cases at 599 s and 601 s place the takeover time between those two.
    const auto cutoff = core::util::iso_millis(now - kTakeover);
    // Names the filter expected on the PATCH; None means that no request may be sent.
    enum class Cond { None, Pending, Failed, Stale };
    struct Case {
        std::string name;
        json status, updated;
        std::int64_t local_attempts;
        bool password;
        Claim want;
        Cond cond;
    };
    // A failed row is claimable after one or two local attempts: 0 means the failure happened
    // elsewhere and 3 means giving up. A required password blocks a pending and a stale row alike.
    // An unreadable time counts as stale here, but the server's updated_at filter does not match
    // such a row, hence Lost rather than Claimed.
    const std::vector<Case> cases = {
        {"pending", "pending", ago(5s), 0, false, Claim::Claimed, Cond::Pending},
        {"pending, password", "pending", ago(5s), 0, true, Claim::NotClaimable, Cond::None},
        {"failed here once", "failed", ago(5s), 1, false, Claim::Claimed, Cond::Failed},
        {"failed here twice", "failed", ago(5s), 2, false, Claim::Claimed, Cond::Failed},
        {"failed elsewhere", "failed", ago(5s), 0, false, Claim::NotClaimable, Cond::None},
        {"failed, given up", "failed", ago(5s), 3, false, Claim::NotClaimable, Cond::None},
        {"processing 599 s", "processing", ago(599s), 0, false, Claim::Held, Cond::None},
        {"processing 601 s", "processing", ago(601s), 0, false, Claim::Claimed, Cond::Stale},
        {"processing 601 s, password", "processing", ago(601s), 0, true, Claim::NotClaimable, Cond::None},
        {"processing, null time", "processing", json(), 0, false, Claim::Lost, Cond::Stale},
        {"processing, not a time", "processing", "soon", 2, false, Claim::Lost, Cond::Stale},
        {"completed", "completed", ago(5s), 1, false, Claim::NotClaimable, Cond::None},
        {"skipped", "skipped", ago(5s), 1, false, Claim::NotClaimable, Cond::None},
        {"no status", json(), ago(5s), 1, false, Claim::NotClaimable, Cond::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw.update("email_attachments", [](auto& rows) { rows.clear(); });
        gw.clear_log();
        // The server's count is 2 in each case and differs from the local one. The local count
        // decides whether a failed row may be retried, the server's is the one raised to 3.
        json r = {{"id", "r"}, {"organization_id", kOrg}, {"email_message_id", kEmail}, {"analysis_status", c.status},
                  {"updated_at", c.updated}, {"password_required", c.password}, {"processing_attempts", 2}};
        gw.seed("email_attachments", {r});
        auto got = claim(remote, r, Local{.id = "l", .attempts = c.local_attempts}, now);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want);
        const auto log = gw.log_for(gw.table_path("email_attachments"));
        if (c.cond == Cond::None) {
            EXPECT_TRUE(log.empty());
            continue;
        }
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].method, "PATCH");
        EXPECT_EQ(log[0].param("id.eq"), "r");
        const std::map<Cond, std::string> status = {
            {Cond::Pending, "pending"}, {Cond::Failed, "failed"}, {Cond::Stale, "processing"}};
        // This filter settles races: it repeats the status that was read, so a row someone else
        // has moved on is not overwritten. A stale row keeps its status when taken over, so it
        // needs the time filter as well.
        EXPECT_EQ(log[0].param("analysis_status.eq"), status.at(c.cond));
        if (c.cond == Cond::Stale)
            EXPECT_EQ(log[0].param("updated_at.lt"), cutoff);
        else
            EXPECT_FALSE(log[0].param("updated_at.lt"));
        const auto stored = row("r");
        if (c.want == Claim::Claimed) {
            EXPECT_EQ(stored["analysis_status"], "processing");
            EXPECT_EQ(stored["processing_attempts"], 3);
            // Writing the claim's own time restarts the takeover period; otherwise a stale row
            // could be claimed again at once.
            EXPECT_EQ(stored["updated_at"], core::util::iso_millis(now));
        } else {
            EXPECT_EQ(stored["processing_attempts"], 2);
        }
    }
}

TEST_F(ServerRows, ClaimCountsAttemptsFromTheRow) {
    const auto now = std::chrono::system_clock::now();
    // A count of 3 becomes 4. Null, text, a fraction and 2^63, which does not fit a signed 64-bit
    // integer, count as no attempts and give 1.
    for (const auto& [attempts, want] : std::vector<std::pair<json, std::int64_t>>{
             {3, 4}, {json(), 1}, {"3", 1}, {2.5, 1}, {std::uint64_t{1} << 63, 1}}) {
        SCOPED_TRACE(attempts.dump());
        gw.update("email_attachments", [](auto& rows) { rows.clear(); });
        json r = {{"id", "r"}, {"organization_id", kOrg}, {"analysis_status", "pending"}};
        gw.seed("email_attachments", {r});
        // The count is set on the caller's copy after seeding, so the stored row has none. The
        // number written therefore comes from the row passed to claim(), not from the server.
        if (!attempts.is_null()) r["processing_attempts"] = attempts;
        ASSERT_EQ(claim(remote, r, Local{}, now), Claim::Claimed);
        EXPECT_EQ(row("r")["processing_attempts"], want);
    }
}

TEST_F(ServerRows, TwoClaimantsOneWins) {
    const auto now = std::chrono::system_clock::now();
    json r = {{"id", "r"}, {"organization_id", kOrg}, {"analysis_status", "pending"}, {"processing_attempts", 1}};
    gw.seed("email_attachments", {r});
    EXPECT_EQ(claim(remote, r, Local{}, now), Claim::Claimed);
    // Both calls pass the same r, which still says pending. The first turned the stored row to
    // processing, so the second one's filter finds nothing. A server failure, below, is an error
    // and must not be mistaken for Lost.
    EXPECT_EQ(claim(remote, r, Local{}, now), Claim::Lost);
    gw.inject(testsupport::Fault::status(gw.table_path("email_attachments"), 503, {{"message", "down"}}));
    EXPECT_FALSE(claim(remote, r, Local{}, now));
}

TEST_F(ServerRows, TheRoundsWritesOnTheRow) {
    // The old error, the password flag and the saved password are there so that the later writes
    // can be seen clearing them. There is no updated_at, so finding one proves that the write set
    // it.
    gw.seed("email_attachments", {{{"id", "r"}, {"organization_id", kOrg}, {"analysis_status", "processing"},
                                   {"extraction_error", "old"}, {"password_required", true}, {"encrypted_password", "x"}}});
    ASSERT_TRUE(mark_extracted(remote, "r"));
    auto r = row("r");
    EXPECT_EQ(r["extraction_status"], "completed");
    EXPECT_EQ(r["extraction_error"], nullptr);
    EXPECT_EQ(r["password_required"], false);
    // Extraction is only half the round: the analysis stays in processing, so the row remains
    // claimed while updated_at is renewed.
    EXPECT_EQ(r["analysis_status"], "processing");
    EXPECT_TRUE(parse_time(r["updated_at"]));

    // The analysis becomes skipped, a status that claim() refuses, so the row is not picked up
    // again by itself.
    ASSERT_TRUE(mark_password(remote, "r", kPasswordReason));
    r = row("r");
    EXPECT_EQ(r["extraction_status"], "unsupported");
    EXPECT_EQ(r["analysis_status"], "skipped");
    EXPECT_EQ(r["password_required"], true);
    EXPECT_EQ(r["analysis_reason"], kPasswordReason);

    // The first turn has to undo the password_required set just above and drop the saved password.
    // The second shows that scan_suspected goes back to false and does not stick from the first.
    for (const bool pdf : {true, false}) {
        ASSERT_TRUE(mark_unreadable(remote, "r", pdf));
        r = row("r");
        EXPECT_EQ(r["analysis_reason"], pdf ? "没有文字层（可能是扫描件）" : "当前格式无法提取文本");
        EXPECT_EQ(r["scan_suspected"], pdf);
        EXPECT_EQ(r["password_required"], false);
        EXPECT_EQ(r["encrypted_password"], nullptr);
        EXPECT_EQ(r["processed_at"], r["updated_at"]);
    }

    std::string message;
    // Each character takes three bytes in UTF-8. The limit of 2000 counts characters, so 6000
    // bytes remain; a cut at 2000 bytes would fall inside a character.
    for (int i = 0; i < 5000; ++i) message += "错";
    ASSERT_TRUE(mark_failed(remote, "r", message));
    r = row("r");
    EXPECT_EQ(r["extraction_status"], "failed");
    EXPECT_EQ(r["analysis_status"], "failed");
    EXPECT_EQ(core::util::char_length(r["extraction_error"].get<std::string>()), 2000u);
    EXPECT_EQ(r["analysis_reason"], r["extraction_error"]);

    // a row deleted meanwhile: the write matches nothing and that is no failure
    EXPECT_TRUE(mark_failed(remote, "gone", "x"));
}

TEST_F(LocalRows, LinkProcessedAndText) {
    mail(kEmail, kRaw);
    attachment("l0", 0, "a.txt");
    // Gives the retry time a value, so that the null found at the end shows it was cleared.
    ASSERT_TRUE(conn.execute("UPDATE email_attachments SET retry_at = 'later' WHERE id = 'l0'"));
    auto local = (*local_rows(conn, kEmail))[0];
    // link() changes the Local as well as the table, so the caller can go on with the same object
    // without reading it again.
    ASSERT_TRUE(link(conn, local, {{"id", "s1"}}));
    EXPECT_EQ(local.server_id, "s1");
    ASSERT_TRUE(link(conn, local, {{"id", 5}}));  // not text: nothing
    EXPECT_EQ(local.server_id, "s1");
    ASSERT_TRUE(set_processed(conn, "l0"));
    ASSERT_TRUE(save_text(conn, "l0", "text"));
    // Reads the table back after all the calls. It also shows that the refused numeric id left the
    // earlier link in place there, not just in memory.
    auto st = conn.query("SELECT server_id, processed, retry_at, extracted_text FROM email_attachments WHERE id = 'l0'");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->text(0), "s1");
    EXPECT_EQ(st->int64(1), 1);
    EXPECT_TRUE(st->is_null(2));
    EXPECT_EQ(st->text(3), "text");
}

}  // namespace rows_test
}  // namespace tidepost::attachments

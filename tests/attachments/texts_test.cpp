// The attachment texts screening reads: the server's completed rows, the
// local text winning, and the texts read on the spot from the stored
// message when neither side has one.
#include "attachments/read/reader.hpp"
#include "attachments/rows/context.hpp"
#include "attachments/texts/texts.hpp"
#include "support/api_state.hpp"
#include "support/attachment_files.hpp"
#include "support/gateway.hpp"
#include "support/gateway_attachments.hpp"
#include "support/process.hpp"
#include "support/remote_access.hpp"
#include "support/restore.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tidepost::attachments {
namespace texts_test {

using nlohmann::json;

// The remote is signed in under kOrg and the helpers below write kEmail, so a seeded row belongs
// to the mail under test unless a test overrides one of the two.
const std::string kOrg = "org-1";
const std::string kEmail = "email-1";

using Part = testsupport::MailPart;

std::string message(const std::vector<Part>& parts) { return testsupport::mail_with_attachments(parts); }

// Sets up both sides of a lookup: a local database holding the stored message, and a gateway
// holding the server's attachment rows. A test fills them through stored() and server_row(), calls
// screening_texts, then looks at the result, at the local column and at how many readers ran. dir
// has to stay the first member, since state and counter are built from its path.
class ScreeningTexts : public ::testing::Test {
protected:
    testsupport::TempDir dir{"tidepost-att-texts"};
    core::state::AppState state = testsupport::make_state(dir.path());
    testsupport::Gateway gw;
    account::remote::Remote remote;
    std::filesystem::path counter = dir / "readers";
    // set_reader_program is a free function whose setting is not part of this fixture, so the
    // callback is there to set the program back to an empty one.
    testsupport::Restore kept{[] { read::set_reader_program({}); }};

    ScreeningTexts() {
        testsupport::log_text();
        testsupport::serve_attachments(gw);
        remote = testsupport::remote_on(gw, {.profile_id = "me", .organization_id = kOrg, .team_id = "t"});
        // every reader process started leaves a line in `counter`
        const auto script = dir / "reader.sh";
        // The script adds its line first and then uses exec to become this test program, handing
        // on the arguments unchanged through the quoted "$@". The stream is a temporary, so the
        // file is flushed and closed before anything can start it.
        std::ofstream(script) << fmt::format("#!/bin/sh\necho started >> '{}'\nexec '{}' \"$@\"\n", counter.string(),
                                             testsupport::program_path().string());
        // A file made by ofstream has no execute bit, and the script is started by its path.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        read::set_reader_program({.path = script});
        auto conn = state.db.conn();
        // The mailbox that stored() names in mailbox_id.
        EXPECT_TRUE(conn->execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) "
                                  "VALUES ('mb', 'me@example.com', 'x', 'x')"));
    }
    // Writes one message and a local attachment row for each part. Part i gets the id "l" plus i
    // and part_index i, so the order of parts fixes both: the second part is l1 at index 1. No
    // server_id or extracted_text is set; a test that wants them updates the row afterwards. The
    // ids are fixed, so call it once in a test.
    void stored(const std::vector<Part>& parts) {
        auto conn = state.db.conn();
        const auto raw = message(parts);
        // Passed with its length, since the raw message can carry any byte; raw stays a named
        // local until the insert has run.
        const core::db::BlobView blob{raw.data(), raw.size()};
        ASSERT_TRUE(conn->execute("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, "
                                  "created_at, raw) VALUES (?1, 'mb', 'INBOX', 1, 1, 'x', 'x', ?2)",
                                  kEmail, blob));
        for (std::size_t i = 0; i < parts.size(); ++i)
            ASSERT_TRUE(conn->execute("INSERT INTO email_attachments (id, email_message_id, part_index, filename, content_type, "
                                      "size_bytes, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, 'x')",
                                      fmt::format("l{}", i), kEmail, static_cast<std::int64_t>(i), parts[i].name,
                                      parts[i].type));
    }
    // Starts from a completed row of this organisation and mail, then lets extra replace or add
    // keys. Without an override, rows share the same created_at.
    void server_row(const std::string& id, const std::string& name, json extra = json::object()) {
        json r = {{"id", id}, {"organization_id", kOrg}, {"email_message_id", kEmail}, {"filename", name},
                  {"extraction_status", "completed"}, {"created_at", "2025-01-01T00:00:00.000Z"}};
        r.update(extra);
        gw.seed("email_attachments", {r});
    }
    // A counter file that does not exist yet fails to open, so the loop ends at once and the count
    // is 0.
    std::size_t readers_started() {
        std::ifstream in(counter);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    // An empty optional means the column is NULL; an id with no row fails the expectation instead.
    std::optional<std::string> local_text(const std::string& id) {
        auto conn = state.db.conn();
        auto st = conn->query("SELECT extracted_text FROM email_attachments WHERE id = ?1", id);
        EXPECT_TRUE(st && *st->step());
        return st->text_opt(0);
    }
};

TEST_F(ScreeningTexts, NoneCompletedAndTheTenOldestOfTwelve) {
    server_row("p", "p.txt", {{"extraction_status", "processing"}, {"extracted_text", "x"}});
    // The only row has a text but is still processing, so it is left out.
    EXPECT_TRUE(texts::screening_texts(state, remote, kEmail).empty());
    // Seeded newest first: s00 gets second 11 and s11 gets second 00, so the order of insertion is
    // the reverse of the order by age.
    for (int i = 0; i < 12; ++i)
        server_row(fmt::format("s{:02}", i), "f",
                   {{"created_at", fmt::format("2025-01-01T00:00:{:02}.000Z", 11 - i)}, {"extracted_text", "t"}});
    // Older than the others and without a text: if it were let in, the front entry would have a
    // null text and the comparison below would fail.
    server_row("other-org", "f", {{"organization_id", "org-2"}, {"created_at", "2024-01-01T00:00:00.000Z"}});
    const auto got = texts::screening_texts(state, remote, kEmail);
    ASSERT_EQ(got.size(), 10u);
    // Compared as a whole object: columns the row lacks come back as null, and id and created_at
    // are not passed on.
    EXPECT_EQ(got.front(), json({{"analysis_summary", nullptr}, {"extracted_text", "t"}, {"filename", "f"}, {"parsed_by", nullptr}}));
    EXPECT_TRUE(texts::screening_texts(state, remote, "").empty());
}

TEST_F(ScreeningTexts, LocalTextWinsAndBlankTextsAreReadOnceOnTheSpot) {
    const auto docx = testsupport::docx_file(testsupport::document_xml({"合同条款", "付款三十天"}));
    // No password is given to the reader, so this file stands for one whose text cannot be read.
    const auto locked = testsupport::encrypted_pdf(testsupport::pdf_file({.pages = {"secret page"}}), "pw", "owner");
    stored({{"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", docx},
            {"b.pdf", "application/pdf", locked},
            {"c.txt", "text/plain", "本地"}});
    {
        auto conn = state.db.conn();
        // Both sides have a text for this attachment and the texts differ, so the result shows
        // which one was taken.
        ASSERT_TRUE(conn->execute("UPDATE email_attachments SET server_id = 'sc', extracted_text = '本地的字' WHERE id = 'l2'"));
    }
    const auto hash_of = [](const std::string& bytes) { return fingerprint(bytes); };
    // A text of two blanks counts as no text, just as the missing key in sb does. The hash is
    // taken over the attachment's own bytes, not over the whole mail.
    server_row("sa", "a.docx", {{"extracted_text", "  "}, {"content_hash", hash_of(docx)}, {"analysis_summary", "合同"}});
    server_row("sb", "b.pdf", {{"content_hash", hash_of(locked)}});
    server_row("sc", "c.txt", {{"extracted_text", "服务器的字"}});

    auto got = texts::screening_texts(state, remote, kEmail);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["extracted_text"], "合同条款\n\n付款三十天");
    EXPECT_EQ(got[0]["analysis_summary"], "合同");
    EXPECT_EQ(got[1]["extracted_text"], nullptr);  // the locked PDF stays blank
    EXPECT_EQ(got[2]["extracted_text"], "本地的字");
    // A text read on the spot is also saved in the local row; a failed read leaves the column
    // NULL, which is why the PDF is tried again below.
    EXPECT_EQ(local_text("l0"), "合同条款\n\n付款三十天");
    EXPECT_FALSE(local_text("l1"));
    const auto started = readers_started();
    EXPECT_EQ(started, 2u);  // the docx and the PDF

    // the next call finds the docx's text at home; only the locked PDF is tried again
    got = texts::screening_texts(state, remote, kEmail);
    EXPECT_EQ(got[0]["extracted_text"], "合同条款\n\n付款三十天");
    EXPECT_EQ(readers_started(), started + 1);
}

// The seeded row would give one text, so the empty result comes from the 503. The caller sees no
// error, only an empty list and the log.
TEST_F(ScreeningTexts, ServerDownGivesNothingAndBothLines) {
    server_row("sa", "a.txt", {{"extracted_text", "t"}});
    gw.inject(testsupport::Fault::status(gw.table_path("email_attachments"), 503, {{"message", "维护中"}}));
    EXPECT_TRUE(texts::screening_texts(state, remote, kEmail).empty());
    const auto log = testsupport::log_text();
    EXPECT_NE(log.find("[SERVER]"), std::string::npos);
    EXPECT_NE(log.find("[附件] 初筛读附件文字失败："), std::string::npos);
}

TEST_F(ScreeningTexts, ADatabaseErrorDropsThePassWithItsLines) {
    stored({{"a.txt", "text/plain", "一些字"}});
    server_row("sa", "a.txt", {{"extracted_text", ""}, {"content_hash", fingerprint("一些字")}});
    {
        auto conn = state.db.conn();
        // The update itself succeeds; the bad value only shows when the row is read back as an
        // attachment.
        ASSERT_TRUE(conn->execute("UPDATE email_attachments SET attempts = 'bad' WHERE id = 'l0'"));
    }
    const auto got = texts::screening_texts(state, remote, kEmail);
    ASSERT_EQ(got.size(), 1u);
    // The server's row is still returned, with its empty text unchanged: only the reading on the
    // spot is dropped.
    EXPECT_EQ(got[0]["extracted_text"], "");
    const auto log = testsupport::log_text();
    EXPECT_NE(log.find("[API] 附件记录的列"), std::string::npos);
    EXPECT_NE(log.find("[附件] 初筛现读附件文字失败：附件记录的列"), std::string::npos);
}

}  // namespace texts_test
}  // namespace tidepost::attachments

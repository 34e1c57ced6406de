// Local copies, the trash and the mirroring of deletions and INBOX presence,
// against the gateway stand-in (with the trash's server functions) and a
// real Dovecot.
#include "mail/emails.hpp"

#include "api/route.hpp"
#include "core/util.hpp"
#include "mail/email_registry.hpp"
#include "mail/sync.hpp"
#include "mail/wire/imap_mailbox.hpp"
#include "support/api_state.hpp"
#include "support/dovecot_suite.hpp"
#include "support/gateway_trash.hpp"
#include "support/mail_world.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <future>

namespace tidepost::mail::emails {
namespace {

using nlohmann::json;
using testsupport::kOrg;
using testsupport::kTeam;

std::string eml(const std::string& name) {
    return testsupport::read_file(std::filesystem::path(TIDEPOST_SOURCE_DIR) / "tests/support/eml" / name);
}

// Flattens a route result so one JSON comparison covers both outcomes: a failure becomes its
// status under "failed" plus the message, a success becomes the JSON answer itself. The error's
// code is not carried over, so tests that care about it look at the result directly. Use it for
// routes that answer JSON, because the as_json() result is dereferenced unchecked and an
// attachment answers a file.
json answer_of(const api::http::Result& r) {
    if (!r) return {{"failed", r.error().status}, {"message", r.error().message}};
    return r->as_json()->value;
}

// Fixture that builds a new world per test, so server rows, local rows and the mailbox start over
// each time. A test usually seeds the server side with seed(), the local database with local_row()
// or a real pull, calls the function under test, and then compares both sides through server_row()
// and world->one().
class Emails : public testsupport::DovecotSuite {
protected:
    void SetUp() override {
        testsupport::log_text();
        world = std::make_unique<testsupport::MailWorld>(*server, "em");
        testsupport::serve_trash_functions(world->gw);
    }

    // A server row of this mailbox and space.
    void seed(const std::string& id, const std::string& provider, json extra = json::object()) {
        // The defaults describe a live message: not missing, not gone, not deleted, not purged.
        // The organization and team are the ones the tests act in, so a row seeded without extras
        // is visible to the caller.
        json row = {{"id", id},
                    {"organization_id", kOrg},
                    {"team_id", kTeam},
                    {"mailbox_id", world->mailbox_id},
                    {"provider_message_id", provider},
                    {"rfc_message_id", nullptr},
                    {"subject", "s"},
                    {"sender_address", "sender@example.test"},
                    {"mailbox_missing_at", nullptr},
                    {"mailbox_gone_at", nullptr},
                    {"deleted_at", nullptr},
                    {"purged_at", nullptr}};
        // update() overwrites keys of the same name and adds new ones, so extra can replace a
        // default, such as a null deleted_at with a timestamp, as well as add columns like
        // ai_summary.
        row.update(extra);
        world->gw.seed("email_messages", {row});
    }
    // Reads the gateway's rows afresh on each call, so call it again after an action rather than
    // keeping an old result. An unknown id yields a null JSON value, and indexing that yields null
    // too, so an is_null() check on a column also holds when the row is absent.
    json server_row(const std::string& id) const {
        for (const auto& r : world->gw.rows("email_messages"))
            if (r.value("id", "") == id) return r;
        return nullptr;
    }
    // The INBOX's UIDVALIDITY.
    std::uint32_t inbox_validity() { return world->pull().first; }
    // Every further IMAP connection fails.
    void break_mailbox() {
        // Keeps the id, address and password and changes just the port, so the mailbox still
        // counts as connected and the failure comes when IMAP is dialled. Call it after any pull()
        // or inbox_validity(), which need the real server.
        auto a = world->access();
        a.settings.port = 1;
        world->state.mailboxes->store("seal-key", {mail::ServerMailbox{a.id, a.email, "connected", a.password, a.settings.to_value()}});
    }
    // Inserts a registered INBOX row with UIDVALIDITY 1. The extra strings are spliced into the
    // SQL as they are, so both need a leading comma and the values bring their own quotes, for
    // example ", purged_at" with ", '2024-01-01T00:00:00.000Z'".
    void local_row(const std::string& id, int uid, std::string extra_columns = "", std::string extra_values = "") {
        auto conn = world->state.db.conn();
        // A failed ASSERT here returns from this helper alone; the calling test carries on without
        // the row.
        ASSERT_TRUE(conn->execute(fmt::format("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, "
                                              "received_at, created_at, registered{}) VALUES (?1, ?2, 'INBOX', 1, ?3, ?4, ?4, 1{})",
                                              extra_columns, extra_values),
                                  id, world->mailbox_id, uid, core::util::now_iso()));
    }

    std::unique_ptr<testsupport::MailWorld> world;
};

// ---- local copies ----

TEST_F(Emails, APurgedCopyIsGoneWithoutAskingAnyone) {
    // No server row is seeded: the local purge mark alone has to decide the answer.
    local_row("srv-p", 1, ", purged_at", ", '2024-01-01T00:00:00.000Z'");
    // Clearing the log after the setup makes the request count below cover ensure_local() alone.
    world->gw.clear_log();
    auto r = ensure_local(world->state, "srv-p");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 410);
    EXPECT_EQ(r.error().message, "这封邮件的内容已清除");
    EXPECT_EQ(world->gw.request_count(), 0u);
    // A message gone from the mailbox is also answered with 410 but carries the code
    // "mailbox_gone". A purged one has no code, which is how a caller can tell the two apart.
    EXPECT_TRUE(ensure_local(world->state, "srv-p").error().code == std::nullopt);
}

// The pull stores the message under a local id before the server row exists. When the server id is
// then asked for, the matching "validity:uid" position links the two, and the existing row takes
// over the server id and becomes registered instead of being downloaded a second time.
TEST_F(Emails, TheSameInboxPositionUnderALocalIdIsRekeyedWithoutImap) {
    server->deliver(world->user, "INBOX", testsupport::sample_message("<k@test>", "Kept"));
    auto [v, uids] = world->pull();
    seed("srv-k", fmt::format("{}:{}", v, uids[0]));
    break_mailbox();
    auto r = ensure_local(world->state, "srv-k");
    ASSERT_TRUE(r) << r.error().message;
    // The query has no WHERE on purpose: it reads the table's row whatever its id, so a row still
    // under its old local id would show here.
    EXPECT_EQ(world->one("SELECT id || ':' || registered FROM email_messages"), "srv-k:1");
}

// UID 999 does not exist in INBOX, so the position leads nowhere and the Message-ID has to find
// the mail in Archive.
TEST_F(Emails, AMovedMessageIsFoundInAnotherFolderAndMarkedMissing) {
    const auto v = inbox_validity();
    server->create_folder(world->user, "Archive");
    server->deliver(world->user, "Archive", testsupport::sample_message("<moved@test>", "Moved away"));
    seed("srv-m", fmt::format("{}:999", v), {{"rfc_message_id", "<moved@test>"}, {"subject", "Moved away"}});
    auto r = ensure_local(world->state, "srv-m");
    ASSERT_TRUE(r) << r.error().message;
    // The stored row keeps 999, the INBOX position the server knows, and not the UID the message
    // has in Archive. Later comparisons by position therefore still match the server row.
    EXPECT_EQ(world->one("SELECT subject || ':' || uid FROM email_messages WHERE id = 'srv-m'"), "Moved away:999");
    // Missing means absent from INBOX, gone means not found in any folder searched. A moved
    // message gets the first mark and must not get the second, or its content would be refused
    // from then on.
    EXPECT_TRUE(server_row("srv-m")["mailbox_missing_at"].is_string());
    EXPECT_TRUE(server_row("srv-m")["mailbox_gone_at"].is_null());
    EXPECT_NE(testsupport::log_text().find("邮件 srv-m 收件箱里没有，在文件夹 Archive 里找到了"), std::string::npos);
}

// Neither the position nor the Message-ID leads to a message, so both marks are written to the
// server row. The second call shows that the gone mark is then enough to answer.
TEST_F(Emails, AnExpungedMessageIsGoneForGood) {
    const auto v = inbox_validity();
    seed("srv-x", fmt::format("{}:999", v), {{"rfc_message_id", "<nowhere@test>"}});
    auto r = ensure_local(world->state, "srv-x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 410);
    EXPECT_EQ(r.error().code, "mailbox_gone");
    EXPECT_TRUE(server_row("srv-x")["mailbox_gone_at"].is_string());
    EXPECT_TRUE(server_row("srv-x")["mailbox_missing_at"].is_string());

    // no further IMAP connection: a broken mailbox would answer 502
    break_mailbox();
    auto again = ensure_local(world->state, "srv-x");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, 410);
    EXPECT_EQ(again.error().code, "mailbox_gone");

    // Three positions that cannot be split into two numbers: empty, a validity that is not
    // numeric, and no colon. The mailbox is still broken at this point, so a 410 instead of a
    // connection error also shows that they are turned down before IMAP is tried.
    for (const char* bad : {"", "abc:1", "7"}) {
        seed(std::string("srv-bad") + bad, bad);
        auto b = ensure_local(world->state, std::string("srv-bad") + bad);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().status, 410);
        EXPECT_EQ(b.error().message, "这封邮件没有邮箱里的编号，取不到正文");
    }
    // An id with neither a local nor a server row is a 404, kept apart from the 410 used for mail
    // that is known but whose content cannot be had.
    auto none = ensure_local(world->state, "srv-none");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status, 404);
    EXPECT_EQ(none.error().message, "邮件不存在");
}

// A stored copy is shown only to the space its mailbox belongs to: after
// another account or space signs in here, its id reads nothing.
TEST_F(Emails, AStoredBodyServesOnlyTheSpaceOfItsMailbox) {
    // There is no server row yet, so this first read rests on the local copy and the space
    // recorded on its mailbox.
    local_row("srv-own", 1, ", body_text", ", 'secret words'");
    EXPECT_EQ(answer_of(body(world->state, "srv-own"))["body"], "secret words");

    auto conn = world->state.db.conn();
    ASSERT_TRUE(conn->execute("UPDATE mailbox_connections SET team_id = 'another-space' WHERE id = ?1", world->mailbox_id));
    EXPECT_EQ(answer_of(body(world->state, "srv-own")), (json{{"failed", 404}, {"message", "邮件不存在"}}));
    EXPECT_FALSE(attachment(world->state, "srv-own", "any", api::http::Req{}));

    // a mailbox kept without a space: the server's row in the active space decides
    ASSERT_TRUE(conn->execute("UPDATE mailbox_connections SET team_id = NULL WHERE id = ?1", world->mailbox_id));
    EXPECT_EQ(answer_of(body(world->state, "srv-own")), (json{{"failed", 404}, {"message", "邮件不存在"}}));
    // Once the active space has a server row with this id, the same local copy that was just
    // refused is served, although the mailbox still has no team.
    seed("srv-own", "1:1");
    EXPECT_EQ(answer_of(body(world->state, "srv-own"))["body"], "secret words");
}

// Follows one message with an embedded image from delivery through an on-demand fetch to its body
// and to its attachment, reached by either of its two ids.
TEST_F(Emails, BodyAndAttachmentsOfAFetchedMessage) {
    server->deliver(world->user, "INBOX", eml("related_uppercase_cid.eml"));
    auto [v, uids] = world->pull();
    // The position comes from the pull, so the server row points at the delivered message and the
    // fetch can find it after the local copy is deleted.
    seed("srv-b", fmt::format("{}:{}", v, uids[0]));
    ASSERT_TRUE(world->state.db.conn()->execute("DELETE FROM email_messages"));  // fetched again on demand

    auto b = answer_of(body(world->state, "srv-b"));
    EXPECT_EQ(b["body"], "plain version");
    ASSERT_TRUE(b["html"].is_string()) << b.dump();
    // The HTML refers to the image by content id, which a browser cannot resolve, so the body
    // route has to embed the bytes as a data URI. The fixture varies the letter case of that
    // reference.
    EXPECT_NE(b["html"].get<std::string>().find("src=\"data:image/png;base64,"), std::string::npos) << b["html"];

    auto conn = world->state.db.conn();
    // Gives the stored type capitals and a parameter to see when it is normalized, and sets a
    // server id so that the attachment can be requested by that as well as by its local id.
    ASSERT_TRUE(conn->execute("UPDATE email_attachments SET content_type = 'IMAGE/PNG; name=x.png', server_id = 'att-srv' "
                              "WHERE part_index = 0"));
    const auto local_id = world->one("SELECT id FROM email_attachments WHERE part_index = 0");
    struct Case {
        std::string attachment, inline_flag;
        bool is_inline;
        std::string type;
    };
    // Inline display is granted for "1" but not for "true" or a missing flag. When it is granted
    // the type is reduced to the bare lower-case "image/png"; a download keeps the stored text
    // unchanged, parameter included.
    for (const auto& c : std::vector<Case>{{"att-srv", "1", true, "image/png"},
                                           {local_id, "true", false, "IMAGE/PNG; name=x.png"},
                                           {local_id, "", false, "IMAGE/PNG; name=x.png"}}) {
        SCOPED_TRACE(c.attachment + " inline=" + c.inline_flag);
        api::http::Req req;
        // An empty flag stands for a request with no inline parameter at all, not for one with an
        // empty value.
        if (!c.inline_flag.empty()) req.query_params["inline"] = c.inline_flag;
        auto a = attachment(world->state, "srv-b", c.attachment, req);
        ASSERT_TRUE(a) << a.error().message;
        const auto* f = a->as_file();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->is_inline, c.is_inline);
        EXPECT_EQ(f->content_type, c.type);
        // Checks the PNG signature to make sure the file holds decoded bytes rather than the
        // base64 text from the mail.
        EXPECT_TRUE(f->bytes.starts_with("\x89PNG"));
    }
    // The message itself exists here, so the error names the attachment and not the mail.
    auto missing = attachment(world->state, "srv-b", "nope", api::http::Req{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "附件不存在");
}

// Imperfect mail through Dovecot, the sync and the body route: every one is
// stored and shows its text.
TEST_F(Emails, ImperfectMailSyncsAndShowsItsText) {
    struct Case {
        const char* file;
        std::string text;    // in the body the route answers
        std::string sender;  // the stored sender address
    };
    const std::vector<Case> cases = {
        {"content_type_without_subtype.eml", "Caf\u00e9 opens at nine.", "old@example.com"},
        {"header_block_without_blank_line.eml", "Note: totals are in euros.", "gw@example.com"},
        {"no_header_block.eml", "Meeting moved to Friday, same room.", ""},
        {"inline_text_with_file_name.eml", "Quarterly figures are in the PDF.", "legacy@example.com"},
        {"from_without_domain.eml", "Sent from a host without a mail domain.", "foo"},
    };
    // All messages go in before a single pull, so one malformed message that stopped the sync
    // would also lower the created count checked below.
    for (const auto& c : cases) server->deliver(world->user, "INBOX", eml(c.file));
    auto pulled = mail::sync::pull_inbox(world->state.db, world->access(), false);
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(pulled->created, static_cast<int>(cases.size()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The text is pasted into the SQL, so a new case must not contain a single quote, and its
        // text must occur in one message only. The text is the lookup key because the local ids
        // are not known in advance.
        const auto id = world->one(fmt::format("SELECT id FROM email_messages WHERE body_text LIKE '%{}%'", c.text));
        ASSERT_NE(id, "<no row>");
        // coalesce() lets the mail without a header block match its empty expected sender whether
        // the column holds NULL or an empty string.
        EXPECT_EQ(world->one(fmt::format("SELECT coalesce(sender_address, '') FROM email_messages WHERE id = '{}'", id)), c.sender);
        // Goes through api::route instead of calling body() directly, so the path
        // "emails/<id>/body" and its dispatch are covered too.
        auto b = answer_of(api::route(world->state, testsupport::SignedInWorld::request("GET", "emails/" + id + "/body")));
        ASSERT_TRUE(b["body"].is_string()) << b.dump();
        EXPECT_NE(b["body"].get<std::string>().find(c.text), std::string::npos) << b.dump();
    }
    // the inline text file keeps its place among the attachments
    EXPECT_EQ(world->one("SELECT group_concat(filename || ':' || part_index || ':' || is_inline, ' ') FROM "
                         "(SELECT * FROM email_attachments ORDER BY part_index)"),
              "msg.txt:0:1 q2.pdf:1:0");
}

// A folder with a Chinese name is named readably in the log, not in the
// modified UTF-7 the server lists it in.
TEST_F(Emails, AFolderFoundInIsLoggedByItsReadableName) {
    const auto v = inbox_validity();
    // Folder creation and delivery take the encoded name, the form used on the wire. The log check
    // below expects the decoded one.
    const std::string folder = "&UXZO1mWHTvZZOQ-";  // 其他文件夹
    server->create_folder(world->user, folder);
    server->deliver(world->user, folder, testsupport::sample_message("<elsewhere@test>", "Elsewhere"));
    seed("srv-f", fmt::format("{}:999", v), {{"rfc_message_id", "<elsewhere@test>"}, {"subject", "Elsewhere"}});
    auto r = ensure_local(world->state, "srv-f");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(testsupport::log_text().find("邮件 srv-f 收件箱里没有，在文件夹 其他文件夹 里找到了"), std::string::npos);
}

// Three server rows are marked missing, and each takes a different path: srv-f is found in
// Archive, srv-n is found nowhere, and srv-here already has a local copy. The result pair counts
// found and gone.
TEST_F(Emails, LocateMissingStoresWhatItFindsAndMarksTheRestGone) {
    const auto v = inbox_validity();
    server->create_folder(world->user, "Archive");
    server->deliver(world->user, "Archive", testsupport::sample_message("<found@test>", "Found"));
    const auto at = core::util::now_iso();
    seed("srv-f", fmt::format("{}:900", v), {{"rfc_message_id", "<found@test>"}, {"subject", "Found"}, {"mailbox_missing_at", at}, {"received_at", "2024-01-02T00:00:00.000Z"}});
    seed("srv-n", fmt::format("{}:901", v), {{"rfc_message_id", "<lost@test>"}, {"mailbox_missing_at", at}, {"received_at", "2024-01-01T00:00:00.000Z"}});
    seed("srv-here", fmt::format("{}:902", v), {{"mailbox_missing_at", at}, {"received_at", "2024-01-03T00:00:00.000Z"}});
    // With its content stored locally, srv-here needs no search and adds to neither count. Without
    // this row it would be looked for like the others.
    local_row("srv-here", 902);
    auto r = locate_missing(world->state, world->access());
    ASSERT_TRUE(r) << r.error().message;
    // One found (srv-f) and one gone (srv-n); srv-here is in neither number.
    EXPECT_EQ(*r, (std::pair<std::size_t, std::size_t>{1, 1}));
    EXPECT_EQ(world->count("SELECT COUNT(*) FROM email_messages WHERE id = 'srv-f'"), 1);
    EXPECT_TRUE(server_row("srv-n")["mailbox_gone_at"].is_string());
    EXPECT_TRUE(server_row("srv-f")["mailbox_gone_at"].is_null());
}

// ---- trash ----

TEST_F(Emails, TwoConcurrentDeletesOfOneEmail) {
    seed("srv-d", "1:1");
    local_row("srv-d", 1);
    // Holding the PATCH lets both deletes get past their reads of the still undeleted row before
    // either one writes. Without the hold, one could finish first and the other would take the
    // plain "already deleted" path tested at the end.
    auto hold = testsupport::Fault::held(world->gw.table_path("email_messages"));
    hold.method = "PATCH";
    hold.times = 2;
    world->gw.inject(hold);
    // std::launch::async matters: a deferred task would not start until get(), and wait_held(2)
    // would wait for requests that were never sent.
    auto first = std::async(std::launch::async, [&] { return delete_email(world->state, "srv-d"); });
    auto second = std::async(std::launch::async, [&] { return delete_email(world->state, "srv-d"); });
    ASSERT_TRUE(world->gw.wait_held(2));
    world->gw.release();
    std::vector<json> answers = {answer_of(first.get()), answer_of(second.get())};
    // Either thread may win, so the answers are sorted by their text. Object keys are dumped in
    // alphabetical order, so the one starting with "failed" comes before the one starting with
    // "notice".
    std::sort(answers.begin(), answers.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
    EXPECT_EQ(answers[0], (json{{"failed", 400}, {"message", "这封邮件刚刚已被删除"}}));
    EXPECT_EQ(answers[1], (json{{"notice", "邮件已删除，30 天内可在「已删除」中恢复"}, {"success", true}}));
    auto row = server_row("srv-d");
    EXPECT_EQ(row["deleted_by"], "profile-admin");
    // The local row takes the very timestamp of the server row, not a clock reading of its own, so
    // the two sides stay comparable.
    EXPECT_EQ(world->one("SELECT deleted_at FROM email_messages"), row["deleted_at"].get<std::string>());
    std::size_t audits = 0;
    for (const auto& a : world->gw.rows("audit_logs")) audits += a["action"] == "email.delete";
    // The losing delete must not leave an audit entry, so two calls give one.
    EXPECT_EQ(audits, 1u);

    // A delete that starts after the first has finished gets a different message from the one that
    // lost the race.
    auto again = delete_email(world->state, "srv-d");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "这封邮件已经删除了");
}

TEST_F(Emails, RestoreAndPurge) {
    const auto deleted = core::util::now_iso();
    seed("srv-r", "1:1", {{"deleted_at", deleted}, {"deleted_by", "profile-admin"}});
    local_row("srv-r", 1, ", deleted_at", fmt::format(", '{}'", deleted));
    // The id does not exist, yet the answer is about the destination: moveTo is checked before the
    // email is looked up, so a bad request restores nothing.
    auto bad = restore(world->state, "srv-missing", testsupport::SignedInWorld::request("POST", "emails/x/restore", {{"moveTo", "archive"}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "不支持的去处");

    // moving needs the handling-state machine; without it the restore stands
    struct Rewire {
        // Installing an empty Handling returns the previous one, and the destructor puts it back
        // even when an ASSERT leaves the test early. The hooks are not tied to this test's world,
        // so leaving them empty could affect later tests.
        Handling wired = install_handling({});
        ~Rewire() { install_handling(wired); }
    } rewire;
    // The restore is finished before the move is tried, so a failed move answers moved=false with
    // a notice and does not undo it. Both sides are checked for a cleared deleted_at.
    auto moved = answer_of(restore(world->state, "srv-r", testsupport::SignedInWorld::request("POST", "emails/x/restore", {{"moveTo", "done"}})));
    EXPECT_EQ(moved["moved"], false);
    EXPECT_TRUE(moved["notice"].get<std::string>().starts_with("邮件已恢复到原来的位置，但没能移过去："));
    EXPECT_EQ(world->one("SELECT deleted_at FROM email_messages"), "<null>");
    EXPECT_TRUE(server_row("srv-r")["deleted_at"].is_null());
    EXPECT_EQ(answer_of(restore(world->state, "srv-r", api::http::Req{}))["message"], "这封邮件没有被删除");

    // purge of a row never marked deleted here: marked and cleared in one go
    world->gw.update("email_messages", [&](std::vector<json>& rows) {
        // Marks the server row alone, leaving the local one undeleted, so the purge has to write
        // both local timestamps.
        for (auto& r : rows) r["deleted_at"] = deleted;
    });
    auto p = answer_of(purge(world->state, "srv-r"));
    EXPECT_EQ(p, (json{{"notice", "邮件已彻底删除"}, {"success", true}}));
    // Each comparison gives 1 or 0 and || joins them as text, so "11" means that both marks are
    // set.
    EXPECT_EQ(world->one("SELECT (deleted_at IS NOT NULL) || (purged_at IS NOT NULL) FROM email_messages"), "11");
    EXPECT_EQ(answer_of(purge(world->state, "srv-r"))["message"], "这封邮件已经彻底删除了");
    // A purge is final: the restore answers 410, not the "not deleted" message of a live mail.
    EXPECT_EQ(answer_of(restore(world->state, "srv-r", api::http::Req{}))["failed"], 410);

    install_handling({[](const core::state::AppState&, const account::remote::Remote&, std::string_view, std::string_view action)
                          -> std::expected<Moved, api::http::ApiError> { return Moved{std::string(action), "已处理"}; },
                      rewire.wired.audit});
    // This email has no local row, so the restore has to work from the server row alone.
    seed("srv-r2", "1:2", {{"deleted_at", deleted}});
    auto done = answer_of(restore(world->state, "srv-r2", testsupport::SignedInWorld::request("POST", "emails/x/restore", {{"moveTo", "done"}})));
    EXPECT_EQ(done, (json{{"moved", true}, {"notice", "邮件已恢复，已处理"}, {"state", "done"}, {"success", true}}));
}

TEST_F(Emails, TheServerFunctionSaysNoAndTheReplyShapes) {
    const auto deleted = core::util::now_iso();
    seed("srv-s", "1:1", {{"deleted_at", deleted}, {"subject", "Trashed"}, {"ai_summary", "摘要"}, {"has_attachments", true}});
    // The server function may deliver its rows in two reply shapes, and both have to give the same
    // list. There is no local copy, so the preview comes from ai_summary.
    for (auto shape : {testsupport::ReplyShape::Named, testsupport::ReplyShape::Listed}) {
        testsupport::serve_trash_functions(world->gw, shape);
        auto list = answer_of(deleted_list(world->state));
        ASSERT_EQ(list["emails"].size(), 1u) << list.dump();
        EXPECT_EQ(list["emails"][0]["preview"], "摘要");
        EXPECT_EQ(list["emails"][0]["hasAttachments"], true);
        EXPECT_EQ(list["retentionDays"], 30);
    }
    // The function answers false although the row is still in the trash; that is reported as a
    // conflict (409) instead of a success.
    world->gw.on_rpc("restore_deleted_email", [](const json&) { return json(false); });
    auto r = restore(world->state, "srv-s", api::http::Req{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 409);
    // A reply that cannot be read becomes a 502 and a log line. Treating it as an empty list would
    // make the trash look empty to the user.
    world->gw.on_rpc("list_deleted_emails", [](const json&) { return json::array({{{"id", "a"}}, {{"id", "b"}}}); });
    auto l = deleted_list(world->state);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().status, 502);
    EXPECT_NE(testsupport::log_text().find("[SERVER] list_deleted_emails 返回了无法识别的结果"), std::string::npos);
}

TEST_F(Emails, TheTrashListShowsWhatTheCallerMaySee) {
    // The label is visible to "someone" alone, not to the caller, so the mail carrying it has to
    // stay out of the caller's list.
    world->gw.seed("email_labels", {{{"id", "l1"}, {"key", "c_secret00"}, {"name", "Secret"}, {"organization_id", kOrg},
                                     {"team_id", kTeam}, {"visibility", "members"}, {"visible_profile_ids", {"someone"}}}});
    // The offset tests the purge date: 08:00 at +08:00 is midnight UTC on 1 May, and 30 days later
    // is 2024-05-31T00:00:00.000Z. The empty summary tests that an empty preview is kept apart
    // from none.
    seed("srv-1", "1:1", {{"deleted_at", "2024-05-01T08:00:00+08:00"}, {"deleted_by", "profile-admin"}, {"ai_summary", ""}});
    seed("srv-2", "1:2", {{"deleted_at", "2024-05-02T00:00:00.000Z"}, {"deleted_by", "other"}, {"ai_labels", {"c_secret00"}}});
    seed("srv-3", "1:3", {{"deleted_at", "2024-05-03T00:00:00.000Z"}});
    local_row("srv-1", 1, ", body_preview", ", ''");
    auto list = answer_of(deleted_list(world->state));
    // Two of the three are listed, newest deletion first: srv-3 from 3 May, then srv-1 from 1 May.
    // srv-2 is left out by its label.
    ASSERT_EQ(list["emails"].size(), 2u) << list.dump();
    const auto& third = list["emails"][0];
    const auto& first = list["emails"][1];
    EXPECT_EQ(third["id"], "srv-3");
    // srv-3 has no summary and no local copy, so its preview is null, while srv-1 has an empty one
    // and answers "".
    EXPECT_TRUE(third["preview"].is_null());
    EXPECT_TRUE(third["deletedBy"].is_null());
    EXPECT_EQ(first["preview"], "");
    EXPECT_EQ(first["deletedBy"], "管理员");
    EXPECT_EQ(first["purgeAt"], "2024-05-31T00:00:00.000Z");
    EXPECT_EQ(first["hasAttachments"], false);

    // the detail of a hidden one is still answered, and marks the local row
    local_row("srv-2", 2, ", body_text", ", 'hello  there'");
    // Unlike the list, the detail collapses the double space in the stored text. A deleter whose
    // name is not known is shown as a generic member, whereas a missing deleter stays null in the
    // list.
    auto detail = answer_of(deleted_detail(world->state, "srv-2"));
    EXPECT_EQ(detail["email"]["bodyText"], "hello there");
    EXPECT_EQ(detail["email"]["deletedBy"], "成员");
    EXPECT_EQ(world->one("SELECT deleted_at FROM email_messages WHERE id = 'srv-2'"), "2024-05-02T00:00:00.000Z");
    EXPECT_EQ(answer_of(deleted_detail(world->state, "srv-none"))["failed"], 404);
}

// ---- mirroring ----

TEST_F(Emails, DeletionsPurgesAndRestoresMadeElsewhere) {
    // Ten days lies inside the period the mirroring covers; the 40 days of srv-old lie outside it,
    // so that local row stays unmarked.
    auto ten_days_ago = std::chrono::system_clock::now() - std::chrono::days(10);
    const auto utc = core::util::iso_millis(ten_days_ago);
    // the same instant written with an offset
    auto with_offset = core::util::iso_millis(ten_days_ago + std::chrono::hours(8));
    // Replaces the trailing Z by +08:00 after the clock was moved on by eight hours, so 00:00Z
    // would become 08:00+08:00, the same instant. The local value checked below is the UTC form,
    // so text from the server has to be converted before it is stored or compared.
    with_offset = with_offset.substr(0, with_offset.size() - 1) + "+08:00";
    seed("srv-del", "1:1", {{"deleted_at", with_offset}});
    seed("srv-unreg", "1:2", {{"deleted_at", utc}});
    seed("srv-purged", "1:3", {{"deleted_at", utc}, {"purged_at", utc}});
    seed("srv-back", "1:4");
    seed("srv-old", "1:5", {{"deleted_at", core::util::iso_millis(std::chrono::system_clock::now() - std::chrono::days(40))}});
    local_row("srv-del", 1);
    local_row("srv-unreg", 2);
    // An unregistered row is not yet tied to the server, so a deletion there must not reach it
    // even though the ids are equal.
    ASSERT_TRUE(world->state.db.conn()->execute("UPDATE email_messages SET registered = 0 WHERE id = 'srv-unreg'"));
    local_row("srv-purged", 3, ", raw", ", 'raw'");
    // Deleted here but live on the server: the mirroring also works in reverse and clears the
    // local mark.
    local_row("srv-back", 4, ", deleted_at", ", '2024-01-01T00:00:00.000Z'");
    local_row("srv-old", 5);

    world->gw.clear_log();
    // No mailboxes means no work and no request, instead of a query without a filter.
    auto none = follow_remote_deletions(world->state, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(world->gw.request_count(), 0u);

    auto n = follow_remote_deletions(world->state, {world->mailbox_id});
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 4u);  // srv-del, srv-purged marked and purged, srv-back restored
    EXPECT_EQ(world->one("SELECT deleted_at FROM email_messages WHERE id = 'srv-del'"), utc);
    EXPECT_EQ(world->one("SELECT deleted_at FROM email_messages WHERE id = 'srv-unreg'"), "<null>");
    EXPECT_EQ(world->one("SELECT (purged_at IS NOT NULL) || (raw IS NULL) FROM email_messages WHERE id = 'srv-purged'"), "11");
    EXPECT_EQ(world->one("SELECT deleted_at FROM email_messages WHERE id = 'srv-back'"), "<null>");
    EXPECT_EQ(world->one("SELECT deleted_at FROM email_messages WHERE id = 'srv-old'"), "<null>");

    // A second pass changes nothing, so the count covers real changes and not rows looked at.
    // Comparing srv-del by its text instead of its instant would count it again here.
    auto again = follow_remote_deletions(world->state, {world->mailbox_id});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
}

// Compares the server's rows with the UIDs currently in INBOX: a row whose UID is absent is marked
// missing, and a marked row whose UID is back is cleared. The result pair is newly missing, then
// returned.
TEST_F(Emails, PresenceMarksGoInChunksOfAHundred) {
    std::vector<json> rows;
    for (int uid = 1; uid <= 250; ++uid)
        rows.push_back({{"id", fmt::format("srv-{:03}", uid)}, {"organization_id", kOrg}, {"team_id", kTeam},
                        {"mailbox_id", world->mailbox_id}, {"provider_message_id", fmt::format("77:{}", uid)},
                        {"mailbox_missing_at", nullptr}, {"mailbox_gone_at", nullptr}});
    rows.push_back({{"id", "srv-new"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"mailbox_id", world->mailbox_id},
                    {"provider_message_id", "77:+400"}, {"mailbox_missing_at", nullptr}});
    rows.push_back({{"id", "srv-junk"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"mailbox_id", world->mailbox_id},
                    {"provider_message_id", "77:x"}, {"mailbox_missing_at", nullptr}});
    world->gw.seed("email_messages", rows);

    world->gw.clear_log();
    // An empty listing changes nothing and sends nothing. Reading it as an empty INBOX would mark
    // all 250 messages missing at once.
    auto empty = follow_mailbox_presence(world->state, world->mailbox_id, 77, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (std::pair<std::size_t, std::size_t>{0, 0}));
    EXPECT_EQ(world->gw.request_count(), 0u);

    // UIDs 1 to 250 are absent from a listing that holds just 300, so all of them are newly
    // missing and none has returned.
    auto r = follow_mailbox_presence(world->state, world->mailbox_id, 77, {300});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (std::pair<std::size_t, std::size_t>{250, 0}));
    std::vector<std::size_t> patched;
    for (const auto& l : world->gw.log_for(world->gw.table_path("email_messages")))
        if (l.method == "PATCH") {
            // The ids are separated by commas, so the number of commas plus one is the size of the
            // chunk.
            auto ids = l.param("id.in").value_or("");
            patched.push_back(static_cast<std::size_t>(std::count(ids.begin(), ids.end(), ',') + 1));
        }
    // 250 ids at up to 100 per request give 100, 100 and 50.
    EXPECT_EQ(patched, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_TRUE(server_row("srv-new")["mailbox_missing_at"].is_null()) << "arrived after the listing";

    // marked once, not again; one back again clears both marks
    world->gw.update("email_messages", [](std::vector<json>& all) {
        for (auto& x : all)
            if (x["id"] == "srv-005") x["mailbox_gone_at"] = "2024-01-01T00:00:00.000Z";
    });
    // UID 5 is listed again, so srv-005 loses both marks and counts as returned. The other 249 are
    // still absent but already marked, so the first number is 0.
    auto next = follow_mailbox_presence(world->state, world->mailbox_id, 77, {5, 300});
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(*next, (std::pair<std::size_t, std::size_t>{0, 1}));
    EXPECT_TRUE(server_row("srv-005")["mailbox_missing_at"].is_null());
    EXPECT_TRUE(server_row("srv-005")["mailbox_gone_at"].is_null());
}

}  // namespace
}  // namespace tidepost::mail::emails

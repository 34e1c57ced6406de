// Reply, forward, the sent history and the reply draft through the local
// API's router, against the gateway stand-in, a real Dovecot holding the
// received mail and the real SMTP sink that keeps what was sent: the
// message as it arrives (read back with GMime), the sent record, the
// handling event and the audit record, refusals, and the delivery guard.
#include "api/route.hpp"
#include "core/util.hpp"
#include "diagnostics/updater.hpp"
#include "mail/mailbox.hpp"
#include "mail/mailbox_access.hpp"
#include "mail/wire/signature.hpp"
#include "support/api_state.hpp"
#include "support/dovecot_suite.hpp"
#include "support/images.hpp"
#include "support/imap_fault_server.hpp"
#include "support/logs.hpp"
#include "support/mail_world.hpp"
#include "support/mime_read.hpp"
#include "support/process.hpp"
#include "support/smtp_sink.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>

namespace tidepost::outgoing {
namespace {

using nlohmann::json;
namespace ts = testsupport;

// The leak checks search logs and rows for this text, so it has to stay equal to the password the
// world really uses. If the two drift apart, those checks pass without checking anything.
constexpr const char* kPassword = "world-secret";  // MailWorld's mailbox password

// The buffer holds four characters for each started group of three bytes plus one for the NUL that
// EVP_EncodeBlock appends. Its return value leaves the NUL out, so the resize cuts it off.
// "CHARTPNG" has 8 bytes: the buffer is 4 * 3 + 1 = 13 long and 12 characters remain.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A received message: Bob writes to the mailbox and Carol, Dave in copy,
// HTML with an inline image, and two attached files.
std::string received(const std::string& to_mailbox) {
    // The mailbox stands in To as given and in Cc in lower case, so a reply to all has to drop it
    // from both lists whatever its case. The Message-ID is the one store() seeds as
    // rfc_message_id, and the tests expect it again in the threading headers.
    return "From: Bob <bob@x.test>\r\n"
           "To: " + to_mailbox + ", Carol <carol@x.test>\r\n"
           "Cc: dave@x.test, " + core::util::to_lower(to_mailbox) + "\r\n"
           "Subject: =?UTF-8?B?5oql5Lu3?=\r\n"  // 报价
           "Message-ID: <orig-1@x.test>\r\n"
           "Date: Tue, 05 Mar 2024 06:07:00 +0000\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\n"
           "--OUT\r\nContent-Type: multipart/related; boundary=\"REL\"\r\n\r\n"
           "--REL\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<p>Please see the offer and the chart below.</p><img src=\"cid:chart@x\">\r\n"
           "--REL\r\nContent-Type: image/png\r\nContent-ID: <chart@x>\r\nContent-Disposition: inline\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + base64("CHARTPNG") + "\r\n"
           "--REL--\r\n"
           "--OUT\r\nContent-Type: application/pdf; name=\"offer.pdf\"\r\nContent-Disposition: attachment; filename=\"offer.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + base64("%PDF offer") + "\r\n"
           "--OUT\r\nContent-Type: text/plain; name=\"terms.txt\"\r\nContent-Disposition: attachment; filename=\"terms.txt\"\r\n\r\n"
           "terms text\r\n"
           "--OUT--\r\n";
}

// The gateway world is new for each test, while the IMAP server and both sinks live for the whole
// suite. Rows can therefore be counted from zero, but a sink may already hold mail from an earlier
// test.
class Send : public ts::DovecotSuite {
protected:
    // The base class has to run first, because both sinks are started with the host and the users
    // folder of the server it brings up. release() hands the sinks over to the raw static
    // pointers, which TearDownTestSuite deletes.
    static void SetUpTestSuite() {
        ts::DovecotSuite::SetUpTestSuite();
        sink = ts::SmtpSink::start({.host = server->host(), .users_folder = server->users_folder()}).release();
        // This sink takes the connection and the recipients but answers the message data with a
        // 554, so a send to it fails at the last step.
        refusing = ts::SmtpSink::start({.host = server->host(),
                                        .users_folder = server->users_folder(),
                                        .refuse_data = "554 5.7.1 rejected as spam"})
                       .release();
    }
    // The reverse of the setup order: the sinks go before the server whose users folder they were
    // given.
    static void TearDownTestSuite() {
        delete sink;
        delete refusing;
        ts::DovecotSuite::TearDownTestSuite();
    }

    // The world must exist before use_sink(), which reads its access settings and writes to its
    // mailbox store.
    void SetUp() override {
        ts::log_text();
        world = std::make_unique<ts::MailWorld>(*server, "snd");
        use_sink(*sink);
    }

    // Points the mailbox at one sink by storing it again with only the SMTP port changed. A test
    // may call it later as well, and the sends that follow go to the new sink.
    void use_sink(const ts::SmtpSink& s) {
        auto a = world->access();
        a.settings.smtp_port = s.port();
        world->state.mailboxes->store("seal-key", {mail::ServerMailbox{a.id, a.email, "connected", a.password, a.settings.to_value()}});
    }

    // Delivers `raw` to the INBOX, pulls it and registers it on the server as `id`.
    void store(const std::string& id, const std::string& raw) {
        // The order matters: the message must be on the server before the pull, and the pull gives
        // the numbers the row is built from. The last uid is taken as the new message, so a v of 7
        // and a last uid of 3 give the provider id "7:3". Subject, sender and rfc_message_id are
        // fixed to those of received(), whatever `raw` says.
        server->deliver(world->user, "INBOX", raw);
        auto [v, uids] = world->pull();
        world->gw.seed("email_messages", {{{"id", id},
                                           {"organization_id", ts::kOrg},
                                           {"team_id", ts::kTeam},
                                           {"mailbox_id", world->mailbox_id},
                                           {"provider_message_id", fmt::format("{}:{}", v, uids.back())},
                                           {"rfc_message_id", "<orig-1@x.test>"},
                                           {"subject", "报价"},
                                           {"sender_address", "bob@x.test"},
                                           {"deleted_at", nullptr}}});
    }

    // The same id is used in the html as "sig-image:" and in the stored image, which is how the
    // two are matched when the signature goes out. The row is tied to the mailbox by its address,
    // and it must be seeded before the send that should carry it.
    void signature_with_image() {
        const std::string id = "5b1c0a44-6a55-4b7e-9d0c-2f6f1c7d2a10";
        const std::string png = ts::png_with_exif(4, 2);
        mail::wire::signature::StoredImage image{id, "image/png", base64(png), png.size(), 4, 2};
        world->gw.seed("mailbox_signatures", {{{"id", core::util::new_id()},
                                               {"organization_id", ts::kOrg},
                                               {"mailbox_email", world->user},
                                               {"html", "<p>Alice Sales</p><img src=\"sig-image:" + id + "\">"},
                                               {"images", mail::wire::signature::images_json({image})},
                                               {"updated_at", "2024-01-01T00:00:00.000Z"},
                                               {"deleted_at", nullptr}}});
    }

    // Goes straight to the router with a signed-in request, without a socket. It passes no
    // language, and the texts the tests get back this way are Chinese.
    api::http::Result call(const std::string& method, const std::string& path, json body = nullptr) {
        return api::route(world->state, ts::SignedInWorld::request(method, path, std::move(body)));
    }
    // Writes the multipart body by hand: the text fields first, then the files, each file under
    // the field name "attachments". The boundary in the header must match the one in the body, and
    // the closing line needs its two extra dashes. The request passes through from_http, so the
    // body is parsed from raw bytes.
    api::http::Result form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& texts,
                           const std::vector<std::pair<std::string, std::string>>& files) {
        std::string body;
        for (const auto& [name, value] : texts)
            body += "--B0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        for (const auto& [name, bytes] : files)
            body += "--B0undary\r\nContent-Disposition: form-data; name=\"attachments\"; filename=\"" + name +
                    "\"\r\nContent-Type: text/plain\r\n\r\n" + bytes + "\r\n";
        body += "--B0undary--\r\n";
        api::http::Request r{"POST", "/api/" + path, {{"content-type", "multipart/form-data; boundary=B0undary"}}, body};
        return api::route(world->state, *api::http::Req::from_http(std::move(r)));
    }
    // ADD_FAILURE marks the test as failed but lets it go on, so a refused call yields null. A
    // test that reads fields afterwards can stop on is_object() first.
    static json ok(const api::http::Result& r) {
        if (!r) {
            ADD_FAILURE() << r.error().status << " " << r.error().message;
            return json();
        }
        return r->as_json()->value;
    }
    // Returns the rows by value, as they stand at the time of the call. A list taken before a send
    // does not show what the send writes.
    std::vector<json> rows(const std::string& table) const { return world->gw.rows(table); }

    // Shared by the whole suite, so tests compare with a count taken beforehand or look only at
    // the last message.
    static inline ts::SmtpSink* sink = nullptr;
    static inline ts::SmtpSink* refusing = nullptr;
    std::unique_ptr<ts::MailWorld> world;
};

TEST_F(Send, ReplyAllWithAnUploadAndASignatureImage) {
    // Starts before the message is stored, so the password search at the end covers the pull and
    // the send alike.
    ts::LogSince log;
    store("a1000000-0000-4000-8000-000000000001", received(world->user));
    // Has to come before the reply, which reads the signature row while it builds the message.
    signature_with_image();
    const auto before = sink->messages().size();
    // The mode carries blanks on both sides and still counts as reply_all. The typed Cc names Dave
    // again in capitals, to show that the same address is not added twice.
    auto answer = ok(form("emails/a1000000-0000-4000-8000-000000000001/reply",
                          {{"mode", " reply_all "}, {"content", "Thanks Bob\nSee the note"}, {"cc", "erin@x.test, DAVE@x.test"}},
                          {{"note.txt", "my note"}}));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["mode"], "reply_all");
    // The sender of the original comes first, then the other people in its To line. The mailbox's
    // own address is left out.
    EXPECT_EQ(answer["to"], json::parse(R"([{"name":"Bob","address":"bob@x.test"},{"name":"Carol","address":"carol@x.test"}])"));
    EXPECT_EQ(answer["cc"], json::parse(R"([{"name":"","address":"dave@x.test"},{"name":"","address":"erin@x.test"}])"));

    auto got = sink->messages();
    ASSERT_EQ(got.size(), before + 1);
    const auto& m = got.back();
    EXPECT_EQ(m.mail_from, world->user);
    // The envelope names To first and then Cc, each address once. The sink records what the SMTP
    // dialogue said, so this does not depend on the headers.
    EXPECT_EQ(m.rcpt_to, (std::vector<std::string>{"bob@x.test", "carol@x.test", "dave@x.test", "erin@x.test"}));
    ts::MimeRead p(m.bytes);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.header("In-Reply-To"), "<orig-1@x.test>");
    // The original has no References of its own, so the chain consists of its Message-ID alone.
    EXPECT_EQ(p.header("References"), "<orig-1@x.test>");
    EXPECT_EQ(p.header("Message-Id"), answer["messageId"].get<std::string>());
    EXPECT_EQ(p.subject(), "Re: 报价");
    auto leaves = p.leaves();
    // The body in both forms, the signature's image and the upload. The chart and the files of the
    // original stay behind, because a reply does not carry them.
    ASSERT_EQ(leaves.size(), 4u) << m.bytes;
    EXPECT_EQ(leaves[0], "text/plain");
    EXPECT_EQ(leaves[1], "text/html");
    ASSERT_EQ(leaves[2].rfind("image/png[cid=", 0), 0u) << leaves[2];
    EXPECT_EQ(leaves[3], "text/plain[file=note.txt]");
    // The prefix "image/png[cid=" is 14 characters long and the closing bracket is one more, hence
    // 14 and 15. From "image/png[cid=ab]", 17 long, substr(14, 2) takes "ab".
    const auto cid = leaves[2].substr(14, leaves[2].size() - 15);
    // The html must name the very Content-ID the image part carries, or a mail program could not
    // show the picture in its place.
    EXPECT_NE(p.text("html").find("src=\"cid:" + cid + "\""), std::string::npos) << p.text("html");
    // The typed line feed arrives as CRLF. The signature and the footer follow, each set off by
    // one empty line.
    EXPECT_EQ(p.text("plain"), "Thanks Bob\r\nSee the note\r\n\r\nAlice Sales\r\n\r\nSent by tidepost.app");
    EXPECT_NE(p.text("html").find("Sent by <a href=\"https://tidepost.app\""), std::string::npos);

    // the record, the event, the audit record
    auto records = rows("sent_email_messages");
    ASSERT_EQ(records.size(), 1u);
    const auto& rec = records[0];
    EXPECT_EQ(rec["status"], "sent");
    EXPECT_EQ(rec["reply_mode"], "reply_all");
    // The record keeps what was typed, with its plain line feed and without signature or footer.
    // The signature's text has a field of its own.
    EXPECT_EQ(rec["body_text"], "Thanks Bob\nSee the note");
    EXPECT_EQ(rec["signature_text"], "Alice Sales");
    EXPECT_EQ(rec["rfc_message_id"], answer["messageId"]);
    EXPECT_TRUE(rec["sent_at"].is_string());
    EXPECT_TRUE(rec["created_at"].is_string());
    // The size counts the raw bytes of the upload, 7 for "my note", not the length it has once
    // encoded.
    EXPECT_EQ(rec["attachments"], json::parse(R"([{"filename":"note.txt","contentType":"text/plain","size":7}])"));
    // The expectations inside the loop run only for a matching event, so without this flag the
    // test would also pass when no event was written.
    bool replied = false;
    for (const auto& e : rows("email_handling_events"))
        if (e.value("action_key", "") == "email_replied") {
            replied = true;
            EXPECT_EQ(e["metadata"]["sent_email_message_id"], rec["id"]);
            EXPECT_EQ(e["metadata"]["title"], "回复全部");
            EXPECT_EQ(e["reason"], "通过 " + world->user + " 回复");
        }
    EXPECT_TRUE(replied);
    bool audited = false;
    for (const auto& a : rows("audit_logs"))
        if (a.value("action", "") == "email.reply") {
            audited = true;
            EXPECT_EQ(a["changes"]["status"], "sent");
            EXPECT_EQ(a["changes"]["mode"], "reply_all");
            // The audit record says only whether there was a signature, not what it said.
            EXPECT_EQ(a["changes"]["signature"], true);
        }
    EXPECT_TRUE(audited);
    // the mailbox password is in no log line, record or audit
    EXPECT_EQ(log.text().find(kPassword), std::string::npos);
    // Dumping the whole row searches all its fields, nested ones included, so a newly added column
    // is covered too.
    for (const char* table : {"sent_email_messages", "audit_logs", "email_handling_events"})
        for (const auto& r : rows(table)) EXPECT_EQ(r.dump().find(kPassword), std::string::npos) << table;
}

TEST_F(Send, AForwardCarriesTheAttachmentsNotExcludedAndTheQuotedImage) {
    store("a1000000-0000-4000-8000-000000000002", received(world->user));
    std::string offer_id;
    {
        // The braces let go of the connection before the forward runs.
        auto conn = world->state.db.conn();
        offer_id = ts::first_text(*conn, "SELECT id FROM email_attachments WHERE filename = 'offer.pdf'");
    }
    // Text that is no uuid is dropped when the id list is read. A bad id would then exclude
    // nothing, and the test would fail further down for a reason hard to see.
    ASSERT_TRUE(core::util::is_uuid(offer_id)) << offer_id;
    // The id is sent in lower case whatever case the row holds, and the recipient with a capital
    // that has to be folded. "signature" set to false asks for a message without one.
    auto answer = ok(call("POST", "emails/a1000000-0000-4000-8000-000000000002/forward",
                          {{"to", "Frank@x.test"}, {"content", "FYI"}, {"excludeAttachmentIds", core::util::to_lower(offer_id)},
                           {"signature", false}}));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["subject"], "Fw: 报价");
    EXPECT_EQ(answer["attachmentCount"], 2);  // the inline chart and terms.txt
    EXPECT_EQ(answer["summary"], "转发给 frank@x.test（带 2 个附件）");
    // A copy, so that m does not depend on how long the list returned by messages() lives.
    const auto m = sink->messages().back();
    EXPECT_EQ(m.rcpt_to, std::vector<std::string>{"frank@x.test"});
    ts::MimeRead p(m.bytes);
    ASSERT_TRUE(p.ok());
    auto leaves = p.leaves();
    // The quoted image keeps the Content-ID it had in the original, so the src in the quoted html
    // still finds it. offer.pdf is missing from the list because its id was excluded.
    EXPECT_EQ(leaves, (std::vector<std::string>{"text/plain", "text/html", "image/png[cid=chart@x]", "text/plain[file=terms.txt]"}));
    EXPECT_NE(p.text("html").find("src=\"cid:chart@x\""), std::string::npos) << p.text("html");
    // A forward starts a conversation of its own and does not point back at the original.
    EXPECT_EQ(p.header("In-Reply-To"), "");
    // The excluded file is searched for in both forms, since its bytes could leave plain or in
    // Base64.
    EXPECT_EQ(m.bytes.find("%PDF offer"), std::string::npos);
    EXPECT_EQ(m.bytes.find(base64("%PDF offer")), std::string::npos);

    auto records = rows("sent_email_messages");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["reply_mode"], "forward");
    EXPECT_EQ(records[0]["status"], "sent");
    EXPECT_TRUE(records[0]["signature_text"].is_null());
    // The footer belongs to the mail alone. The record keeps the note and the quoted message
    // without it.
    EXPECT_EQ(records[0]["body_text"].get<std::string>().find("Sent by"), std::string::npos);
    bool forwarded = false;
    for (const auto& e : rows("email_handling_events"))
        if (e.value("action_key", "") == "email_forwarded") {
            forwarded = true;
            EXPECT_EQ(e["metadata"]["attachment_count"], 2);
            // The event lists bare addresses, without the name and address objects the answers
            // use.
            EXPECT_EQ(e["metadata"]["to"], json::array({"frank@x.test"}));
        }
    EXPECT_TRUE(forwarded);
}

// A forwarded e-mail that carries mail: the attached mail leaves as
// message/rfc822 in 8bit with its bytes and CRLF as the stored message
// holds them, and one with a line too long for SMTP as an .eml file in
// Base64, byte for byte.
TEST_F(Send, AForwardedAttachedMailLeavesAsStored) {
    // Raw UTF-8 text, a nested multipart and no line break after the closing "--IN--". Parsing and
    // writing it out again could change any of these, so the comparison further down would notice
    // a rebuilt message.
    const std::string inner = "From: =?UTF-8?B?5LuT5bqT?= <store@x.test>\r\nSubject: Fw: arrival\r\nMIME-Version: 1.0\r\n"
                              "Content-Type: multipart/mixed; boundary=\"IN\"\r\n\r\n"
                              "--IN\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                              "货物已于今天上午到达仓库。\r\n--IN\r\nContent-Type: text/plain; name=\"签收单.txt\"\r\n"
                              "Content-Disposition: attachment; filename=\"sign.txt\"\r\n\r\n500 pieces\r\n--IN--";
    // SMTP allows 998 characters in a line besides its CRLF, and this one has 1500. The mail
    // therefore cannot travel as it is.
    const std::string long_one = "Subject: long\r\n\r\n" + std::string(1500, 'y') + "\r\n";
    // The CRLF in front of a boundary belongs to the boundary and not to the part. That is why
    // `inner` gets one added here, and why the line break at the end of `long_one` remains part of
    // the attached mail.
    const std::string raw = "From: Bob <bob@x.test>\r\nTo: " + world->user + "\r\nSubject: fwd\r\nMessage-ID: <orig-1@x.test>\r\n"
                            "Date: Tue, 05 Mar 2024 06:07:00 +0000\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\n"
                            "--OUT\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
                            "--OUT\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"arrival.eml\"\r\n\r\n" +
                            inner + "\r\n--OUT\r\nContent-Type: message/rfc822\r\n\r\n" + long_one + "\r\n--OUT--\r\n";
    store("a1000000-0000-4000-8000-000000000004", raw);
    ok(call("POST", "emails/a1000000-0000-4000-8000-000000000004/forward", {{"to", "frank@x.test"}, {"signature", false}}));
    // The first part is the forward's own body, and the two attached mails follow in the order of
    // the original.
    const auto sent = ts::sent_parts(sink->messages().back().bytes);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[1].header("Content-Type").starts_with("message/rfc822")) << sent[1].header("Content-Type");
    EXPECT_EQ(sent[1].header("Content-Transfer-Encoding"), "8bit");
    EXPECT_TRUE(sent[1].body == inner) << sent[1].body;
    // MIME does not allow Base64 on message/rfc822, so the mail with the long line has to go under
    // a plain file type. The encoding breaks the line into short ones, and decoding gives the
    // stored bytes back.
    EXPECT_TRUE(sent[2].header("Content-Type").starts_with("application/octet-stream")) << sent[2].header("Content-Type");
    EXPECT_EQ(sent[2].header("Content-Transfer-Encoding"), "base64");
    EXPECT_NE(sent[2].header("Content-Disposition").find(".eml"), std::string::npos);
    EXPECT_TRUE(ts::from_base64(sent[2].body) == long_one);
}

// Once the attachment list has linked the server's rows, the page names the
// attachments by the server's ids; the forward leaves out the one so named and
// records the one it sent under the id the list shows.
TEST_F(Send, AForwardLeavesOutAnAttachmentNamedByTheIdTheListShows) {
    store("a1000000-0000-4000-8000-000000000004", received(world->user));
    const std::string offer_server = "c0ffee00-0000-4000-8000-0000000000a1";
    const std::string terms_server = "c0ffee00-0000-4000-8000-0000000000a2";
    {
        auto conn = world->state.db.conn();
        // Gives each of the two rows an id different from its local one. The update must come
        // before the forward, which has to match the excluded id against it.
        ASSERT_TRUE(conn->execute("UPDATE email_attachments SET server_id = ?1 WHERE filename = 'offer.pdf'", offer_server));
        ASSERT_TRUE(conn->execute("UPDATE email_attachments SET server_id = ?1 WHERE filename = 'terms.txt'", terms_server));
    }
    // The excluded ids arrive here as a JSON array written into a string. The test before sends a
    // bare id, and both forms have to work.
    auto answer = ok(call("POST", "emails/a1000000-0000-4000-8000-000000000004/forward",
                          {{"to", "frank@x.test"}, {"excludeAttachmentIds", json(json::array({offer_server})).dump()}, {"signature", false}}));
    EXPECT_EQ(answer["attachmentCount"], 2);  // the inline chart and terms.txt
    const auto m = sink->messages().back();
    EXPECT_EQ(m.bytes.find(base64("%PDF offer")), std::string::npos);
    EXPECT_EQ(m.bytes.find("%PDF offer"), std::string::npos);
    EXPECT_NE(m.bytes.find("terms.txt"), std::string::npos);
    auto records = rows("sent_email_messages");
    ASSERT_EQ(records.size(), 1u);
    // Remains null when no entry has that name. value() then throws on the null, so a missing
    // attachment fails the test.
    json terms;
    for (const auto& a : records[0]["attachments"])
        if (a.value("filename", "") == "terms.txt") terms = a;
    // The record holds the server's id, not the id of the local row, so the history can be matched
    // with the attachment list.
    EXPECT_EQ(terms.value("attachmentId", ""), terms_server);
}

// The text the page shows follows the recorded cause: a refused recipient
// is named, a server whose answer to EHLO runs on and on answered wrongly
// (its record says "Too large response headers", yet nothing was too big),
// in the page's language.
TEST_F(Send, TheFailureTextNamesTheRecordedCause) {
    store("a1000000-0000-4000-8000-000000000005", received(world->user));
    // The sink refuses this one address and takes the others. The pointer is local, so the sink
    // runs until the end of the test, past the sends that use it.
    auto refusing_carol = ts::SmtpSink::start(
        {.host = server->host(), .users_folder = server->users_folder(), .refuse_rcpt = {"carol@x.test"}});
    use_sink(*refusing_carol);
    // Carol stands only in the To line of the original, so it takes a reply to all to reach the
    // address the sink refuses.
    const json reply_all = {{"mode", "reply_all"}, {"content", "hello"}};
    for (const auto& [lang, text] : {std::pair{"zh", "邮箱服务拒收了收件人 carol@x.test，请检查这个地址后再试"},
                                     std::pair{"en", "The mail server refused the recipient carol@x.test. Check the address and try again"}}) {
        // Builds the request itself because call() has no way to pass a language. Each turn is a
        // full send and leaves a failed record behind.
        auto r = api::route(world->state, ts::SignedInWorld::request("POST", "emails/a1000000-0000-4000-8000-000000000005/reply",
                                                                     reply_all, lang));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 502);
        EXPECT_EQ(r.error().message, text);
    }

    // A line starting with "250-" says that more follow. 2000 lines of 14 + 200 + 2 = 216 bytes
    // make 432,000 bytes, and the client gives up on the answer before the closing "250 OK"
    // matters.
    ts::ImapFaultServer chatty({ts::send("220 smtp.fault.test ESMTP\r\n"), ts::expect(""), ts::send("250-smtp.fault.test\r\n"),
                                ts::repeat("250-X-PADDING " + std::string(200, 'x') + "\r\n", 2000), ts::send("250 OK\r\n"),
                                ts::silence()},
                               true, "smtp.fault.test");
    // use_sink() changes only the port. Here the host must change as well, to the name the fault
    // server was started with.
    auto a = world->access();
    a.settings.smtp_host = "smtp.fault.test";
    a.settings.smtp_port = chatty.config().port;
    world->state.mailboxes->store("seal-key", {mail::ServerMailbox{a.id, a.email, "connected", a.password, a.settings.to_value()}});
    auto r = call("POST", "emails/a1000000-0000-4000-8000-000000000005/reply", {{"content", "hello"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 502);
    EXPECT_EQ(r.error().message, "该邮箱的 SMTP 服务器没有正常应答，请稍后再试");
    const auto records = rows("sent_email_messages");
    // Two refusals, one per language, and the endless answer: every attempt above left its own
    // record.
    ASSERT_EQ(records.size(), 3u);
    // The record keeps the technical text, while the page got a sentence chosen by the cause.
    EXPECT_NE(records.back()["error_message"].get<std::string>().find("Too large"), std::string::npos) << records.back().dump();
}

TEST_F(Send, ARefusedSendAnswers502LeavesAFailedRecordAndNoEvent) {
    store("a1000000-0000-4000-8000-000000000003", received(world->user));
    // Called after the message is stored: only the SMTP side changes, and the mailbox is still
    // read from the same server.
    use_sink(*refusing);
    auto r = call("POST", "emails/a1000000-0000-4000-8000-000000000003/reply", {{"content", "hello"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 502);
    // the server refused the message itself, in its own words: nothing points at the settings
    EXPECT_EQ(r.error().message, "邮箱服务拒收了这封邮件：554 5.7.1 rejected as spam");
    EXPECT_FALSE(r.error().code);
    auto records = rows("sent_email_messages");
    // The record is there although the mail was not taken, so a failed attempt stays visible in
    // the history.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "failed");
    EXPECT_NE(records[0]["error_message"].get<std::string>().find("554 5.7.1 rejected as spam"), std::string::npos);
    for (const auto& e : rows("email_handling_events")) EXPECT_NE(e.value("action_key", ""), "email_replied");
    // The attempt is audited even though it failed, with the server's answer as the error. The
    // flag makes sure the loop found such an entry.
    bool audited = false;
    for (const auto& a : rows("audit_logs"))
        if (a.value("action", "") == "email.reply") {
            audited = true;
            EXPECT_EQ(a["changes"]["status"], "failed");
            EXPECT_NE(a["changes"]["error"].get<std::string>().find("554"), std::string::npos);
        }
    EXPECT_TRUE(audited);
}

TEST_F(Send, RequestChecksComeBeforeAnyServerWrite) {
    store("a1000000-0000-4000-8000-000000000004", received(world->user));
    const std::string path = "emails/a1000000-0000-4000-8000-000000000004/";
    // A string as the body stands for raw request bytes. Anything else is sent as JSON.
    struct Case {
        const char* name;
        std::string route;
        json body;
        int status;
        std::string message;
    };
    // Html alone does not make a reply: without text or a file it counts as empty, and a body that
    // is not JSON gets the same answer. The long text is one character over the limit of 100,000.
    // In the last case the recipients are split at the blank, so only "bob" is named and not the
    // good address.
    const std::vector<Case> cases = {
        {"blank reply", "reply", {{"content", "  "}, {"html", "<p>x</p>"}}, 400, "回复内容和附件不能同时为空"},
        {"not json", "reply", "[", 400, "回复内容和附件不能同时为空"},
        {"bad cc", "reply", {{"content", "x"}, {"cc", "ok@x.test; nope"}}, 400, "抄送或密送中包含无效邮箱地址"},
        {"long text", "reply", {{"content", std::string(100'001, 'x')}}, 400, "回复内容不能超过 10 万字符"},
        {"no to", "forward", {{"content", "x"}}, 400, "请填写收件人"},
        {"bad to", "forward", {{"to", "a@x.test bob"}}, 400, "这些邮箱地址格式不对：bob"},
    };
    for (const auto& c : cases) {
        auto req = ts::SignedInWorld::request("POST", path + c.route, c.body.is_string() ? json() : c.body);
        // Replaces the body after the request is built, because the builder takes JSON and could
        // not carry the broken text "[".
        if (c.body.is_string()) req.body = c.body.get<std::string>();
        auto r = api::route(world->state, req);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().status, c.status) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // 51 recipients
    json to = json::array();
    // One more than the limit of 50. The addresses all differ, so dropping duplicates could not
    // bring the number back under it.
    for (int i = 0; i < 51; ++i) to.push_back(fmt::format("r{}@x.test", i));
    auto many = call("POST", path + "forward", {{"to", to}});
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().message, "一次最多转发给 50 个地址");
    // None of the refused requests left a record, so the checks run before the record of a send is
    // created.
    EXPECT_TRUE(rows("sent_email_messages").empty());
}

TEST_F(Send, RecipientsOfAReplyToAnOwnMessage) {
    // the mailbox wrote this itself: a plain reply has nobody to answer
    const std::string own = "From: " + world->user + "\r\nTo: Zed <zed@x.test>, " + world->user +
                            "\r\nSubject: Mine\r\nMessage-ID: <own@x.test>\r\nDate: Tue, 05 Mar 2024 06:07:00 +0000\r\n\r\nhi\r\n";
    // store() seeds Bob as the sender of the row all the same. The refusal below shows that the
    // recipient of a reply is not taken from that seeded field.
    store("a1000000-0000-4000-8000-000000000005", own);
    auto plain = call("POST", "emails/a1000000-0000-4000-8000-000000000005/reply", {{"content", "x"}});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().status, 409);
    EXPECT_EQ(plain.error().message, "原邮件没有可回复的发件人地址");
    auto all = ok(call("POST", "emails/a1000000-0000-4000-8000-000000000005/reply",
                       {{"content", "x"}, {"mode", "reply_all"}, {"bcc", json::parse(R"([{"name":"Z","address":"ZED@x.test"},{"address":"q@x.test"}])")}}));
    EXPECT_EQ(all["to"], json::parse(R"([{"name":"Zed","address":"zed@x.test"}])"));
    EXPECT_EQ(all["bcc"], json::parse(R"([{"name":"","address":"q@x.test"}])"));
    const auto m = sink->messages().back();
    // The Bcc address has to be in the envelope, or its owner would not get the mail.
    EXPECT_EQ(m.rcpt_to, (std::vector<std::string>{"zed@x.test", "q@x.test"}));
    EXPECT_EQ(m.bytes.find("q@x.test"), std::string::npos);  // Bcc in no header
}

TEST_F(Send, HistoryListsBothWithTheirSenders) {
    store("a1000000-0000-4000-8000-000000000006", received(world->user));
    // The history takes the display name of the sender from this row.
    world->gw.seed("profiles", {{{"id", "profile-admin"}, {"display_name", "管理员"}, {"email", "admin@x.com"}}});
    ok(call("POST", "emails/a1000000-0000-4000-8000-000000000006/reply", {{"content", "one"}}));
    ok(call("POST", "emails/a1000000-0000-4000-8000-000000000006/forward", {{"to", "g@x.test"}}));
    // GET on the reply path returns replies and forwards in one list, the older first.
    auto history = ok(call("GET", "emails/a1000000-0000-4000-8000-000000000006/reply"));
    const auto& replies = history["replies"];
    ASSERT_EQ(replies.size(), 2u) << history.dump();
    EXPECT_EQ(replies[0]["reply_mode"], "reply");
    EXPECT_EQ(replies[1]["reply_mode"], "forward");
    for (const auto& r : replies) {
        EXPECT_EQ(r["sender"]["display_name"], "管理员") << r.dump();
        EXPECT_EQ(r["status"], "sent");
    }
    // An unknown message is refused with 404 and does not pass for a message with an empty
    // history.
    auto other = call("GET", "emails/a1000000-0000-4000-8000-0000000000ff/reply");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().status, 404);
}

TEST_F(Send, DeliveryHoldsTheGuardAndAFailedOutcomeWriteLeavesSending) {
    store("a1000000-0000-4000-8000-000000000007", received(world->user));
    const std::string path = "emails/a1000000-0000-4000-8000-000000000007/reply";
    const auto patches = world->gw.table_path("sent_email_messages");

    // an installation holds the gate: the delivery fails before any SMTP byte
    auto& deliveries = diagnostics::updater::deliveries();
    // close() succeeds only while no delivery is running, so it also shows that the tests before
    // left none open.
    ASSERT_TRUE(deliveries.close());
    const auto before = sink->messages().size();
    auto refused = call("POST", path, {{"content", "x"}});
    // Opened before the first ASSERT, because a failing ASSERT leaves the test at once. The gate
    // belongs to the process, and left closed it would make later sends fail.
    deliveries.open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 502);
    EXPECT_EQ(sink->messages().size(), before);
    // The refused delivery still has its record, and the reason stands in it as the error.
    EXPECT_EQ(rows("sent_email_messages").back()["status"], "failed");
    EXPECT_EQ(rows("sent_email_messages").back()["error_message"], "正在安装新版本，装好后再发送");

    // two overlapping deliveries, held at their outcome write: one sending span
    world->gw.inject(ts::Fault{"PATCH", patches, 2, {}, true, std::nullopt});
    // std::launch::async is needed so that both calls really start. A deferred call would not run
    // before get(), and the count below would not reach 2.
    auto first = std::async(std::launch::async, [&] { return call("POST", path, {{"content", "one"}}); });
    auto second = std::async(std::launch::async, [&] { return call("POST", path, {{"content", "two"}}); });
    EXPECT_TRUE(ts::wait_until([&] { return deliveries.count() == 2; }, std::chrono::seconds(30)));
    // both outcome writes wait at the gateway before they are let go
    ASSERT_TRUE(world->gw.wait_held(2, std::chrono::seconds(30)));
    // The mail has left the SMTP side by now, but the outcome is not written yet. The guard covers
    // that write too, so an installation cannot cut it off.
    EXPECT_FALSE(deliveries.close());  // no installation while mail is being sent
    // Must come before get(): the two calls wait for their held requests, and get() would wait for
    // the calls.
    world->gw.release();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(deliveries.count(), 0u);

    // the outcome write fails: sent anyway, the record stays "sending", a log line says so
    ts::LogSince log;
    // Only the next PATCH gets the 500, which is the outcome write of the third message.
    world->gw.inject(ts::Fault{"PATCH", patches, 1, {}, false, ts::Answer::json({{"message", "boom"}}, 500)});
    auto sent = call("POST", path, {{"content", "three"}});
    // The caller is told of success because the mail is already out. The failed write shows only
    // in the record and the log.
    EXPECT_TRUE(sent);
    EXPECT_EQ(rows("sent_email_messages").back()["status"], "sending");
    EXPECT_NE(log.text().find("[SMTP] 已发出，但发送记录改成功失败："), std::string::npos);
    EXPECT_EQ(deliveries.count(), 0u);
}

TEST_F(Send, ReplyDraftAsksTheWorkflowAndChecksItsAnswer) {
    store("a1000000-0000-4000-8000-000000000008", received(world->user));
    const std::string path = "emails/a1000000-0000-4000-8000-000000000008/reply-draft";
    world->gw.seed("teams", {{{"id", ts::kTeam}, {"organization_id", ts::kOrg}, {"name", "Team"}, {"status", "active"}}});
    // The capital letter is enough for a refusal: the mode must match exactly. The 400 comes
    // before the workflow is asked, as the empty call list shows.
    auto bad = call("POST", path, {{"mode", "Reply"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400);
    EXPECT_EQ(bad.error().message, "请说明是回复、回复全部还是转发");
    EXPECT_TRUE(world->standin.reply_drafts.calls().empty());

    // The draft has blanks around it and the instruction is 100 characters too long. What the
    // workflow got of them is checked at the end of the test.
    auto plain = ok(call("POST", path, {{"mode", "reply"}, {"draft", "  thanks  "}, {"instruction", std::string(600, 'i')}}));
    EXPECT_EQ(plain["draft"], ts::ReplyDraftService::plain_draft({{"subject", "报价"}}));
    EXPECT_EQ(plain["note"], "");
    // The pushed answer is used for the next call in place of the plain one. Its blanks are
    // trimmed from both the draft and the note.
    world->standin.reply_drafts.push_draft(" 好的，收到。 ", " 语气正式 ");
    auto scripted = ok(call("POST", path, {{"mode", "forward"}}));
    EXPECT_EQ(scripted, json({{"draft", "好的，收到。"}, {"note", "语气正式"}}));
    // A blank draft is no result: the caller gets a 502 with a code and not an empty text.
    world->standin.reply_drafts.push_blank();
    auto blank = call("POST", path, {{"mode", "reply_all"}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().status, 502);
    EXPECT_EQ(blank.error().code, "AI_RESULT_INVALID");
    world->standin.reply_drafts.push_credit_used_up();
    auto used_up = api::route(world->state, ts::SignedInWorld::request("POST", path, {{"mode", "reply"}}, "en"));
    ASSERT_FALSE(used_up);
    EXPECT_EQ(used_up.error().status, 402);
    EXPECT_EQ(used_up.error().message, "AI tokens are used up. Ask an admin to buy a token pack");

    auto calls = world->standin.reply_drafts.calls();
    ASSERT_GE(calls.size(), 2u);
    // The first recorded call belongs to the plain reply, since the refused "Reply" made none. The
    // draft was trimmed, and the instruction cut from 600 to 500 characters.
    const auto& input = calls[0]["input"];
    EXPECT_EQ(input["sender"], "Bob <bob@x.test>");
    EXPECT_EQ(input["subject"], "报价");
    EXPECT_EQ(input["draft"], "thanks");
    EXPECT_EQ(input["instruction"], std::string(500, 'i'));
    // Each request for a draft has an id of its own, even for the same message.
    EXPECT_NE(calls[0]["request_id"], calls[1]["request_id"]);
    EXPECT_EQ(calls[0]["request_id"].get<std::string>().rfind("reply_draft:", 0), 0u);
}

}  // namespace
}  // namespace tidepost::outgoing

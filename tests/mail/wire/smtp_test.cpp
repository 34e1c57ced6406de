// Sending one message over SMTP to the real sink: the three connection
// modes on a port of their own, the MIME shapes read back with GMime, the
// envelope (Bcc delivered, named in no header), CRLF line ends and short
// lines, encoded Chinese headers, PLAIN before LOGIN, refusals carrying the
// server's reply and their cause (a scripted server for an answer no real
// one gives), and no header broken by a line break in a value.
#include "core/util.hpp"
#include "mail/wire/smtp.hpp"
#include "mail/wire/smtp_message.hpp"
#include "support/imap_fault_server.hpp"
#include "support/mime_read.hpp"
#include "support/smtp_sink.hpp"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace smtp = tidepost::mail::wire::smtp;
namespace ts = tidepost::testsupport;

namespace {

// Host and port come from the running sink, so each test reaches its own server. The security mode
// must suit the options that sink was started with.
smtp::SmtpConfig config_of(const ts::SmtpSink& sink, smtp::SmtpSecurity security) {
    return {.host = sink.host(), .username = "alice@tidepost.test", .password = "alice-pass", .port = sink.port(),
            .security = security};
}

// The smallest message that can be sent, returned by value so that each test alters its own copy.
// The bare line feed in the text is deliberate: it has to leave as CRLF.
smtp::Outgoing simple() {
    smtp::Outgoing m;
    m.from = "alice@tidepost.test";
    m.to = {{"Bob", "bob@example.com"}};
    m.subject = "Hello";
    m.text = "Hi Bob,\nsee you.";
    return m;
}

// Cuts at the first empty line and leaves out the line end of the last header. With no empty line
// the search gives npos, and the whole message comes back.
std::string headers_of(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n\r\n")); }

// One TLS sink serves every test in the suite that does not start its own. Its messages pile up
// from test to test, so tests using it read the last message and do not count them.
class SmtpSend : public ::testing::Test {
protected:
    // The suite hooks are static, so ownership leaves the smart pointer here and the matching
    // delete is in TearDownTestSuite.
    static void SetUpTestSuite() { tls_ = ts::SmtpSink::start().release(); }
    static void TearDownTestSuite() { delete tls_; }
    static inline ts::SmtpSink* tls_ = nullptr;
};

TEST_F(SmtpSend, EachSecurityModeDeliversOnItsConfiguredPort) {
    struct Case {
        const char* name;
        ts::SmtpSinkOptions options;
        smtp::SmtpSecurity security;
    };
    // Options and security mode are paired: TLS from the first byte, an upgrade with STARTTLS, and
    // no encryption at all. A new mode needs a sink that speaks it.
    const std::vector<Case> cases = {
        {"tls", {}, smtp::SmtpSecurity::Tls},
        {"starttls", {.implicit_tls = false}, smtp::SmtpSecurity::StartTls},
        {"none", {.implicit_tls = false, .plain = true}, smtp::SmtpSecurity::None},
    };
    for (const auto& c : cases) {
        auto sink = ts::SmtpSink::start(c.options);
        // Guards the test's own premise: were the sink on 465, 587 or 25, a client that picked the
        // port from the mode and ignored the configured one could still pass.
        ASSERT_NE(sink->port(), 465);
        ASSERT_NE(sink->port(), 587);
        ASSERT_NE(sink->port(), 25);
        auto m = simple();
        auto sent = smtp::send(config_of(*sink, c.security), m, "<id-1@tidepost.test>");
        ASSERT_TRUE(sent) << c.name << ": " << sent.error().text;
        auto got = sink->messages();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].mail_from, "alice@tidepost.test") << c.name;
        // The envelope carries the bare address, without the display name "Bob" that the message
        // header has.
        EXPECT_EQ(got[0].rcpt_to, std::vector<std::string>{"bob@example.com"}) << c.name;
        EXPECT_EQ(got[0].auth_mechanism, "PLAIN") << c.name;
        EXPECT_NE(headers_of(got[0].bytes).find("Message-Id: <id-1@tidepost.test>"), std::string::npos) << got[0].bytes;
    }
}

// The sink offers no encryption while the client is told to use STARTTLS. Going on regardless
// would send the password in the clear, so the send must fail and leave no message behind.
TEST_F(SmtpSend, StartTlsIsRequiredNeverAPlainFallback) {
    auto plain = ts::SmtpSink::start({.implicit_tls = false, .plain = true});
    auto sent = smtp::send(config_of(*plain, smtp::SmtpSecurity::StartTls), simple(), "<x@y.z>");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(plain->messages().empty());
}

TEST_F(SmtpSend, MessageShapesEnvelopeAndLineEnds) {
    smtp::Outgoing m = simple();
    // One recipient of each kind, so that the envelope and the visible headers can be told apart
    // later on.
    m.cc = {{"", "carol@example.com"}};
    m.bcc = {{"Hidden", "dave@example.com"}};
    m.html = "<p>Hi Bob</p><img src=\"cid:sig1\">";
    // The middle line is about twice the 998 bytes SMTP allows, so the text part cannot go out as
    // it is and needs an encoding that breaks lines.
    m.text = "short\n" + std::string(2000, 'x') + "\nend";
    m.in_reply_to = "<orig@example.com>";
    m.references = {"<orig@example.com>"};
    // The length is given because the PDF bytes hold a NUL, at which a plain literal would stop.
    // Of the three files, only the one with a content id belongs beside the HTML, and the invalid
    // type of the last is to be sent as application/octet-stream.
    m.attachments = {{"report.pdf", "application/pdf", std::nullopt, std::string("%PDF-1.4\n\0\xff", 11)},
                     {"", "image/png", "sig1", "PNGDATA"},
                     {"odd.bin", "not a type", std::nullopt, "raw"}};
    ASSERT_TRUE(smtp::send(config_of(*tls_, smtp::SmtpSecurity::Tls), m, "<shape@tidepost.test>"));
    auto got = tls_->messages().back();
    // Recipients stand in the order To, Cc, Bcc. The Bcc address must be here for the mail to
    // reach it, and the checks below make sure that it is nowhere in the message itself.
    EXPECT_EQ(got.rcpt_to, (std::vector<std::string>{"bob@example.com", "carol@example.com", "dave@example.com"}));
    const auto& bytes = got.bytes;
    // CRLF only, and no line longer than 998 bytes
    std::size_t start = 0;
    // Walks the raw bytes: each LF needs a CR before it and each CR an LF after it.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            ASSERT_GT(i, 0u);
            ASSERT_EQ(bytes[i - 1], '\r') << "bare LF at " << i;
            // The CR sits at i - 1, so this is the line length without its CRLF: for "ab" followed
            // by CR and LF, i is 3 and the result is 2.
            EXPECT_LE(i - 1 - start, 998u);
            start = i + 1;
        } else if (bytes[i] == '\r') {
            ASSERT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == '\n') << "bare CR at " << i;
        }
    }
    const auto head = headers_of(bytes);
    EXPECT_EQ(head.find("Bcc"), std::string::npos);
    EXPECT_EQ(bytes.find("dave@example.com"), std::string::npos);
    ts::MimeRead r(bytes);
    ASSERT_TRUE(r.message());
    // The nesting matters to mail readers: the two texts are alternatives, the inline image is
    // related to them, and the ordinary files sit outside both, in the mixed part.
    EXPECT_EQ(r.shape(),
              "multipart/mixed[multipart/related[multipart/alternative[text/plain,text/html],image/png],"
              "application/pdf,application/octet-stream]");
    EXPECT_EQ(r.header("In-Reply-To"), "<orig@example.com>");
    EXPECT_EQ(r.header("References"), "<orig@example.com>");
    EXPECT_EQ(r.header("MIME-Version"), "1.0");
    EXPECT_FALSE(r.header("Date").empty());
    // the parts: charset, Content-ID and dispositions, and the long line whole
    auto* related = GMIME_MULTIPART(g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(r.message())), 0));
    auto* alt = GMIME_MULTIPART(g_mime_multipart_get_part(related, 0));
    auto* plain = GMIME_TEXT_PART(g_mime_multipart_get_part(alt, 0));
    EXPECT_STREQ(g_mime_object_get_content_type_parameter(GMIME_OBJECT(plain), "charset"), "utf-8");
    // GMime returns a newly allocated string, which is compared and then released with g_free.
    char* text = g_mime_text_part_get_text(plain);
    // After decoding, the 2000-byte line is whole again, so the breaks put in for transport are
    // not part of the text. The line ends are CRLF although the source had LF.
    EXPECT_EQ(std::string(text), "short\r\n" + std::string(2000, 'x') + "\r\nend");
    g_free(text);
    auto* image = GMIME_PART(g_mime_multipart_get_part(related, 1));
    EXPECT_STREQ(g_mime_part_get_content_id(image), "sig1");
    EXPECT_STREQ(g_mime_object_get_disposition(GMIME_OBJECT(image)), "inline");
    auto* pdf = GMIME_PART(g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(r.message())), 1));
    EXPECT_STREQ(g_mime_part_get_filename(pdf), "report.pdf");
    EXPECT_STREQ(g_mime_object_get_disposition(GMIME_OBJECT(pdf)), "attachment");
}

// Files go into the message as it is sent, encoded a block at a time: every
// file comes back byte for byte, whatever its length against the 57-byte
// Base64 line and the encoded block, in the order the message holds its
// parts (inline ones first), and the message is as long as announced.
TEST_F(SmtpSend, FilesEncodedAsSentComeBackWhole) {
    smtp::Outgoing m = simple();
    m.html = "<p>Hi</p>";
    std::vector<std::string> bodies;
    // Lengths sit on and around the edges: 1 and 2 need padding, 57 fills one Base64 line, 114
    // fills two, 58'368 is 1024 such lines and 58'369 one byte more, and 200'001 runs through
    // several blocks.
    for (std::size_t n : {1u, 2u, 56u, 57u, 58u, 114u, 58'368u, 58'369u, 200'001u}) {
        std::string bytes(n, '\0');
        // The bytes depend only on index and length, so a failure can be repeated, and a block
        // lost or moved on the way shows up in the comparison.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 2654435761u + n) >> 11);
        bodies.push_back(bytes);
    }
    m.attachments.push_back({"", "image/png", "pic", bodies.back()});  // inline: written before the others
    // Stops one short of the end because the last body has already gone in as the inline image.
    for (std::size_t i = 0; i + 1 < bodies.size(); ++i)
        m.attachments.push_back({"f" + std::to_string(i) + ".bin", "application/octet-stream", std::nullopt, bodies[i]});
    m.attachments.push_back({"empty.bin", "application/octet-stream", std::nullopt, ""});
    auto streamed = smtp::stream_message(m, "<files@tidepost.test>");
    ASSERT_TRUE(streamed);
    // Ten attachments go in but nine files are streamed: the empty one is left out of the list,
    // yet it still has to appear as a part, as the decoded list confirms.
    EXPECT_EQ(streamed->files.size(), bodies.size());
    ASSERT_TRUE(smtp::send(config_of(*tls_, smtp::SmtpSecurity::Tls), m, "<files@tidepost.test>"));
    const auto got = tls_->messages().back().bytes;
    // The announced length must equal what arrives to the byte, headers and boundaries included.
    EXPECT_EQ(got.size(), streamed->size());
    ts::MimeRead r(got);
    ASSERT_TRUE(r.message());
    std::vector<std::string> decoded;
    // A new iterator already stands on the first part, so the loop looks at the current part
    // before moving on.
    GMimePartIter* iter = g_mime_part_iter_new(GMIME_OBJECT(r.message()));
    do {
        auto* part = g_mime_part_iter_get_current(iter);
        // In a do-while loop, continue jumps to the condition, so a skipped part still advances
        // the iterator. The multiparts and the two text bodies are passed over here.
        if (!GMIME_IS_PART(part) || GMIME_IS_TEXT_PART(part)) continue;
        GMimeStream* out = g_mime_stream_mem_new();
        g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(part)), out);
        auto* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
        // Copies the bytes out before the stream is released, since the array belongs to the
        // stream.
        decoded.emplace_back(reinterpret_cast<const char*>(array->data), array->len);
        g_object_unref(out);
    } while (g_mime_part_iter_next(iter));
    g_mime_part_iter_free(iter);
    // Expected in message order: the inline image first although it is the last body, then the
    // other bodies as listed, then the empty file.
    std::vector<std::string> expected{bodies.back()};
    expected.insert(expected.end(), bodies.begin(), bodies.end() - 1);
    expected.emplace_back();
    ASSERT_EQ(decoded.size(), expected.size());
    // Compares inside EXPECT_TRUE so that a mismatch prints the file number and not thousands of
    // binary bytes.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(decoded[i] == expected[i]) << "file " << i;
    // the same bytes as the whole message built at once
    auto whole = smtp::build_message(m, "<files@tidepost.test>");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->bytes.size(), streamed->size());
}

// A forwarded mail with 8-bit bytes goes as 8bit only to a server that
// announced 8BITMIME, and then MAIL FROM says BODY=8BITMIME; to one that
// did not (a strict 7-bit sink, which refuses both BODY and 8-bit bytes)
// it goes as an .eml file in Base64. Either way it arrives byte for byte,
// its lines that begin with a dot too.
TEST(SmtpSend8Bit, An8BitAttachedMailGoesAs8BitOnlyWhereTheServerTakesIt) {
    // The subject is already encoded, so only the body has 8-bit bytes. The line holding a single
    // dot would end the SMTP data early if the client did not double leading dots.
    const std::string eight = "From: a@example.com\r\nSubject: =?utf-8?b?5Yiw6LSn?=\r\n\r\n货物已到\r\n.dot\r\n..two\r\n.\r\nend\r\n";
    const std::string seven = "From: a@example.com\r\nSubject: plain\r\n\r\narrived\r\n.dot\r\n";
    struct Case {
        const char* name;
        bool announced;
        std::string bytes;
        bool body_8bitmime;
        std::string type, encoding, file;
    };
    // BODY=8BITMIME is expected in one row only. A server that announces the extension still gets
    // a 7-bit mail without it, because the option follows the content, not the offer alone.
    const std::vector<Case> cases = {
        {"8-bit mail, 8BITMIME announced", true, eight, true, "message/rfc822", "8bit", "fwd.eml"},
        {"8-bit mail, no 8BITMIME", false, eight, false, "application/octet-stream", "base64", "转发.eml"},
        {"7-bit mail, 8BITMIME announced", true, seven, false, "message/rfc822", "7bit", "fwd.eml"},
        {"7-bit mail, no 8BITMIME", false, seven, false, "message/rfc822", "7bit", "fwd.eml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = ts::SmtpSink::start({.eight_bit_mime = c.announced});
        auto m = simple();
        // The Base64 row starts from a name without an extension and expects ".eml" to be added.
        // In the other rows the name already ends that way and stays as it is.
        m.attachments = {{c.file == "转发.eml" ? "转发" : "fwd.eml", "message/rfc822", std::nullopt, c.bytes}};
        auto sent = smtp::send(config_of(*sink, smtp::SmtpSecurity::Tls), m, "<fwd@tidepost.test>");
        ASSERT_TRUE(sent) << sent.error().text;
        const auto got = sink->messages();
        ASSERT_EQ(got.size(), 1u);
        const auto& options = got[0].mail_options;
        EXPECT_EQ(std::count(options.begin(), options.end(), "BODY=8BITMIME"), c.body_8bitmime ? 1 : 0);
        const auto parts = ts::sent_parts(got[0].bytes);
        ASSERT_EQ(parts.size(), 2u);
        const auto& p = parts[1];
        // Only the start of the header is compared, in lower case, because parameters such as the
        // file name may follow the type.
        EXPECT_EQ(tidepost::core::util::ascii_lower(p.header("Content-Type").substr(0, c.type.size())), c.type);
        EXPECT_EQ(p.header("Content-Transfer-Encoding"), c.encoding);
        if (c.encoding == "base64") {
            EXPECT_TRUE(ts::from_base64(p.body) == c.bytes) << "byte for byte";
            // The file name in this row is not ASCII and so is encoded in the header; GMime
            // decodes it for the comparison.
            ts::MimeRead r(got[0].bytes);
            auto* file = GMIME_PART(g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(r.message())), 1));
            EXPECT_STREQ(g_mime_part_get_filename(file), c.file.c_str());
        } else {
            // The mail travels as its own lines, so the body is compared without any decoding, and
            // the doubled dots must have been undone on arrival.
            EXPECT_EQ(p.body, c.bytes);
        }
        // Checks the entire message, not just the attachment: a single high byte in a header would
        // be enough to break the promise made to a 7-bit server.
        if (!c.body_8bitmime) {
            for (unsigned char ch : got[0].bytes) ASSERT_LT(ch, 0x80) << "7-bit bytes only without BODY=8BITMIME";
        }
    }
}

// Even a lone text goes inside a multipart/mixed wrapper, so the top part is a multipart in every
// shape. Reply headers that were not set read back as empty.
TEST(SmtpMessage, PlainTextAloneIsMixedWithOneTextPart) {
    auto built = smtp::build_message(simple(), "<a@b.c>");
    ASSERT_TRUE(built);
    ts::MimeRead r(built->bytes);
    EXPECT_EQ(r.shape(), "multipart/mixed[text/plain]");
    EXPECT_EQ(r.header("In-Reply-To"), "");
    EXPECT_EQ(r.header("References"), "");
}

TEST(SmtpMessage, ChineseHeadersAreEncodedAndReadBack) {
    auto m = simple();
    m.subject = "关于报价的回复";
    m.to = {{"王小明", "wang@example.com"}};
    auto built = smtp::build_message(m, "<a@b.c>");
    ASSERT_TRUE(built);
    const auto head = headers_of(built->bytes);
    // Looks at the raw header bytes, where Chinese text must be in encoded words. The checks after
    // it decode the headers to prove that nothing was lost.
    for (unsigned char c : head) ASSERT_LT(c, 0x80) << head;
    ts::MimeRead r(built->bytes);
    EXPECT_STREQ(g_mime_message_get_subject(r.message()), "关于报价的回复");
    auto* to = g_mime_message_get_to(r.message());
    ASSERT_EQ(internet_address_list_length(to), 1);
    EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(to, 0)), "王小明");
}

// An attached mail (message/rfc822) travels as the lines it is, in 7bit or
// 8bit (to a server that takes 8-bit mail), its bytes and CRLF untouched;
// one whose lines cannot cross SMTP so goes as an .eml file in Base64, byte
// for byte.
TEST(SmtpMessage, AnAttachedMailTravelsAsItsOwnLinesOrAsAnEmlFile) {
    const std::string head = "From: a@example.com\r\nSubject: inner\r\n\r\n";
    struct Case {
        std::string name, type, bytes;
        std::string sent_type, encoding, file;  // as sent
        std::string body;                        // as sent, before any decoding; empty: Base64 of the bytes
    };
    // Three things force Base64 here: a line of 999 bytes, one above the limit, a NUL, and a CR
    // without LF. Mixed line ends do so too, since making them uniform would alter the mail. Names
    // gain ".eml" only where it is missing, in any letter case, so "cr.EML" stays. The second row
    // ends without a line break, and the reader must not add one.
    const std::vector<Case> cases = {
        {"fwd.eml", "message/rfc822", head + "plain words\r\n", "message/rfc822", "7bit", "fwd.eml", head + "plain words\r\n"},
        {"fwd.eml", "Message/RFC822", head + "货物已到\r\n--x--", "message/rfc822", "8bit", "fwd.eml", head + "货物已到\r\n--x--"},
        // bare LF alone: every line end becomes CRLF, as in any message
        {"lf.eml", "message/rfc822", "Subject: lf\n\nline\n", "message/rfc822", "7bit", "lf.eml", "Subject: lf\r\n\r\nline\r\n"},
        {"long.eml", "message/rfc822", head + std::string(999, 'x') + "\r\n", "application/octet-stream", "base64", "long.eml", ""},
        {"inner.rfc822", "message/rfc822", head + std::string("nul\0byte\r\n", 10), "application/octet-stream", "base64",
         "inner.rfc822.eml", ""},
        {"cr.EML", "message/rfc822", head + "bare\rCR\r\n", "application/octet-stream", "base64", "cr.EML", ""},
        {"mixed.eml", "message/rfc822", head + "crlf\r\nlf\n", "application/octet-stream", "base64", "mixed.eml", ""},
        {"a.bin", "application/x-thing", head, "application/x-thing", "base64", "a.bin", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.type);
        auto m = simple();
        m.attachments = {{c.name, c.type, std::nullopt, c.bytes}};
        // With no server to ask, the test grants 8-bit transport itself; the Chinese mail could
        // not keep its message/rfc822 type otherwise.
        auto built = smtp::build_message(m, "<a@b.c>", smtp::Transport8Bit::Yes);
        ASSERT_TRUE(built);
        // The flag reports what the message really contains, so it is set in one row only, even
        // though 8-bit transport was allowed in all of them.
        EXPECT_EQ(built->eight_bit, c.encoding == "8bit");
        const auto parts = ts::sent_parts(built->bytes);
        ASSERT_EQ(parts.size(), 2u);
        const auto& p = parts[1];
        EXPECT_EQ(tidepost::core::util::ascii_lower(p.header("Content-Type").substr(0, c.sent_type.size())), c.sent_type);
        EXPECT_EQ(p.header("Content-Transfer-Encoding"), c.encoding);
        EXPECT_NE(p.header("Content-Disposition").find(c.file), std::string::npos) << p.header("Content-Disposition");
        if (c.body.empty()) EXPECT_TRUE(ts::from_base64(p.body) == c.bytes);
        else EXPECT_EQ(p.body, c.body);
    }
}

// Each value carries a line break followed by something shaped like a header. Copied as it stands,
// it would start a header line of its own.
TEST(SmtpMessage, NoValueBreaksAHeader) {
    auto m = simple();
    m.subject = "Invoice\r\nBcc: evil@example.com";
    m.to = {{"Bob\r\nX-Injected: 1", "bob@example.com"}};
    m.in_reply_to = "<a@b>\r\nX-Other: 2";
    m.attachments = {{"a\r\nX-File: 3.txt", "text/plain\r\nX-Type: 4", std::nullopt, "x"}};
    auto built = smtp::build_message(m, "<a@b.c>");
    ASSERT_TRUE(built);
    // Every needle begins with a line feed, because the words themselves may remain inside a
    // value; only at the start of a line do they make a header.
    for (const char* injected : {"\nBcc:", "\nX-Injected:", "\nX-Other:", "\nX-File:", "\nX-Type:"})
        EXPECT_EQ(built->bytes.find(injected), std::string::npos) << injected << "\n" << built->bytes;
    EXPECT_EQ(built->rcpt_to, std::vector<std::string>{"bob@example.com"});
    ts::MimeRead r(built->bytes);
    // CR and LF each become one space, which is why two spaces stand between the words.
    EXPECT_STREQ(g_mime_message_get_subject(r.message()), "Invoice  Bcc: evil@example.com");
}

TEST(SmtpMessage, AddressesThatDoNotParseStopTheSend) {
    // Each entry fails in its own way: a line break, no at sign, two addresses in one field, no
    // local part, and nothing at all.
    for (const char* bad : {"bob@example.com\r\nRCPT TO:<x@y.z>", "no-at-sign", "a@b.c, d@e.f", "@example.com", ""}) {
        auto m = simple();
        // The To address stays valid, so one bad Cc is enough to refuse the message as a whole; it
        // is not sent to the remaining recipients.
        m.cc = {{"", bad}};
        auto built = smtp::build_message(m, "<a@b.c>");
        ASSERT_FALSE(built) << bad;
        // rfind with position 0 matches only at the start, so this is a prefix test. The address
        // is repeated in the error as it was given, line breaks included.
        EXPECT_EQ(built.error().rfind(std::string("邮箱地址无效：") + bad, 0), 0u) << built.error();
    }
    auto m = simple();
    // Cc and Bcc are empty in the simple message, so clearing To leaves no recipient.
    m.to.clear();
    EXPECT_FALSE(smtp::build_message(m, "<a@b.c>"));
    // a display name of blanks is no name
    auto mb = smtp::mailbox({"   ", "bob@example.com"});
    ASSERT_TRUE(mb);
    EXPECT_FALSE(mb->name);
}

TEST(SmtpMessageId, DomainOfTheSender) {
    // The left part is a random, version 4 uuid: the third group starts with 4 and the fourth with
    // 8, 9, a or b. The captured group is the domain.
    const std::regex form(R"(<[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}@(.*)>)");
    // The domain is what follows the last at sign, in lower case, with characters a host name
    // cannot have removed: " Mail_Host.cn " becomes "mailhost.cn". When nothing usable is left, a
    // fixed local name takes its place.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a@Example.COM", "example.com"}, {"a@b@ Mail_Host.cn ", "mailhost.cn"},
        {"nobody", "tidepost-desktop.local"}, {"a@!!!", "tidepost-desktop.local"}};
    for (const auto& [address, domain] : cases) {
        std::smatch match;
        const auto id = smtp::new_message_id(address);
        ASSERT_TRUE(std::regex_match(id, match, form)) << id;
        EXPECT_EQ(match[1], domain) << address;
    }
    // Two calls for the same sender must differ, as mail programs use the id to tell messages
    // apart.
    EXPECT_NE(smtp::new_message_id("a@b.c"), smtp::new_message_id("a@b.c"));
}

TEST(SmtpLogin, PlainWhenOfferedLoginWhenAloneWrongPasswordRefused) {
    // LOGIN is listed first on purpose: PLAIN has to win by the client's own preference, not by
    // the order of the server's list.
    auto both = ts::SmtpSink::start({.auth_mechanisms = {"LOGIN", "PLAIN"}});
    ASSERT_TRUE(smtp::send(config_of(*both, smtp::SmtpSecurity::Tls), simple(), "<a@b.c>"));
    EXPECT_EQ(both->messages().back().auth_mechanism, "PLAIN");

    auto login_only = ts::SmtpSink::start({.auth_mechanisms = {"LOGIN"}});
    auto sent = smtp::send(config_of(*login_only, smtp::SmtpSecurity::Tls), simple(), "<a@b.c>");
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(login_only->messages().back().auth_mechanism, "LOGIN");
    EXPECT_TRUE(smtp::verify(config_of(*login_only, smtp::SmtpSecurity::Tls)));

    auto wrong = config_of(*both, smtp::SmtpSecurity::Tls);
    // The password does not contain "535", so finding that number in the error proves that the
    // server's reply is quoted. Its odd spelling makes it easy to search for, as the error must
    // not repeat it.
    wrong.password = "not-the-pass-53x";
    auto refused = smtp::send(wrong, simple(), "<a@b.c>");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("535"), std::string::npos) << refused.error().text;
    EXPECT_EQ(refused.error().text.find("not-the-pass-53x"), std::string::npos);
    EXPECT_EQ(refused.error().cause, smtp::SendCause::Other);
    auto checked = smtp::verify(wrong);
    // verify reports its failure as a plain string, while send returns a structure with text,
    // cause, reply and recipient.
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find("SMTP 登录失败"), std::string::npos) << checked.error();
}

TEST(SmtpRefusals, TheFailureEndsWithTheServersReplyAndNamesItsCause) {
    struct Case {
        const char* name;
        ts::SmtpSinkOptions options;
        const char* reply;
        smtp::SendCause cause;
        const char* recipient;
    };
    // The cause takes more than the three-digit code: 552 with 5.2.2 is a full mailbox, but with
    // 5.3.4 or no detail it means too big. The stage counts as well: 550 at RCPT blames the
    // recipient, while at MAIL it is a rejection. The recipient is named for a bad or full mailbox
    // at RCPT, not for greylisting, which is only temporary.
    const std::vector<Case> cases = {
        {"size", {.size_limit = 1000}, "552", smtp::SendCause::TooBig, ""},
        {"rcpt", {.refuse_rcpt = {"carol@example.com"}}, "550 5.1.1 <carol@example.com>: mailbox unavailable",
         smtp::SendCause::Recipient, "carol@example.com"},
        {"data", {.refuse_data = "554 5.7.1 rejected as spam"}, "554 5.7.1 rejected as spam", smtp::SendCause::Rejected, ""},
        {"data, too big", {.refuse_data = "552 5.3.4 Message too big for system"}, "552 5.3.4 Message too big",
         smtp::SendCause::TooBig, ""},
        // refusals that say nothing about the mailbox's settings
        {"rcpt, mailbox full", {.refuse_rcpt = {"carol@example.com"}, .rcpt_refusal = "452 4.2.2 Mailbox full"},
         "452 4.2.2 Mailbox full", smtp::SendCause::MailboxFull, "carol@example.com"},
        {"data, storage", {.refuse_data = "552 Requested mail action aborted: exceeded storage allocation"},
         "552 Requested mail action aborted: exceeded storage allocation", smtp::SendCause::TooBig, ""},
        {"data, spam", {.refuse_data = "554 5.7.1 Message rejected: spam"}, "554 5.7.1 Message rejected: spam",
         smtp::SendCause::Rejected, ""},
        {"mail, not available", {.refuse_mail = "421 4.3.2 Service not available"}, "421 4.3.2 Service not available",
         smtp::SendCause::Busy, ""},
        {"data, mailbox full", {.refuse_data = "552 5.2.2 Mailbox full"}, "552 5.2.2 Mailbox full", smtp::SendCause::MailboxFull,
         ""},
        {"rcpt, greylisted", {.refuse_rcpt = {"carol@example.com"}, .rcpt_refusal = "450 4.2.0 Greylisted, try again later"},
         "450 4.2.0 Greylisted", smtp::SendCause::Busy, ""},
        {"mail, policy", {.refuse_mail = "550 5.7.1 Sender not allowed"}, "550 5.7.1 Sender not allowed",
         smtp::SendCause::Rejected, ""},
    };
    for (const auto& c : cases) {
        auto sink = ts::SmtpSink::start(c.options);
        auto m = simple();
        // Carol is added in every row because the RCPT rows refuse only her address; Bob's is
        // still accepted.
        m.cc = {{"Carol", "carol@example.com"}};
        // Longer than the 1000 bytes allowed in the size row. The other rows set no such limit, so
        // there the length plays no part.
        m.text = std::string(5000, 'a');
        auto sent = smtp::send(config_of(*sink, smtp::SmtpSecurity::Tls), m, "<a@b.c>");
        ASSERT_FALSE(sent) << c.name;
        EXPECT_NE(sent.error().text.find(c.reply), std::string::npos) << c.name << ": " << sent.error().text;
        EXPECT_EQ(sent.error().cause, c.cause) << c.name;
        EXPECT_EQ(sent.error().recipient, c.recipient) << c.name;
        // the refusing reply line as the server wrote it
        EXPECT_TRUE(sent.error().reply.starts_with(c.reply)) << c.name << ": " << sent.error().reply;
        // One refused recipient stops the message for everyone, so that Bob does not get it while
        // the sender is told that it failed.
        EXPECT_TRUE(sink->messages().empty()) << c.name;
    }
}

// A server whose answer to EHLO runs on past what any client takes: the
// message is never offered, and the failure says the server answered
// wrongly, whatever words about size the client's own text holds.
TEST(SmtpRefusals, AnOverLongAnswerToEhloIsABadReplyNotASizeRefusal) {
    // A hyphen after 250 tells the client that more lines follow. The padding lines are 216 bytes
    // each, 2000 of them, about 432'000 bytes before the closing "250 OK", so the client has to
    // give up by itself.
    ts::ImapFaultServer server({ts::send("220 smtp.fault.test ESMTP\r\n"), ts::expect(""), ts::send("250-smtp.fault.test\r\n"),
                                ts::repeat("250-X-PADDING " + std::string(200, 'x') + "\r\n", 2000), ts::send("250 OK\r\n"),
                                ts::silence()},
                               true, "smtp.fault.test");
    // The scripted server hands out its settings in the IMAP form; just the host and port are
    // taken from it for the SMTP configuration.
    const auto imap = server.config();
    const smtp::SmtpConfig config{.host = imap.host, .username = "user@fault.test", .password = "fault-pass",
                                  .port = imap.port, .security = smtp::SmtpSecurity::Tls};
    auto sent = smtp::send(config, simple(), "<a@b.c>");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().cause, smtp::SendCause::BadReply) << sent.error().text;
}

}  // namespace

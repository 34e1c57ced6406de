// Message parsing over the .eml fixtures in tests/support/eml (one mail fault
// each) and over small messages written inline.
#include "core/mail_id.hpp"
#include "core/util.hpp"
#include "mail/wire/parse.hpp"

#include "support/api_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tidepost::mail::wire::smtp {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Address. Without it a failed comparison may show the object only as raw bytes.
void PrintTo(const Address& a, std::ostream* os) { *os << '"' << a.name << "\" <" << a.address << '>'; }
}  // namespace tidepost::mail::wire::smtp

namespace tidepost::mail::wire::parse {
namespace {

// The path starts at TIDEPOST_SOURCE_DIR, so the tests do not depend on the directory they are run
// from.
std::string fixture(const std::string& name) {
    return testsupport::read_file(std::filesystem::path(TIDEPOST_SOURCE_DIR) / "tests/support/eml" / name);
}

// One expected attachment. It holds no size: BodiesAndAttachments checks the size that parse()
// records against the bytes that attachment() decodes.
struct Att {
    std::string name;
    std::string type;
    // Compared as a whole optional, so an empty one demands that the part has no id; it does not
    // mean "not checked". Ids are written without angle brackets and in lower case.
    std::optional<std::string> cid;
    bool is_inline;
};

struct Case {
    // Also the source of the test's name, which is the part before the first dot. That part must
    // be unique in the table and made only of letters, digits and underscores.
    const char* file;
    std::string subject;
    // Any substring of the text body. Line breaks in it are written as LF, since the test allows
    // no CR in the body.
    std::string body_contains;
    bool has_html;
    // In message order, because the position is the index by which attachment() finds the part
    // again.
    std::vector<Att> attachments;
};

// Keeps failure output to the file name instead of a dump of the whole row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

// The table is built on the first call and then shared. Names such as attachment-3.gif are given
// to parts without one: the number is the position among all attachments, named ones included,
// counted from 1, and the ending is the subtype. In related_uppercase_cid.eml the third part is
// therefore attachment-3.gif although terms.pdf before it has its own name. A type without a
// subtype ends in .bin.
const std::vector<Case>& cases() {
    static const std::vector<Case> list = {
        {"gb2312_label_gbk_text.eml", "会议纪要 😀", "请于周三前提交喆的报告。", false, {}},
        {"raw_8bit_gbk_headers.eml", "关于下周的项目安排", "大家好，项目下周一开始。", false, {}},
        {"rfc2231_encoded_word_names.eml", "files", "four files", false,
         {{"年度报告.pdf", "application/pdf", {}, false},
          {"朱镕基.xls", "application/vnd.ms-excel", {}, false},
          {"合同草案.doc", "application/msword", {}, false},
          {"photo 照片.png", "image/png", {}, false}}},
        {"html_only.eml", "html only", "Hello & welcome,", true, {}},
        {"related_uppercase_cid.eml", "logo", "plain version", true,
         {{"attachment-1.png", "image/png", "logo@example.com", true},
          {"terms.pdf", "application/pdf", "terms@example.com", true},
          {"attachment-3.gif", "image/gif", {}, false}}},
        {"unnamed_parts.eml", "scans", "scans attached", false,
         {{"attachment-1.jpeg", "image/jpeg", {}, false},
          {"attachment-2.pdf", "application/pdf", {}, false},
          {"attachment-3.octet-stream", "application/octet-stream", {}, false},
          {"attachment-4.bin", "application", {}, false}}},
        {"uppercase_attachment.eml", "chart", "see chart", false,
         {{"chart.png", "image/png", "chart@example.com", false},
          {"attachment-2.gif", "image/gif", {}, true},
          {"attachment-3.jpeg", "image/jpeg", "photo@example.com", true}}},
        {"missing_closing_boundary.eml", "cut off", "body before the file", false,
         {{"data.csv", "text/csv", {}, false}}},
        {"rfc822_attachment.eml", "Fwd: Inner", "See attached.", false,
         {{"attachment-1.rfc822", "message/rfc822", {}, false}}},
        {"line_ends_crlf.eml", "line ends", "first line\nsecond line", false,
         {{"blob.bin", "application/octet-stream", {}, false}}},
        {"line_ends_lf.eml", "line ends", "first line\nsecond line", false,
         {{"blob.bin", "application/octet-stream", {}, false}}},
        // imperfect mail, shown as mature readers show it
        {"content_type_without_subtype.eml", "no subtype", "Caf\u00e9 opens at nine.", false, {}},
        {"header_block_without_blank_line.eml", "no blank line", "The report is attached below.\nNote: totals are in euros.",
         false, {}},
        {"no_header_block.eml", "", "Meeting moved to Friday, same room.\nBring the printed agenda.", false, {}},
        {"inline_text_with_file_name.eml", "inline text file", "Quarterly figures are in the PDF.", false,
         {{"msg.txt", "text/plain", {}, true}, {"q2.pdf", "application/pdf", {}, false}}},
        {"from_without_domain.eml", "local sender", "Sent from a host without a mail domain.", false, {}},
    };
    return list;
}

class Fixtures : public ::testing::TestWithParam<Case> {};

// Checks one fixture through three entry points that must agree on number and order of
// attachments: parse() for the description, attachment_contents() for all the bytes, attachment()
// for the bytes of one index.
TEST_P(Fixtures, BodiesAndAttachments) {
    const auto& c = GetParam();
    auto raw = fixture(c.file);
    // parse() gives nothing for empty input, so without this check an empty fixture would look
    // like a parser failure.
    ASSERT_FALSE(raw.empty()) << "missing fixture";
    auto e = parse(raw);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->subject, c.subject);
    EXPECT_NE(e->body_text.find(c.body_contains), std::string::npos) << e->body_text;
    EXPECT_EQ(e->body_text.find('\r'), std::string::npos);
    EXPECT_EQ(e->body_html.has_value(), c.has_html);

    // ASSERT rather than EXPECT here and for the contents below: the loop indexes both lists by
    // the expected count and would read past the end of a shorter one.
    ASSERT_EQ(e->attachments.size(), c.attachments.size());
    auto all = attachment_contents(raw);
    ASSERT_EQ(all.size(), c.attachments.size());
    for (std::size_t i = 0; i < c.attachments.size(); ++i) {
        const auto& got = e->attachments[i];
        const auto& want = c.attachments[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.index, i);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.content_type, want.type);
        EXPECT_EQ(got.content_id, want.cid);
        EXPECT_EQ(got.is_inline, want.is_inline);
        // the stored index and size address the same decoded part later
        auto one = attachment(raw, i);
        ASSERT_TRUE(one);
        EXPECT_EQ(one->size(), got.size);
        EXPECT_EQ(*one, all[i]);
        // The comparisons above would also hold if every decoder returned an empty string; this
        // rules that out.
        EXPECT_GT(got.size, 0u);
    }
    // The first index past the end gives nothing. For a fixture without attachments that is index
    // 0.
    EXPECT_FALSE(attachment(raw, c.attachments.size()));
}

// GoogleTest accepts only letters, digits and underscores in these names, so the ending is cut
// off: html_only.eml runs as Eml/Fixtures.BodiesAndAttachments/html_only.
INSTANTIATE_TEST_SUITE_P(Eml, Fixtures, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string n = info.param.file;
    return n.substr(0, n.find('.'));
});

// The characters 镕 and 喆 are in GBK but not in GB2312, so a decoder that kept strictly to GB2312
// would lose them in these names.
TEST(ParseFixtures, GbkAddressesAndDate) {
    auto e = parse(fixture("gb2312_label_gbk_text.eml"));
    ASSERT_TRUE(e && e->from);
    EXPECT_EQ(e->from->name, "朱镕基");
    EXPECT_EQ(e->from->address, "zhu@example.cn");
    ASSERT_EQ(e->to.size(), 1u);
    EXPECT_EQ(e->to[0], (mail::wire::smtp::Address{"李喆", "li.zhe@example.cn"}));
    EXPECT_EQ(e->message_id, "<gbk-1@example.cn>");
    ASSERT_TRUE(e->date);
    EXPECT_EQ(core::mail_id::internal_date(*e->date), "2024-05-06T01:15:00Z");

    auto raw8 = parse(fixture("raw_8bit_gbk_headers.eml"));
    ASSERT_TRUE(raw8 && raw8->from);
    EXPECT_EQ(raw8->from->name, "王小明");
}

TEST(ParseFixtures, SendersAndDatesOfImperfectMail) {
    using mail::wire::smtp::Address;
    // An empty from or date is an expectation too: the parser must report none rather than make
    // one up.
    struct Row {
        const char* file;
        std::optional<Address> from;
        std::optional<std::string> date;
    } rows[] = {
        {"content_type_without_subtype.eml", Address{"Old Mailer", "old@example.com"}, "2024-05-09T08:00:00Z"},
        {"header_block_without_blank_line.eml", Address{"Gateway", "gw@example.com"}, "2024-05-09T09:00:00Z"},
        {"no_header_block.eml", std::nullopt, std::nullopt},
        // no domain: the local part is the address, so the list shows a sender
        {"from_without_domain.eml", Address{"", "foo"}, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        auto e = parse(fixture(r.file));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->from, r.from);
        // Both sides are optional text, so a date missing on both sides counts as equal, and the
        // parsed date is dereferenced only when there is one.
        EXPECT_EQ(e->date ? std::optional(core::mail_id::internal_date(*e->date)) : std::nullopt, r.date);
    }
    // a whole address anywhere in From wins over a bare local part before it
    auto e = parse("From: <nobody>, Real <Real@X.cn>\nSubject: s\n\nx\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->from, (Address{"Real", "real@x.cn"}));
}

// The text of imperfect mail written inline: where the header block ends,
// and parts whose Content-Type cannot be read.
TEST(ImperfectMail, ShowsItsText) {
    struct Case {
        const char* name;
        std::string raw;
        std::string subject;
        // The whole body when the row expects no attachments, otherwise only a piece of it; see
        // the check in the loop.
        std::string body;
        std::size_t attachments;
    };
    // Without a blank line the header block ends before the first line that is neither a field nor
    // the continuation of one. In the CR LF row "Body right away" has no colon, so the body starts
    // there and its line ends become LF. "Dear all: hello" has a colon, but a field name cannot
    // contain a blank, so all of it is body and the subject stays empty. An indented first line
    // has no field to continue, so it keeps its indent as body text.
    const std::vector<Case> cases = {
        {"the type of the report", "Subject: s\nContent-Type: text; charset=us-ascii\n\nplain words\n", "s", "plain words\n", 0},
        {"a type in quotes", "Subject: s\nContent-Type: \"text/plain\"\n\nquoted type\n", "s", "quoted type\n", 0},
        {"no type before the slash", "Subject: s\nContent-Type: /plain; charset=utf-8\n\nslash\n", "s", "slash\n", 0},
        {"a part without subtype among files",
         "Subject: s\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text\n\ninner text\n"
         "--b\nContent-Type: application/pdf; name=a.pdf\n\n%PDF\n--b--\n",
         "s", "inner text", 1},
        {"CR LF without the blank line", "From: a@x.test\r\nSubject: crlf\r\nBody right away\r\nand more\r\n", "crlf",
         "Body right away\nand more\n", 0},
        {"an mbox From line is no body", "From someone@x.test Mon Jan  1 00:00:00 2024\nSubject: mbox\n\nafter\n", "mbox", "after\n",
         0},
        {"a folded header is no body", "Subject: folded\n subject\nbody line\n", "folded subject", "body line\n", 0},
        {"an indented first line", "   indented fragment\nnext\n", "", "   indented fragment\nnext\n", 0},
        {"a first line with a colon inside a sentence", "Dear all: hello\n", "", "Dear all: hello\n", 0},
        {"bytes without line end", "just text", "", "just text", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = parse(c.raw);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->subject, c.subject);
        // The exact match also covers the end of the text: a final line feed must be kept, and
        // "just text" must not gain one.
        if (c.attachments == 0) EXPECT_EQ(e->body_text, c.body);
        else EXPECT_NE(e->body_text.find(c.body), std::string::npos) << e->body_text;
        EXPECT_EQ(e->attachments.size(), c.attachments);
        // parse() and attachment_contents() must count the same parts in broken mail too, or a
        // stored index would lead to the wrong bytes.
        EXPECT_EQ(attachment_contents(c.raw).size(), c.attachments);
    }
}

TEST(ParseFixtures, DecodedContents) {
    auto names = attachment_contents(fixture("rfc2231_encoded_word_names.eml"));
    ASSERT_EQ(names.size(), 4u);
    EXPECT_TRUE(names[0].starts_with("%PDF-1.4\n"));
    EXPECT_EQ(names[1], "xls");

    // An empty optional never equals a string, so this also fails when the part is not found. The
    // unclosed last part runs to the end of the input and keeps its final line feed.
    EXPECT_EQ(attachment(fixture("missing_closing_boundary.eml"), 0), "a,b\n1,2\n");

    // the forwarded message comes back whole and is not opened up
    auto fwd = attachment(fixture("rfc822_attachment.eml"), 0);
    ASSERT_TRUE(fwd);
    EXPECT_NE(fwd->find("Subject: Inner"), std::string::npos);
    EXPECT_NE(fwd->find("inner.pdf"), std::string::npos);
    // The returned bytes are a complete message, so parsing them lists inner.pdf, which the outer
    // message's attachment list does not show.
    auto inner = parse(*fwd);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->subject, "Inner");
    ASSERT_EQ(inner->attachments.size(), 1u);
    EXPECT_EQ(inner->attachments[0].name, "inner.pdf");
}

// The recorded size of a base64 attachment is always what decoding it gives,
// however its text is laid out or broken.
TEST(Parse, Base64AttachmentSizeIsTheDecodedSize) {
    // 40 groups of four characters, three decoded bytes each, make 120 bytes. The breaks come
    // after groups 19 and 38, so full lines have 19 * 4 = 76 characters, the longest base64 line
    // MIME allows.
    const std::string long_text = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += i % 19 == 18 ? "QUJD\r\n" : "QUJD";
        return s;
    }();
    struct Case {
        std::string encoded;
        std::optional<std::uint64_t> size;  // none: whatever the decoder makes of it
    };
    // Each full group gives three bytes, one "=" takes one off and two take two off:
    // "QUJD\r\nRA==" is 3 + 1 = 4, and long_text with a final "QUI=" is 120 + 2 = 122. Line breaks
    // and other skipped bytes must not be counted. Rows without a size are malformed, and for them
    // only the agreement of size and decoder is tested.
    const Case cases[] = {
        {"", 0},
        {"QUJD", 3},
        {"QUI=", 2},
        {"QQ==", 1},
        {"QUJD\r\nRA==\r\n", 4},
        {"QU*J D\t-", 3},  // bytes outside the alphabet are skipped
        {long_text, 120},
        {long_text + "QQ==", 121},
        {long_text + "\r\nQUI=\r\n\r\n", 122},
        {"QQ", std::nullopt},  // a group cut short
        {"QUJDQ=", std::nullopt},
        {"QQ==QUJD", std::nullopt},  // more after the padding
        {long_text + "QQ==" + long_text, std::nullopt},
        {"Q===", std::nullopt},
        {"=QUJD", std::nullopt},
        {"QUJD=\r\n=", std::nullopt},
    };
    for (const auto& c : cases) {
        // The text part comes first and becomes the body, which leaves the base64 part as
        // attachment 0. The CR LF before the closing boundary belongs to the boundary, not to the
        // data.
        auto raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
                   "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                   c.encoded + "\r\n--b--\r\n";
        auto e = parse(raw);
        auto decoded = attachment(raw, 0);
        // This tests that a part was found, not that it has content: the first row decodes to zero
        // bytes and must still be an attachment.
        ASSERT_TRUE(e && decoded) << c.encoded;
        ASSERT_EQ(e->attachments.size(), 1u) << c.encoded;
        // The main check, made for malformed rows as well: the size recorded by parse() equals the
        // length attachment() really delivers.
        EXPECT_EQ(e->attachments[0].size, decoded->size()) << c.encoded;
        if (c.size) {
            EXPECT_EQ(e->attachments[0].size, *c.size) << c.encoded;
        }
    }
}

TEST(ParseFixtures, HtmlOnlyBodyIsAlsoGivenAsText) {
    auto e = parse(fixture("html_only.eml"));
    ASSERT_TRUE(e && e->body_html);
    // The HTML keeps its entities as written; only the text made from it has them resolved, so
    // "&amp;" here is "&" in body_text.
    EXPECT_NE(e->body_html->find("<p>Hello &amp; welcome,</p>"), std::string::npos);
    // The no-break space survives in body_text. preview() then turns it and the line feeds into
    // plain blanks, giving one line.
    EXPECT_EQ(e->body_text, "Hello & welcome,\nsecond\u00a0line\nthird line");
    EXPECT_EQ(preview(e->body_text), "Hello & welcome, second line third line");
}

TEST(ParseFixtures, CrlfAndLfCopiesAreOneMessage) {
    auto crlf = fixture("line_ends_crlf.eml");
    auto lf = fixture("line_ends_lf.eml");
    // If line-end conversion ever made the two files identical, the rest of the test would prove
    // nothing, so it stops here.
    ASSERT_NE(crlf, lf);
    // Both calls get the same date, so a difference in the ids could only come from the line ends.
    EXPECT_EQ(core::mail_id::compute(crlf, "2024-05-08T12:00:00Z"), core::mail_id::compute(lf, "2024-05-08T12:00:00Z"));
    auto a = parse(crlf), b = parse(lf);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->to.size(), 2u);
    EXPECT_EQ(a->from, (mail::wire::smtp::Address{"Zhang San", "zhang@example.com"}));
    // Every byte value once, including NUL, CR and LF: line ends are normalised in text bodies,
    // but attachment bytes must come through unchanged.
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    EXPECT_EQ(attachment(crlf, 0), bytes);
    EXPECT_EQ(attachment(lf, 0), bytes);
}

TEST(ParseFixtures, CidSourcesKeepOnlyImagesWithIds) {
    auto sources = cid_sources(fixture("related_uppercase_cid.eml"));
    // The fixture has three attachments, but the PDF is not an image and the GIF has no id, so
    // only the PNG remains.
    ASSERT_EQ(sources.size(), 1u);
    // The keys are in lower case. This has to be asserted before the lookup below, because
    // operator[] would add an empty entry for a missing key.
    ASSERT_TRUE(sources.contains("logo@example.com"));
    EXPECT_TRUE(sources["logo@example.com"].starts_with("data:image/png;base64,iVBORw0KGgo"));
    auto e = parse(fixture("related_uppercase_cid.eml"));
    ASSERT_TRUE(e && e->body_html);
    // The HTML keeps the sender's spelling of the reference, so whoever looks it up in the sources
    // has to ignore case.
    EXPECT_NE(e->body_html->find("CID:Logo@Example.COM"), std::string::npos);

    // the later of two images with one id wins
    std::string twice =
        "Content-Type: multipart/related; boundary=x\n\n--x\nContent-Type: text/html\n\n<img src=cid:a>\n"
        "--x\nContent-Type: image/gif\nContent-ID: <A>\n\nfirst\n"
        "--x\nContent-Type: image/gif\nContent-ID: a\n\nsecond\n--x--\n";
    auto two = cid_sources(twice);
    // "<A>" and "a" are one key once the brackets are dropped and the case is folded.
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two["a"], "data:image/gif;base64,c2Vjb25k");
}

// Mail a hostile or broken sender makes: each still shows its text.
TEST(HostileMail, BrokenMimeAndHtmlBombsStillShowTheirText) {
    // 20,000 tags of five bytes are written over a string already at its full size of 100,000
    // bytes. None is closed, so a parser sees them nested 20,000 deep.
    std::string nested(20'000 * 5, ' ');
    for (std::size_t i = 0; i < 20'000; ++i) nested.replace(i * 5, 5, "<div>");
    struct Case {
        const char* name;
        std::string raw;
        std::string text;         // found in the body text
        std::size_t attachments;
    };
    // When a multipart cannot be split, because its boundary is missing or never appears, its
    // content is shown as the body and there are no attachments. When only the closing boundary is
    // missing, the parts found so far count, including the last one.
    const std::vector<Case> cases = {
        {"boundary that never appears",
         "From: a@x.test\nSubject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"never-used\"\n\n"
         "Hello, the meeting moved to Friday.\n",
         "Hello, the meeting moved to Friday.", 0},
        {"multipart without a boundary",
         "From: a@x.test\nSubject: s\nMIME-Version: 1.0\nContent-Type: multipart/alternative\n\n"
         "Plain words after all.\n",
         "Plain words after all.", 0},
        {"a boundary that never closes keeps what it found",
         "From: a@x.test\nSubject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
         "Content-Type: text/plain\n\nFirst part text.\n--b\nContent-Type: application/pdf; name=a.pdf\n"
         "Content-Transfer-Encoding: base64\n\nJVBERi0=\n",
         "First part text.", 1},
        {"HTML-only mail of 20,000 unclosed divs",
         "From: a@x.test\nSubject: s\nMIME-Version: 1.0\nContent-Type: text/html\n\n" + nested + "words at the bottom\n",
         "words at the bottom", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = parse(c.raw);
        ASSERT_TRUE(e);
        EXPECT_NE(e->body_text.find(c.text), std::string::npos) << e->body_text;
        EXPECT_EQ(e->attachments.size(), c.attachments);
    }
}

// The text of an HTML-only mail comes from its first 4 MiB: what follows is
// left out and logged, what comes before is kept.
TEST(HostileMail, TheTextOfHugeHtmlIsTakenFromItsStart) {
    testsupport::log_text();
    // The filler runs to at least 5 MiB, so the bottom paragraph lies well past the 4 MiB limit
    // while the top one lies inside it.
    std::string html = "<p>words at the top</p>";
    while (html.size() < (5u << 20)) html += "<p>a line of the long middle part</p>\n";
    html += "<p>words at the bottom</p>";
    auto e = parse("From: a@x.test\nSubject: s\nMIME-Version: 1.0\nContent-Type: text/html\n\n" + html + "\n");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->body_text.starts_with("words at the top\na line of the long middle part")) << e->body_text.substr(0, 100);
    EXPECT_TRUE(e->body_text.ends_with("a line of the long middle part")) << e->body_text.substr(e->body_text.size() - 100);
    EXPECT_EQ(e->body_text.find("words at the bottom"), std::string::npos);
    const auto log = testsupport::log_text();
    // Only the leading digits are matched: the total is a little over 5,242,880 and the part used
    // is about 4,194,304, so small changes to the filler do not break the test.
    EXPECT_NE(log.find("[PARSE] HTML 正文有 52"), std::string::npos) << log;
    EXPECT_NE(log.find("字节，只从前 419"), std::string::npos) << log;
}

// Texts a message gives the page are valid UTF-8 even where the bytes lie
// about their encoding or the headers are broken: a file name marked UTF-8
// that is not, a content type that runs into the next field, and an HTML
// body whose parser hands back a stray byte (the input the fuzzer found).
TEST(HostileMail, NamesAndTextsAreValidUtf8) {
    // The name is labelled UTF-8, but %B4 cannot begin a UTF-8 character. Read as GB18030, the
    // four bytes are two characters, B4E5 and BAA6.
    auto name_raw = std::string(
        "From: a@x.test\nSubject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
        "Content-Type: text/plain\n\nbody\n--b\nContent-Type: application/pdf\n"
        "Content-Disposition: attachment; filename*=UTF-8''euc-cn%B4%E5%BA%A6.pdf\n\nJVBERi0=\n--b--\n");
    auto e = parse(name_raw);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->attachments.size(), 1u);
    EXPECT_TRUE(core::util::utf8_valid(e->attachments[0].name)) << e->attachments[0].name;
    EXPECT_TRUE(e->attachments[0].name.starts_with("euc-cn")) << e->attachments[0].name;
    // not UTF-8 after all: read as GB18030, the usual truth of such names
    EXPECT_EQ(e->attachments[0].name, "euc-cn村害.pdf");

    // The byte F6 never occurs in UTF-8. The test asks only that the result is valid and keeps its
    // readable start, not which characters replace the damaged part.
    auto subject = parse(std::string("From: a@x.test\nSubject: scans\r\xf6\xb2\x9a\x87 =?utf-8?B?5L2g5aW9?=\n\nbody\n"));
    ASSERT_TRUE(subject);
    EXPECT_TRUE(core::util::utf8_valid(subject->subject)) << subject->subject;
    EXPECT_TRUE(subject->subject.starts_with("scans")) << subject->subject;

    // a bare CR in the type's header runs the next field's bytes into it
    auto run_on = parse(std::string(
        "From: a@x.test\nSubject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
        "Content-Type: text/plain\n\nbody\n--b\nContent-Type: application/vnd.ms-excel\r\xf6\xbc-Disposition: attachment\n"
        "\neGxz\n--b--\n"));
    ASSERT_TRUE(run_on);
    ASSERT_EQ(run_on->attachments.size(), 1u);
    // The type has to end before the stray bytes, since the generated name below is built from its
    // subtype and would carry them along.
    EXPECT_EQ(run_on->attachments[0].content_type, "application/vnd.ms-excel");
    EXPECT_EQ(run_on->attachments[0].name, "attachment-1.vnd.ms-excel");

    auto html = core::util::read_file(std::string(TIDEPOST_SOURCE_DIR) + "/tests/fuzz/regressions/html_text/nul-and-bad-bytes");
    ASSERT_TRUE(html);
    // EVP_EncodeBlock writes four characters for every three input bytes or part of three, and
    // then a NUL, hence the extra byte. For 4 input bytes that is room for 9 and a returned length
    // of 8; the resize to that length drops the NUL.
    std::string encoded(4 * ((html->size() + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                                            reinterpret_cast<const unsigned char*>(html->data()),
                                                            static_cast<int>(html->size()))));
    // Base64 carries the NUL and the invalid bytes to the HTML step untouched by the splitting
    // into header and lines.
    auto body = parse("Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: base64\n\n" + encoded + "\n");
    ASSERT_TRUE(body);
    EXPECT_TRUE(core::util::utf8_valid(body->body_text));
    EXPECT_NE(body->body_text.find("line"), std::string::npos);

    // The number is far above U+10FFFF, the last code point, and does not fit in 32 bits. Whatever
    // stands in for it must be valid UTF-8, and the text after it must survive.
    auto reference = parse("Content-Type: text/html\n\n<p>past the end &#5555555555555555555; of Unicode</p>\n");
    ASSERT_TRUE(reference);
    EXPECT_TRUE(core::util::utf8_valid(reference->body_text));
    EXPECT_NE(reference->body_text.find("of Unicode"), std::string::npos);
}

// Empty input is not a message with an empty body: the optional results are absent and the
// collections empty. One line of text without any header, by contrast, does parse as a message.
TEST(Parse, NoBytesGiveNothing) {
    const std::string raw;
    EXPECT_FALSE(parse(raw));
    EXPECT_FALSE(attachment(raw, 0));
    EXPECT_TRUE(attachment_contents(raw).empty());
    EXPECT_TRUE(cid_sources(raw).empty());
}

TEST(Parse, IdentifiersAndAddresses) {
    // The To field holds an empty group, a quoted name with a comma that must not split the entry,
    // and a word without a domain; only the quoted entry is a usable address. The group in Cc is
    // replaced by its members.
    std::string raw =
        "From: <nobody>, Real Name <Real.Person@Example.COM>, second@x.cn\n"
        "To: undisclosed-recipients:;, \"Li, Lei\" <LI@x.cn>, broken\n"
        "Cc: Team: a@x.cn, B <b@x.cn>;\n"
        "Reply-To: =?utf-8?B?5byg5LiJ?= <reply@x.cn>\n"
        "Message-ID:  <<Abc@X>>  \n"
        "In-Reply-To: <p1@x> <p2@x>\n"
        "References: <r1@x>\n <r2@x>  <r3@x>\n"
        "Subject:   padded   \n"
        "\n"
        "plain only\n";
    auto e = parse(raw);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->from, (mail::wire::smtp::Address{"Real Name", "real.person@example.com"}));
    EXPECT_EQ(e->to, (std::vector<mail::wire::smtp::Address>{{"Li, Lei", "li@x.cn"}}));
    EXPECT_EQ(e->cc, (std::vector<mail::wire::smtp::Address>{{"", "a@x.cn"}, {"B", "b@x.cn"}}));
    EXPECT_EQ(e->reply_to, (std::vector<mail::wire::smtp::Address>{{"张三", "reply@x.cn"}}));
    EXPECT_TRUE(e->bcc.empty());
    // Identifiers keep their case, unlike addresses; only the doubled brackets and outer blanks
    // go.
    EXPECT_EQ(e->message_id, "<Abc@X>");
    // Only the first id is kept here, while References keeps all of its ids, with folds and runs
    // of blanks reduced to one blank.
    EXPECT_EQ(e->in_reply_to, "<p1@x>");
    EXPECT_EQ(e->references, "<r1@x> <r2@x> <r3@x>");
    EXPECT_EQ(e->subject, "padded");
    EXPECT_EQ(e->body_text, "plain only\n");
    EXPECT_FALSE(e->body_html);
    EXPECT_FALSE(e->date);

    // Fields that are present but blank count as absent for References and In-Reply-To, whereas a
    // missing Subject gives an empty string.
    auto bare = parse("From: no-at-sign\nMessage-ID: bare@x\nReferences:   \nIn-Reply-To:\n\nx\n");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->from, (mail::wire::smtp::Address{"", "no-at-sign"}));
    EXPECT_EQ(bare->message_id, "<bare@x>");
    EXPECT_FALSE(bare->references);
    EXPECT_FALSE(bare->in_reply_to);
    EXPECT_EQ(bare->subject, "");
}

// Outer blanks and all outer brackets are removed before one pair is put back, so applying it
// twice changes nothing. A bracket inside stays: "<a>b>" is reduced to "a>b" and wrapped again.
TEST(Parse, Bracketed) {
    EXPECT_EQ(bracketed("<<a@b>>"), "<a@b>");
    EXPECT_EQ(bracketed("  a@b \t"), "<a@b>");
    EXPECT_EQ(bracketed("<<>>"), "<>");
    EXPECT_EQ(bracketed("<a>b>"), "<a>b>");
}

TEST(Parse, Preview) {
    // The ideographic space and the no-break space count as blanks too; runs of them become one
    // blank and the ends are trimmed.
    EXPECT_EQ(preview("  one\ttwo\n\nthree\u3000four\u00a0 "), "one two three four");
    std::string long_text;
    // 150 pairs are 300 characters, of which 200 are kept. Each pair takes four bytes, so a limit
    // in bytes would stop after 50 pairs. The expected text ends in a blank, so nothing is trimmed
    // after the cut.
    for (int i = 0; i < 150; ++i) long_text += "汉 ";
    // 200 characters, not bytes: the cut falls after the blank of the 100th pair
    std::string want;
    for (int i = 0; i < 100; ++i) want += "汉 ";
    EXPECT_EQ(preview(long_text), want);
    EXPECT_EQ(preview("bad \xff byte"), "bad \uFFFD byte");
}

// The name matches in any case and with blanks before the colon, but only above the blank line
// that ends the header. A field with a blank value does not count, though a later one of the same
// name does, and a value that stands only on a folded line is enough. Invalid bytes in an earlier
// field must not stop the search, nor must a missing final line end.
TEST(Parse, HasHeader) {
    struct Row {
        const char* raw;
        bool found;
    } rows[] = {
        {"x-tidal-mail-origin: yes\r\n\r\nbody", true},
        {"Subject: a\r\nX-Tidal-Mail-Origin:\r\n  folded-value\r\n\r\n", true},
        {"Subject: a\n\nX-Tidal-Mail-Origin: body line\n", false},
        {"X-Tidal-Mail-Origin:   \r\nX-Tidal-Mail-Origin: second\r\n\r\n", true},
        {"X-Tidal-Mail-Origin:   \r\n\r\n", false},
        {"X-Tidal-Mail-Origin \t: spaced name\n\n", true},
        {"X Tidal-Mail-Origin: bad name\n\n", false},
        {"Subject: \xff\xfe\nX-Tidal-Mail-Origin: after bad bytes", true},
    };
    for (const auto& r : rows) EXPECT_EQ(has_header(r.raw, "X-Tidal-Mail-Origin"), r.found) << r.raw;
}

}  // namespace
}  // namespace tidepost::mail::wire::parse

// The attachment readers read in this process: routing, clean-up, plain
// text, docx and ZIP entries, the four workbook formats, PDF, attached mail,
// and the bounds a hostile file meets.
#include "attachments/read/docx.hpp"
#include "attachments/read/local.hpp"
#include "attachments/read/pdf.hpp"
#include "attachments/read/route.hpp"
#include "attachments/read/sheet.hpp"
#include "attachments/read/text.hpp"
#include "support/attachment_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace tidepost::attachments::read {
namespace {

using namespace std::string_literals;

using testsupport::ZipEntry;

// Flattens an outcome's three cases into one string, so a single comparison checks the case and
// the text together and prints both when it fails. A failure and a success without any text get
// bracketed words, which keeps them apart from a success whose text is empty.
std::string text_of(const Outcome& o) {
    if (!o) return "<failure:" + o.error().message + ">";
    if (!*o) return "<nothing>";
    return **o;
}

// A success is turned into a failure with a telling message, so an expected failure that didn't
// happen shows up as a mismatch instead of reading the error of a success.
Failure failure_of(const Outcome& o) { return o ? Failure{Failure::Kind::Failed, "<no failure>"} : o.error(); }

// Rows where name and type disagree fix the order of the rules: x.docx sent as application/pdf is
// a PDF, and x.xls with the Word type is a docx. Case doesn't matter, and parameters after a
// semicolon in the type are ignored. A bare "pdf" without a dot is routed as a PDF here, although
// is_pdf() turns that name down.
TEST(AttachmentRoute, FirstMatchingRuleDecides) {
    struct Row {
        const char* name;
        const char* type;
        Route want;
    } rows[] = {
        {"report.PDF", "application/octet-stream", Route::Pdf},
        {"data.bin", "Application/PDF; name=x.pdf", Route::Pdf},
        {"x.docx", "application/pdf", Route::Pdf},
        {"x.xls", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", Route::Docx},
        {"pdf", "", Route::Pdf},
        {"notes.", "text/plain", Route::Text},
        {"a.xlsm", "", Route::Sheet},
        {"a.bin", "application/vnd.ms-excel", Route::Sheet},
        {"a.xlsb", "", Route::None},
        {"a.ods", "", Route::None},
        {"a.bin", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", Route::Sheet},
        {"mail.EML", "", Route::Mail},
        {"x", "message/rfc822", Route::Mail},
        {"page.html", "", Route::Text},
        {"data.json", "", Route::Text},
        {"a.doc", "application/msword", Route::None},
        {"a.pptx", "", Route::None},
        {"scan.png", "image/png", Route::None},
    };
    for (const auto& r : rows) EXPECT_EQ(route(r.name, r.type), r.want) << r.name << " / " << r.type;
}

TEST(AttachmentClean, PdfTextLosesMarkersAndExtraLines) {
    // In the first text the marker line goes, CR LF becomes LF, the run of line ends around the
    // marker shrinks to two and the form feed becomes one LF. A text file is only trimmed at both
    // ends: its CR LFs and its run of three stay.
    EXPECT_EQ(clean("a.pdf", "", "a\r\n\r\n\r\n-- 1 of 2 --\r\nb\fc"), "a\n\nb\nc");
    EXPECT_EQ(clean("a.txt", "", "  a\r\n\r\n\r\nb \n"), "a\r\n\r\n\r\nb");
    EXPECT_EQ(clean("a.pdf", "", "x\n\n \n\ny"), "x\n\n \n\ny");  // a space ends a run
    // a marker cut off by a form feed, and CRs before a CR LF, go at once:
    // a cleaned text cleans to itself
    for (std::string_view pdf_text : {"x\f-- 1 of 2 --\fy", "a\r\n\r\r\n\r\n\r\n- 1-o f -\r\nb\fc"}) {
        auto once = clean("a.pdf", "", pdf_text);
        EXPECT_EQ(clean("a.pdf", "", once), once) << pdf_text;
    }
    // Both form feeds become line ends, then the marker leaves together with one of them, so x and
    // y end up on neighbouring lines.
    EXPECT_EQ(clean("a.pdf", "", "x\f-- 1 of 2 --\fy"), "x\ny");
    // Blanks around the marker and next to its dashes are optional, but both numbers are needed
    // and no other word may appear.
    for (const char* marker : {"-- 3 of 12 --", "--3 of 12--", "  -- 1 of 1 --  "}) EXPECT_TRUE(is_page_marker(marker)) << marker;
    for (const char* other : {"-- page 3 --", "-- 3 of 12 pages --", "--", "-- of 3 --", "-- 3 of x --"})
        EXPECT_FALSE(is_page_marker(other)) << other;
    // The name needs a dot before pdf, though nothing has to stand before the dot. The type must
    // match in full once its parameters and outer blanks are off, so application/pdfx is no PDF.
    EXPECT_TRUE(is_pdf("A.PDF", ""));
    EXPECT_TRUE(is_pdf(".pdf", ""));
    EXPECT_FALSE(is_pdf("pdf", ""));
    EXPECT_FALSE(is_pdf("a.pdfx", "application/pdfx"));
    EXPECT_TRUE(is_pdf("x", " application/pdf ; q=1"));
}

// A byte order mark decides first. Without one, the bytes are read as UTF-8 or as GBK, whichever
// needs fewer replacements: D6 D0 CE C4 has no valid UTF-8 sequence but is two whole GBK
// characters. In the café row UTF-8 replaces one byte, and GBK can't read FF either, so UTF-8 is
// kept. Literals with a zero byte need the s suffix, or they would end at that byte.
TEST(AttachmentText, DecodesByMarkOrByFewerReplacements) {
    struct Row {
        std::string bytes;
        std::string want;
    } rows[] = {
        {"\xEF\xBB\xBFhello", "hello"},
        {"\xFF\xFEh\0i\0"s, "hi"},
        {"\xFE\xFF\0h\0i"s, "hi"},
        {"\xFF\xFE\x00\xD8"s, "\xEF\xBF\xBD"},  // a lone surrogate
        {"\xD6\xD0\xCE\xC4", "中文"},                   // GBK
        {"caf\xC3\xA9 \xFF ok", "café \xEF\xBF\xBD ok"},  // one stray byte stays UTF-8
        {"\x80\xD6\xD0", "€中"},                          // 0x80 alone is the euro sign in GBK
        {"\x81\x80", "亐"},                              // as a second byte it is part of a character
        {"h\0i\0"s, "h\0i\0"s},                           // UTF-16 without a mark is read as bytes
    };
    for (const auto& r : rows) EXPECT_EQ(decode_text(r.bytes), r.want) << r.bytes;
    // a truncated sequence is one replacement, as WHATWG counts it
    EXPECT_EQ(decode_utf8("\xE4\xB8").replaced, 1u);
    EXPECT_EQ(decode_gbk("\x80").text, "€");
}

// The peak resident size of this process since the last reset (the
// kernel's high-water mark), in bytes; nothing where it cannot be reset.
std::optional<std::size_t> reset_peak() {
    // If the file can't be opened, the stream has already failed and the result is nothing. The
    // flush has to come before the check, since a refused write would otherwise still sit in the
    // buffer unnoticed.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) return std::nullopt;
    // Only says that the reset worked; the size itself comes from peak_resident().
    return 0;
}
std::size_t peak_resident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A plain-text file is decoded in bounded memory: a 60 MiB file that is no
// UTF-8 costs a few MiB beyond its own bytes, and its text stops at the
// cap; GBK goes through its converter in chunks that join characters cut
// between them.
TEST(AttachmentText, ALargeFileDecodesWithinTheCapInBoundedMemory) {
    std::string gbk;
    // Reserved up front so that growing the string doesn't copy it and raise the peak by itself.
    gbk.reserve(60 * kMiB);
    while (gbk.size() < 60 * kMiB) gbk += "\xD6\xD0\xCE\xC4 \xFF";  // 中文, a blank and a byte no decoder takes
    // What the six input bytes turn into: 3, 3, 1 and 3 bytes of UTF-8. Ten bytes for every six
    // make the full text 100 MiB for 60 MiB of input.
    const std::string_view chars[] = {"中", "文", " ", "\xEF\xBF\xBD"};
    std::string want;
    // Stops before the piece that would pass the cap, as the decoder must, so the text can end a
    // little below the cap but not inside a character.
    for (std::size_t i = 0; want.size() + chars[i % 4].size() <= kMaxOutput; ++i) want += chars[i % 4];
    // Both strings are built before the reset, so their memory is part of the starting value and
    // not of the growth.
    if (!reset_peak()) GTEST_SKIP() << "the peak resident size cannot be reset here";
    const auto before = peak_resident();
    const auto text = decode_text(gbk);
    const auto grown = peak_resident() - before;
    RecordProperty("peak_growth_kib", static_cast<int>(grown / 1024));
    // The uncut text of 100 MiB would not fit under this limit, so a decoder that produced all of
    // it and shortened it afterwards would fail here.
    EXPECT_LT(grown, 64 * kMiB) << "grew by " << grown / kMiB << " MiB";
    EXPECT_LE(text.size(), kMaxOutput);
    EXPECT_EQ(text.size(), want.size());
    // Compared through EXPECT_TRUE so that a mismatch prints 40 bytes and not two texts of
    // megabytes.
    EXPECT_TRUE(text == want) << text.substr(0, 40);

    // characters above U+FFFF (two UTF-16 units) across the chunk borders
    std::string far = "a";
    // The single a in front puts the four-byte sequences at offsets 1, 5, 9 and so on, so a chunk
    // whose size is a multiple of four ends inside one of them. The input is 160,001 bytes long.
    for (int i = 0; i < 40'000; ++i) far += "\x90\x30\x81\x30";  // U+10000
    auto decoded = decode_gbk(far);
    EXPECT_EQ(decoded.replaced, 0u);
    std::string want_far = "a";
    for (int i = 0; i < 40'000; ++i) want_far += "\xF0\x90\x80\x80";
    EXPECT_TRUE(decoded.text == want_far);
    // a limit cuts before the character that would pass it, and still counts
    auto limited = decode_utf8("ab\xFF\xE4\xB8\xAD\xFF", 5);
    // The limit of 5 is used up by ab (2) and the first replacement (3). The next character needs
    // 3 more and is left out, but the FF after it still counts, so two replacements are reported
    // for a text that shows one.
    EXPECT_EQ(limited.text, "ab\xEF\xBF\xBD");
    EXPECT_TRUE(limited.cut);
    EXPECT_EQ(limited.replaced, 2u);
}

TEST(AttachmentDocx, RunsParagraphsTabsAndBreaks) {
    const std::string xml =
        "<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>"
        "<w:p><w:r><w:t>A</w:t><w:tab/><w:t>B</w:t></w:r></w:p>"
        "<w:p><w:r><w:instrText>PAGE</w:instrText><w:t xml:space=\"preserve\">C&amp;D</w:t><w:br/></w:r></w:p>"
        "</w:body></w:document>";
    // A paragraph's end adds two line ends and a break adds one, so the second paragraph ends in
    // three. The field instruction PAGE isn't part of the text.
    EXPECT_EQ(text_of(docx_text(testsupport::docx_file(xml))), "A\tB\n\nC&D\n\n\n");
    // references: known ones resolve, others and bad ones add nothing; CDATA and comments add nothing
    const std::string refs = "<d><t>a&#20013;&#x4E2D;&nope;&#xD800;&#99999999;<![CDATA[x]]><!--c-->b\r\nc</t><p/></d>";
    // These elements have no w: prefix and are still recognised, so the prefix doesn't matter to
    // the reader. The CR LF becomes LF, and the empty paragraph still adds its two line ends.
    EXPECT_EQ(text_of(document_xml_text(refs)), "a中中b\nc\n\n");
}

TEST(AttachmentDocx, ZipAndXmlFailuresCarryTheReadersText) {
    auto docx = [](ZipEntry e) { return docx_text(testsupport::zip_file({std::move(e)})); };
    const std::string xml = testsupport::document_xml({"hello"});
    // Stored and Zstandard entries must give the same text as the deflated ones used elsewhere.
    EXPECT_EQ(text_of(docx({"word/document.xml", xml, ZipEntry::Method::Zstd})), "hello\n\n");
    EXPECT_EQ(text_of(docx({"word/document.xml", xml, ZipEntry::Method::Stored})), "hello\n\n");
    struct Row {
        std::string bytes;
        std::string want;
    } rows[] = {
        {testsupport::zip_file({{"other.xml", xml}}), "No such file"},
        {"not a zip at all", "Not a zip archive"},
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(1024, '\0'), "Not a zip archive"},
        {testsupport::zip_file({{"word/document.xml", xml, ZipEntry::Method::Deflated, std::nullopt, true}}),
         "No password provided"},
        {testsupport::zip_file({{"word/document.xml", xml, ZipEntry::Method::Deflated, std::nullopt, false, true}}),
         "No password provided"},
        {testsupport::zip_file({{"word/document.xml", xml, ZipEntry::Method::Deflated, 1234u}}), "CRC error"},
        {testsupport::zip_file({{"word/document.xml", xml, ZipEntry::Method::Zstd, 1234u}}), "CRC error"},
        {testsupport::docx_file("<a><b></a>"), "XML error at byte 6: expected </b>, found </a>"},
        {testsupport::docx_file("<a>\xFF</a>"), "word/document.xml is not valid UTF-8"},
    };
    // The position in the XML message counts from zero: in <a><b></a> the two opening tags take
    // bytes 0 to 5, so the wrong end tag starts at byte 6. The stated checksum of 1234 has to be
    // caught for deflated and for Zstandard entries.
    for (const auto& r : rows) EXPECT_EQ(failure_of(docx_text(r.bytes)).message, r.want) << r.want;
    // a PDF password changes nothing for a docx
    auto locked = testsupport::zip_file({{"word/document.xml", xml, ZipEntry::Method::Deflated, std::nullopt, true}});
    EXPECT_EQ(failure_of(read_here("a.docx", "", locked, std::string("pw"))).message, "No password provided");
}

TEST(AttachmentSheet, OneWorkbookInEveryFormat) {
    // Cells are joined by tabs and rows by line ends, and a sheet is padded to the width of its
    // used area, hence the tabs after line2. A line break inside a cell is kept as it is, and a
    // hidden sheet is read like the others.
    const std::string common =
        "[工作表] 汇总\n2\t2.5\nTRUE\t#DIV/0!\n"
        "[工作表] 杂项\nx\t\tz\nline1\nline2\t\t\n"
        "[工作表] 日期\n2023-03-15\t2023-03-15 14:30:00\t2023-03-15\n"
        "[工作表] 隐藏\nsecret";
    for (const char* name : {"book.xlsx", "book.xlsb", "book.xls"})
        EXPECT_EQ(text_of(sheet_text(testsupport::workbook(name))), common) << name;
    // the package writes no error cells to ods and its dates as numbers
    // with a style; ods keeps its area from A1
    EXPECT_EQ(text_of(sheet_text(testsupport::workbook("book.ods"))),
              "[工作表] 汇总\n\t\t\n\t2\t2.5\n\tTRUE\t\n"
              "[工作表] 杂项\nx\t\tz\nline1\nline2\t\t\n"
              "[工作表] 日期\n45000\t45000.604166666664\t45000\n"
              "[工作表] 隐藏\nsecret");
    // (the package writes no 1904 flag into xlsb)
    for (const char* name : {"book1904.xlsx", "book1904.xls"})
        EXPECT_EQ(text_of(sheet_text(testsupport::workbook(name))), "[工作表] D\n2027-03-16") << name;
    // told by content: an xlsx named .xls reads; garbage does not
    EXPECT_EQ(text_of(read_here("old.xls", "", testsupport::workbook("book.xlsx"), std::nullopt)), common);
    EXPECT_EQ(failure_of(sheet_text("garbage, not a workbook")).message, "Cannot detect file format");
    // Being a ZIP isn't enough: without the parts of a known workbook format the answer is the
    // same as for garbage.
    EXPECT_EQ(failure_of(sheet_text(testsupport::zip_file({{"a.txt", "x"}}))).message, "Cannot detect file format");
}

TEST(AttachmentSheet, CellTexts) {
    // The date system is kept in each cell, so format_cell() needs no workbook to turn a number
    // into a date.
    auto num = [](double v, Cell::Kind k = Cell::Kind::Float, bool b1904 = false) {
        Cell c;
        c.kind = k;
        c.number = v;
        c.date1904 = b1904;
        return c;
    };
    // Numbers are written out without an exponent, however large or small. A date's fraction is
    // the time of day, 0.75 being 18:00, and a whole number prints no time. Day 59 is 28 February
    // and day 61 is 1 March 1900; day 60 and negative values have no date and fall back to the
    // plain number. In the 1904 system, day 0 is the first day.
    struct Row {
        Cell cell;
        const char* want;
    } rows[] = {
        {num(3), "3"},
        {num(0.25), "0.25"},
        {num(-2.5), "-2.5"},
        {num(1e21), "1000000000000000000000"},
        {num(1.5e-7), "0.00000015"},
        {num(45000, Cell::Kind::Date), "2023-03-15"},
        {num(45000.75, Cell::Kind::Date), "2023-03-15 18:00:00"},
        {num(59, Cell::Kind::Date), "1900-02-28"},
        {num(60, Cell::Kind::Date), "60"},  // the 29 February 1900 that never was
        {num(61, Cell::Kind::Date), "1900-03-01"},
        {num(0, Cell::Kind::Date, true), "1904-01-01"},
        {num(-1, Cell::Kind::Date), "-1"},
    };
    for (const auto& r : rows) EXPECT_EQ(format_cell(r.cell), r.want) << r.want;
    // A whole-number cell is printed from its own integer field, not from number.
    Cell i;
    i.kind = Cell::Kind::Int;
    i.integer = -42;
    EXPECT_EQ(format_cell(i), "-42");
    // Built-in ids are known without a format code. In a custom code, letters count only where
    // they act as date fields: the d in quotes is literal text and the one in [Red] belongs to a
    // colour, but [h] is a count of hours and makes the format a time.
    for (auto [id, code, want] : {std::tuple{14u, "", true}, {58u, "", true}, {27u, "", true}, {0u, "", false},
                                  {164u, "0.00", false}, {164u, "yyyy\"年\"", true}, {164u, "\"d\"0", false},
                                  {164u, "[h]:mm", true}, {164u, "[Red]0", false}})
        EXPECT_EQ(is_date_format(id, code), want) << id << " " << code;
}

TEST(AttachmentPdf, PasswordsAndPages) {
    const std::string plain = testsupport::pdf_file({{"Hello page one", "Second page"}});
    auto text = text_of(pdf_text(plain, std::nullopt));
    EXPECT_NE(text.find("Hello page one"), std::string::npos) << text;
    // Pages must come out in their order in the document.
    EXPECT_LT(text.find("Hello page one"), text.find("Second page"));
    EXPECT_EQ(pdf_page_count(plain), 2u);
    EXPECT_EQ(pdf_page_count("not a pdf"), std::nullopt);

    const auto locked = testsupport::encrypted_pdf(plain, "user1", "owner1");
    // A missing and a wrong password give this same failure with an empty message, so a caller
    // can't tell the two apart by it.
    const auto required = Failure{Failure::Kind::PasswordRequired, ""};
    EXPECT_EQ(failure_of(pdf_text(locked, std::nullopt)), required);
    EXPECT_EQ(failure_of(pdf_text(locked, std::string("wrong"))), required);
    // Either password opens the file, the user's or the owner's.
    EXPECT_NE(text_of(pdf_text(locked, std::string("user1"))).find("Second page"), std::string::npos);
    EXPECT_NE(text_of(pdf_text(locked, std::string("owner1"))).find("Second page"), std::string::npos);
    // pdf_page_count() takes no password, so a locked file gives no count, just like bytes that
    // aren't a PDF.
    EXPECT_EQ(pdf_page_count(locked), std::nullopt);
    // an empty user password opens without one; AES-256 with a Chinese password
    EXPECT_NE(text_of(pdf_text(testsupport::encrypted_pdf(plain, "", "owner1"), std::nullopt)).find("Hello"),
              std::string::npos);
    const auto chinese = testsupport::encrypted_pdf(plain, "密码", "主人");
    EXPECT_NE(text_of(pdf_text(chinese, std::string("密码"))).find("Hello"), std::string::npos);

    // The index counts from zero in the list passed in, so user1 is 1. The outcome already holds
    // the text read with that password, and the caller doesn't have to open the file again.
    auto trial = pdf_try_passwords(locked, {"a", "user1", "b"});
    EXPECT_EQ(trial.index, 1u);
    EXPECT_NE(text_of(trial.outcome).find("Hello"), std::string::npos);
    // When no password fits, there is no index and the outcome is the same failure as for a single
    // wrong one.
    auto none = pdf_try_passwords(locked, {"a", "b"});
    EXPECT_EQ(none.index, std::nullopt);
    EXPECT_EQ(failure_of(none.outcome), required);
}

TEST(AttachmentPdf, DamagedAndImageOnly) {
    // a scan: success with a blank text
    auto scan = pdf_text(testsupport::pdf_file({.image_only = true}), std::nullopt);
    // Both levels are checked: the read succeeded, and it produced a text. That text may hold only
    // blanks, which clean() reduces to nothing.
    ASSERT_TRUE(scan && *scan);
    EXPECT_EQ(clean("s.pdf", "", **scan), "");
    // a page tree that names itself: read or failed, never a hang or crash
    auto loop = pdf_text(testsupport::pdf_file({.pages = {"Looped"}, .looping_tree = true}), std::nullopt);
    // Reading the text anyway is accepted too; only the start of the message is fixed in case it
    // fails.
    if (!loop) {
        EXPECT_TRUE(loop.error().message.starts_with("PDF 解析失败：")) << loop.error().message;
    }
    auto whole = testsupport::pdf_file({{"Cut short"}});
    // Half of the bytes are gone, including the end of the file, where a PDF keeps the pointer to
    // its cross-reference table. As above, either result is accepted.
    auto cut = pdf_text(whole.substr(0, whole.size() / 2), std::nullopt);
    if (!cut) {
        EXPECT_TRUE(cut.error().message.starts_with("PDF 解析失败：")) << cut.error().message;
    }
    EXPECT_TRUE(failure_of(pdf_text("%PDF-1.4 nothing else", std::nullopt)).message.starts_with("PDF 解析失败："));
    // This one library message is turned into a request for a password instead of a parse failure.
    EXPECT_EQ(pdf_failure("Incorrect password").kind, Failure::Kind::PasswordRequired);
}

// The headers must bring the CR LF of their last line; the one added here makes the blank line
// before the body.
std::string eml(const std::string& headers, const std::string& body) { return headers + "\r\n" + body; }

// Unlike eml(), this takes headers without a final CR LF. The boundary is fixed, so the enclosing
// mail has to declare boundary=B and close with --B-- itself.
std::string part(const std::string& headers, const std::string& body) {
    return "--B\r\n" + headers + "\r\n\r\n" + body + "\r\n";
}

TEST(AttachmentMail, HeaderLinesBodyAndInnerAttachments) {
    std::string parts = part("Content-Type: text/plain; charset=utf-8", "  正文内容  ");
    // Seven files, two more than will be read, so the listing and the reading of attachments can
    // be told apart.
    for (int i = 1; i <= 7; ++i)
        parts += part(fmt::format("Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"n{}.txt\"", i),
                      fmt::format("inner {}", i));
    // An inline image with a Content-ID belongs to the body, so it appears neither among the names
    // nor among the texts.
    parts += part("Content-Type: image/png\r\nContent-Disposition: inline\r\nContent-ID: <img1>", "PNG");
    // A part without a file name is still listed, under the placeholder 未命名附件.
    parts += part("Content-Type: application/octet-stream", "nameless");
    const std::string mail = eml(
        "From: =?UTF-8?B?5byg5LiJ?= <zhang@example.com>\r\nSubject: 报价\r\n"
        "Date: Tue, 15 Dec 2026 09:30:00 +0800\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=B\r\n",
        parts + "--B--\r\n");
    auto text = text_of(forwarded_text(mail, 0));
    std::string want =
        "[转发的邮件]\n主题：报价\n发件人：张三 <zhang@example.com>\n时间：2026-12-15T09:30:00+08:00\n"
        "附件：n1.txt、n2.txt、n3.txt、n4.txt、n5.txt、n6.txt、n7.txt、未命名附件\n正文：\n正文内容";
    // Only the first five attachments are read; n6, n7 and the nameless one appear by name alone.
    for (int i = 1; i <= 5; ++i) want += fmt::format("\n\n【转发邮件里的附件：n{}.txt】\ninner {}", i, i);
    EXPECT_EQ(text, want);
    // at depth 1 the names stay, the attachments are not read
    EXPECT_EQ(text_of(forwarded_text(mail, 1)), want.substr(0, want.find("\n\n【")));
}

TEST(AttachmentMail, BareHeadersHtmlBodyAndNesting) {
    const std::string html = eml("Content-Type: text/html; charset=utf-8\r\n", "<p>A &amp; <b>B</b></p><script>x()</script>");
    // Subject and sender keep their lines even when empty, while the lines for date and
    // attachments are left out when there is nothing to show. The script's content goes together
    // with its tags.
    EXPECT_EQ(text_of(forwarded_text(html, 0)), "[转发的邮件]\n主题：\n发件人：\n正文：\nA &amp; B");
    // The mail inside the mail has an attachment of its own, which puts deep.txt two levels below
    // the file being read.
    const std::string inner = eml("Subject: inner\r\nContent-Type: multipart/mixed; boundary=B\r\n",
                                  part("Content-Type: text/plain", "inner body") +
                                      part("Content-Type: text/plain\r\nContent-Disposition: attachment; filename=deep.txt",
                                           "deep text") +
                                      "--B--\r\n");
    const std::string outer = eml("Subject: outer\r\nContent-Type: multipart/mixed; boundary=B\r\n",
                                  part("Content-Type: text/plain", "outer body") +
                                      part("Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=in.eml",
                                           inner) +
                                      "--B--\r\n");
    auto text = text_of(read_here("fwd.eml", "", outer, std::nullopt));
    // The attached mail is read by the same reader one level down, so its own heading and subject
    // follow directly after the attachment's title.
    EXPECT_NE(text.find("【转发邮件里的附件：in.eml】\n[转发的邮件]\n主题：inner"), std::string::npos) << text;
    EXPECT_NE(text.find("附件：deep.txt"), std::string::npos);
    // At that level attachments are named but not opened, which bounds the work however deeply
    // mails are nested.
    EXPECT_EQ(text.find("deep text"), std::string::npos);
}

// Hostile files each fail alone, with their bound's text, without reading
// what they would unpack to.
TEST(AttachmentBounds, HostileFilesFailWithTheirBound) {
    // 100,000 open elements that are never closed. The depth limit has to stop the parser before
    // it reaches the end of the input, where the missing end tags would give another error.
    std::string deep = "<a>";
    for (int i = 0; i < 100000; ++i) deep += "<b>";
    // The smallest chain the sheet reader can follow: the workbook names rId1, and the
    // relationships lead from there to sheet1.xml. With a broken link the test would fail before
    // it got to the hostile sheet.
    auto sheet_of = [](std::string sheet_xml) {
        return testsupport::zip_file({
            {"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\" xmlns:r=\"r\"/></sheets></workbook>"},
            {"xl/_rels/workbook.xml.rels",
             "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
            {"xl/worksheets/sheet1.xml", std::move(sheet_xml)},
        });
    };
    // The archives are small on disk and unpack to 1 GiB of zeros or 100 MiB of blanks. deep.xls
    // holds a content.xml, so it goes to the sheet reader by name and is then told by its content.
    // The text file is 1 MiB over the input limit, which is how its message comes to say 65MB.
    struct Row {
        const char* name;
        std::string bytes;
        std::string_view want;
    } rows[] = {
        {"zeros.docx", testsupport::zip_file({testsupport::zero_entry("word/document.xml", std::uint64_t{1} << 30)}),
         kUnpackedTooLarge},
        {"zstd.docx", testsupport::zip_file({{"word/document.xml", std::string(100 * kMiB, ' '), ZipEntry::Method::Zstd}}),
         kUnpackedTooLarge},
        {"deep.docx", testsupport::docx_file(deep), kTooDeep},
        {"deep.xlsx", sheet_of("<worksheet><sheetData>" + deep + "</sheetData></worksheet>"), kTooDeep},
        {"deep.xls", testsupport::zip_file({{"content.xml", deep}}), kTooDeep},
        {"big.txt", std::string(kMaxInput + kMiB, 'x'), "附件太大（65MB），本机只读 64MB 以内的附件"},
    };
    for (const auto& r : rows) EXPECT_EQ(failure_of(read_here(r.name, "", r.bytes, std::nullopt)).message, r.want) << r.name;
    // a format no rule takes is not read at any size
    EXPECT_EQ(text_of(read_here("a.bin", "", std::string(kMaxInput + 1, 'x'), std::nullopt)), "<nothing>");
    // a sparse sheet and a text stop at the output cap
    auto sparse = read_here("s.xlsx", "", sheet_of("<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>7</v></c></row>"
                                                   "<row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row></sheetData></worksheet>"),
                            std::nullopt);
    ASSERT_TRUE(sparse && *sparse);
    // The used area runs from A1 to XFD1048576, 16,384 columns by 1,048,576 rows or about 17
    // billion cells. Written out in full, the tabs alone would take gigabytes, so the text has to
    // stop within the first rows.
    EXPECT_TRUE((*sparse)->starts_with("[工作表] S\n7\t\t"));
    EXPECT_LE((*sparse)->size(), kMaxOutput);
    // With characters of one byte the cut falls exactly on the cap.
    EXPECT_EQ(text_of(read_here("t.txt", "", std::string(8 * kMiB, 'y'), std::nullopt)).size(), kMaxOutput);
}

}  // namespace
}  // namespace tidepost::attachments::read

// Reader processes: files read by the real program in its reader mode, the
// hostile table (each fails in time, the next file still reads), and test
// programs in the reader's place that crash, hang, run out of memory or
// flood the pipe.
#include "attachments/read/extract.hpp"
#include "attachments/read/reader.hpp"
#include "support/attachment_files.hpp"
#include "support/process.hpp"
#include "support/restore.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace tidepost::attachments::read {
namespace {

using testsupport::ZipEntry;

class ReaderProcess : public ::testing::Test {
protected:
    void use(std::vector<std::string> args, std::chrono::milliseconds wall = std::chrono::milliseconds(40'000)) {
        ReaderProgram p;
        p.path = args.empty() ? testsupport::program_path() : std::filesystem::path(args.front());
        if (!args.empty()) p.args.assign(args.begin() + 1, args.end());
        p.wall = wall;
        set_reader_program(p);
    }
    void SetUp() override { use({}); }
    testsupport::Restore kept{[] { set_reader_program({}); }};
};

std::string text_of(const Extracted& e) {
    if (!e) return "<error:" + e.error() + ">";
    if (!*e) return "<failure:" + e->error().message + ">";
    if (!**e) return "<nothing>";
    return ***e;
}

const std::string kDocx = testsupport::docx_file(testsupport::document_xml({"still reads"}));

TEST_F(ReaderProcess, EveryPathButPlainTextReadsThere) {
    EXPECT_EQ(text_of(extract("a.docx", "", kDocx)), "still reads\n\n");
    EXPECT_EQ(text_of(extract("a.txt", "", "plain")), "plain");
    EXPECT_EQ(text_of(extract("a.bin", "", "x")), "<nothing>");
    const std::string pdf = testsupport::pdf_file({{"one", "two", "three"}});
    EXPECT_EQ(pdf_pages(pdf).value(), 3u);
    EXPECT_EQ(pdf_pages("junk").value(), std::nullopt);
    const auto locked = testsupport::encrypted_pdf(pdf, "right", "owner");
    auto locked_text = extract("a.pdf", "", locked);
    ASSERT_TRUE(locked_text);
    EXPECT_EQ(locked_text->error().kind, Failure::Kind::PasswordRequired);
    auto trial = try_pdf_passwords(locked, {"wrong", "right"});
    ASSERT_TRUE(trial);
    EXPECT_EQ(trial->index, 1u);
    EXPECT_NE(text_of(Extracted(trial->outcome)).find("three"), std::string::npos);
}

TEST_F(ReaderProcess, HostileFilesFailAloneAndInTime) {
    std::string deep = "<a>";
    for (int i = 0; i < 100000; ++i) deep += "<b>";
    std::string sparse_sheet = testsupport::zip_file({
        {"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\" xmlns:r=\"r\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml",
         "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c></row>"
         "<row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row></sheetData></worksheet>"},
    });
    std::string ods_repeats = testsupport::zip_file({
        {"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
        {"content.xml",
         "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\"><office:body><office:spreadsheet>"
         "<table:table table:name=\"T\"><table:table-row table:number-rows-repeated=\"1048576\">"
         "<table:table-cell table:number-columns-repeated=\"16384\" office:value-type=\"float\" office:value=\"1\"/>"
         "</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>"},
    });
    struct Row {
        const char* name;
        std::string bytes;
        std::string want;  // the failure text, or the start of the text
    } rows[] = {
        {"zeros.docx", testsupport::zip_file({testsupport::zero_entry("word/document.xml", std::uint64_t{1} << 30)}),
         std::string(kUnpackedTooLarge)},
        {"zstd.docx", testsupport::zip_file({{"word/document.xml", std::string(100 * kMiB, ' '), ZipEntry::Method::Zstd}}),
         std::string(kUnpackedTooLarge)},
        {"deep.docx", testsupport::docx_file(deep), std::string(kTooDeep)},
        {"sparse.xlsx", sparse_sheet, "[工作表] S\na"},
        {"repeats.xls", ods_repeats, "[工作表] T\n1\t1\t1"},
        {"bomb.pdf", testsupport::pdf_file({.inflating_stream = std::uint64_t{1} << 30}), ""},
        {"big.docx", std::string(65 * kMiB, 'x'), "附件太大（65MB），本机只读 64MB 以内的附件"},
    };
    for (const auto& r : rows) {
        auto got = text_of(extract(r.name, "", r.bytes));
        if (r.want.starts_with("[")) {
            EXPECT_TRUE(got.starts_with(r.want)) << r.name << ": " << got.substr(0, 80);
            EXPECT_LE(got.size(), kMaxOutput) << r.name;
        } else if (!r.want.empty()) {
            EXPECT_EQ(got, "<failure:" + r.want + ">") << r.name;
        } else {
            EXPECT_FALSE(got.starts_with("<error:")) << r.name << ": " << got;
        }
        EXPECT_EQ(text_of(extract("next.docx", "", kDocx)), "still reads\n\n") << "after " << r.name;
    }
}

TEST_F(ReaderProcess, AMailOfFiveBombsFailsNothingButItsSections) {
    // Each bomb is inflated up to the unpacking limit before it fails: on a
    // loaded machine the five take longer than the usual wall.
    use({}, std::chrono::milliseconds(180'000));
    std::string parts;
    auto bomb = testsupport::zip_file({testsupport::zero_entry("word/document.xml", std::uint64_t{1} << 30)});
    std::string b64;
    {
        static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < bomb.size(); i += 3) {
            std::uint32_t v = static_cast<unsigned char>(bomb[i]) << 16;
            if (i + 1 < bomb.size()) v |= static_cast<unsigned char>(bomb[i + 1]) << 8;
            if (i + 2 < bomb.size()) v |= static_cast<unsigned char>(bomb[i + 2]);
            b64 += abc[(v >> 18) & 63];
            b64 += abc[(v >> 12) & 63];
            b64 += i + 1 < bomb.size() ? abc[(v >> 6) & 63] : '=';
            b64 += i + 2 < bomb.size() ? abc[v & 63] : '=';
            if ((i / 3) % 19 == 18) b64 += "\r\n";
        }
    }
    for (int i = 0; i < 5; ++i)
        parts += "--B\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                 "Content-Disposition: attachment; filename=b" + std::to_string(i) + ".docx\r\n\r\n" + b64 + "\r\n";
    std::string mail = "Subject: bombs\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nhi\r\n" +
                       parts + "--B--\r\n";
    auto text = text_of(extract("bombs.eml", "", mail));
    EXPECT_TRUE(text.starts_with("[转发的邮件]\n主题：bombs")) << text.substr(0, 200);
    EXPECT_EQ(text.find("【转发邮件里的附件"), std::string::npos);
}

// The readers' own limits, on the real readers (the documents reader for
// a PDF, the mail reader for a mail carrying it): a file that keeps it busy
// ends "timed out" at its CPU limit, well before the program's wall kill;
// a file that makes it allocate past its memory limit ends "out of
// memory", and reads whole under the usual limits.
TEST_F(ReaderProcess, ItsOwnLimitsEndAReadBeforeTheWallDoes) {
    using namespace std::chrono_literals;
    std::string busy_ops;
    for (int i = 0; i < 250'000; ++i) busy_ops += "q Q ";
    const auto busy = testsupport::pdf_file({.busy_times = 2000, .busy_content = busy_ops});
    const auto large = testsupport::pdf_file({.pages = {"large"}, .filler = 40 * kMiB});
    const auto mail_of = [](const std::string& pdf) {
        return testsupport::mail_with_attachments({{"inner.pdf", "application/pdf", pdf}});
    };
    struct Row {
        const char* name;
        std::string busy, large;
        std::size_t memory_mib;
    } rows[] = {
        {"pdf", busy, large, 64},
        // the mail carries the PDF in base64, which the reader holds as well
        {"eml", mail_of(busy), mail_of(testsupport::pdf_file({.pages = {"large"}, .filler = 24 * kMiB})), 96},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string ext = std::string(".") + r.name;
        // (a wall far beyond what the CPU limit takes, even when a busy
        // machine gives the reader a small share of a core: a read that
        // ends before it was ended by the reader's own limit)
        ReaderProgram p;
        p.path = testsupport::program_path();
        p.wall = 600s;
        p.cpu = 2s;
        set_reader_program(p);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(text_of(extract("busy" + ext, "", r.busy)), "<failure:" + std::string(kTimedOut) + ">");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 300s) << "ended by the wall, not by its CPU limit";

        p.cpu = kReaderCpu;
        p.memory_mib = r.memory_mib;
        set_reader_program(p);
        EXPECT_EQ(text_of(extract("large" + ext, "", r.large)), "<failure:" + std::string(kOutOfMemory) + ">");
        use({}, 600s);
        EXPECT_NE(text_of(extract("large" + ext, "", r.large)).find("large"), std::string::npos);
    }
}

// Each file goes to the reader program its format needs: attached mail and
// compound-file workbooks to the mail reader, the rest to the documents
// reader, whatever the file is called; each reads it whole.
TEST_F(ReaderProcess, EachFileStartsTheReaderItNeeds) {
    testsupport::TempDir dir("tidepost-reader-kinds");
    const auto log = dir.path() / "started";
    // each reader leaves its name behind, then becomes the real reader
    auto wrapper = [&](const std::string& name) {
        const auto script = dir.path() / name;
        std::ofstream(script) << "#!/bin/sh\necho " << name << " >> '" << log.string() << "'\nexec '"
                              << (testsupport::program_path().parent_path() / name).string() << "' \"$@\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return script;
    };
    ReaderProgram p;
    p.path = wrapper("tidepost-reader");
    p.mail_path = wrapper("tidepost-mail-reader");
    set_reader_program(p);
    struct Row {
        const char* name;
        std::string bytes;
        const char* reader;
        const char* text;  // a part of the text
    } rows[] = {
        {"a.pdf", testsupport::pdf_file({{"pdf words"}}), "tidepost-reader", "pdf words"},
        {"a.docx", kDocx, "tidepost-reader", "still reads"},
        {"a.xlsx", testsupport::workbook("book.xlsx"), "tidepost-reader", "[工作表]"},
        {"xlsb.xlsx", testsupport::workbook("book.xlsb"), "tidepost-reader", "[工作表]"},
        {"ods.xlsx", testsupport::workbook("book.ods"), "tidepost-reader", "[工作表]"},
        {"zipped.xls", testsupport::workbook("book.xlsx"), "tidepost-reader", "[工作表]"},
        {"a.xls", testsupport::workbook("book.xls"), "tidepost-mail-reader", "[工作表]"},
        {"old.xlsx", testsupport::workbook("book.xls"), "tidepost-mail-reader", "[工作表]"},
        {"a.eml", testsupport::mail_with_attachments({{"in.docx", "", kDocx}}), "tidepost-mail-reader", "still reads"},
    };
    for (const auto& r : rows) {
        std::filesystem::remove(log);
        EXPECT_NE(text_of(extract(r.name, "", r.bytes)).find(r.text), std::string::npos) << r.name;
        EXPECT_EQ(testsupport::read_file(log), std::string(r.reader) + "\n") << r.name;
    }
    // page counts and passwords are PDF work
    std::filesystem::remove(log);
    EXPECT_EQ(pdf_pages(testsupport::pdf_file({{"one", "two"}})).value(), 2u);
    EXPECT_EQ(testsupport::read_file(log), "tidepost-reader\n");
}

// The documents reader starts without GLib: the mail parser and libgsf
// (and the GLib, gio and gpgme they load) are the mail reader's alone.
TEST_F(ReaderProcess, TheDocumentsReaderLoadsNoGLib) {
    testsupport::TempDir dir("tidepost-reader-libraries");
    // every library the dynamic loader loads for the program, by name
    const auto ldd = [&](const char* program) {
        const auto out = dir.path() / program;
        auto run = testsupport::Process::spawn({"/usr/bin/ldd", (testsupport::program_path().parent_path() / program).string()},
                                               {.stdout_file = out});
        EXPECT_EQ(run.wait_for(std::chrono::seconds(60)), 0) << program;
        return testsupport::read_file(out);
    };
    const auto documents = ldd("tidepost-reader");
    for (const char* lib : {"libpoppler", "libzip", "libxml2", "libzstd"})
        EXPECT_NE(documents.find(lib), std::string::npos) << lib;
    for (const char* lib : {"libglib-2.0", "libgobject-2.0", "libgio-2.0", "libgmime", "libgsf", "libgpgme", "libgumbo"})
        EXPECT_EQ(documents.find(lib), std::string::npos) << lib;
    const auto mail = ldd("tidepost-mail-reader");
    for (const char* lib : {"libpoppler", "libgmime", "libgsf"}) EXPECT_NE(mail.find(lib), std::string::npos) << lib;
}

TEST_F(ReaderProcess, AReaderThatEndsBadlyCostsOneFile) {
    struct Row {
        std::vector<std::string> program;
        std::string_view want;
    } rows[] = {
        {{"/bin/sh", "-c", "kill -SEGV $$"}, kCrashed},
        {{"/bin/sh", "-c", "exec sleep 30"}, kTimedOut},
        {{"/bin/sh", "-c", "exit 86"}, kOutOfMemory},
        {{"/bin/sh", "-c", "kill -XCPU $$"}, kTimedOut},
        {{"/bin/sh", "-c", "exec cat /dev/zero"}, kCrashed},
        {{"/bin/sh", "-c", "cat >/dev/null; printf 'garbage'"}, kCrashed},
    };
    for (const auto& r : rows) {
        use(r.program, std::chrono::milliseconds(1500));
        EXPECT_EQ(text_of(extract("a.docx", "", kDocx)), "<failure:" + std::string(r.want) + ">") << r.program.back();
    }
    use({"/nonexistent/reader"});
    EXPECT_TRUE(text_of(extract("a.docx", "", kDocx)).starts_with("<error:附件读取程序启动不了")) ;
    use({});
    EXPECT_EQ(text_of(extract("a.docx", "", kDocx)), "still reads\n\n");
}

TEST_F(ReaderProcess, AtMostTwoAtOnce) {
    testsupport::TempDir dir("tidepost-readers");
    ReaderProgram p;
    p.path = "/bin/sh";
    // each stand-in reader leaves a mark, then hangs until it is killed
    p.args = {"-c", "touch " + dir.path().string() + "/$$; exec sleep 30"};
    p.wall = std::chrono::milliseconds(6'000);
    p.slot_wait = std::chrono::milliseconds(200);
    set_reader_program(p);
    auto a = std::async(std::launch::async, [] { return extract("a.docx", "", kDocx); });
    auto b = std::async(std::launch::async, [] { return extract("b.docx", "", kDocx); });
    auto marks = [&] {
        return std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
    };
    ASSERT_TRUE(testsupport::wait_until([&] { return marks() == 2; }, std::chrono::seconds(15)));
    auto third = extract("c.docx", "", kDocx);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), "附件读取排队超时，下次再读");
    EXPECT_EQ(marks(), 2);
    EXPECT_EQ(text_of(a.get()), "<failure:" + std::string(kTimedOut) + ">");
    EXPECT_EQ(text_of(b.get()), "<failure:" + std::string(kTimedOut) + ">");
}

}  // namespace
}  // namespace tidepost::attachments::read

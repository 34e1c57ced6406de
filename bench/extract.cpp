// The attachment readers: 30 small files (docx, workbooks, PDFs, attached
// mail, text) read in reader processes and in this process, and the start
// cost of one reader process (a file the reader answers at once).
#include "attachments/read/extract.hpp"
#include "attachments/read/local.hpp"
#include "attachments/read/reader.hpp"
#include "support/attachment_files.hpp"
#include "support/process.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace read = tidepost::attachments::read;
namespace ts = tidepost::testsupport;

struct File {
    std::string name, bytes;
};

const std::vector<File>& files() {
    static const std::vector<File> all = [] {
        std::vector<File> out;
        const std::vector<File> kinds = {
            {"a.docx", ts::docx_file(ts::document_xml({"第一段", "Second paragraph with some words", "第三段"}))},
            {"b.xlsx", ts::workbook("book.xlsx")},
            {"c.xls", ts::workbook("book.xls")},
            {"d.xlsb", ts::workbook("book.xlsb")},
            {"e.ods", ts::workbook("book.ods")},
            {"f.pdf", ts::pdf_file({{"Quotation page one", "Terms on page two"}})},
            {"g.eml", "Subject: s\r\nContent-Type: text/plain\r\n\r\nforwarded body\r\n"},
            {"h.txt", std::string("\xD6\xD0\xCE\xC4 text ", 12) + std::string(2000, 'x')},
            {"i.csv", "a,b,c\n1,2,3\n"},
            {"j.docx", ts::docx_file(ts::document_xml({"short"}), ts::ZipEntry::Method::Zstd)},
        };
        for (int i = 0; i < 3; ++i) out.insert(out.end(), kinds.begin(), kinds.end());
        return out;
    }();
    return all;
}

void use_program() {
    read::ReaderProgram p;
    p.path = ts::program_path();
    read::set_reader_program(p);
}

void BM_ThirtyFilesInReaderProcesses(benchmark::State& state) {
    use_program();
    for (auto _ : state)
        for (const auto& f : files()) benchmark::DoNotOptimize(read::extract(f.name, "", f.bytes));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files().size()));
}
BENCHMARK(BM_ThirtyFilesInReaderProcesses)->Unit(benchmark::kMillisecond);

void BM_ThirtyFilesInProcess(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& f : files()) benchmark::DoNotOptimize(read::read_here(f.name, "", f.bytes, std::nullopt));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files().size()));
}
BENCHMARK(BM_ThirtyFilesInProcess)->Unit(benchmark::kMillisecond);

// A reader process for a PDF that is no PDF: the answer costs nothing, so
// this is the start, the pipe and the reaping.
void BM_ReaderProcessStart(benchmark::State& state) {
    use_program();
    for (auto _ : state) benchmark::DoNotOptimize(read::pdf_pages("not a pdf"));
}
BENCHMARK(BM_ReaderProcessStart)->Unit(benchmark::kMillisecond);

}  // namespace

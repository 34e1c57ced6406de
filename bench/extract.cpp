// The attachment readers: 30 small files (docx, workbooks, PDFs, attached
// mail, text) read in reader processes and in this process, the start cost
// of one reader process (a file the reader answers at once), and a small
// PDF read by the reader programs beside Poppler's pdftotext, in
// alternating rounds. Readers start as the program starts them: the reader
// programs beside the program, directly. The side-by-side rounds start the
// documents reader (what the program starts for a PDF) and the mail reader
// (which links every reader's libraries, as the one reader program did
// before the documents reader was split off); TIDEPOST_BENCH_READERS
// (paths joined by ":") adds other reader builds started with
// "--attachment-reader", so an older build can be measured in the same run.
#include "attachments/read/extract.hpp"
#include "attachments/read/local.hpp"
#include "attachments/read/reader.hpp"
#include "support/attachment_files.hpp"
#include "support/process.hpp"

#include <benchmark/benchmark.h>

#include "side_by_side.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>

namespace {

namespace read = tidepost::attachments::read;
namespace ts = tidepost::testsupport;
using tidepost::bench::median;
using tidepost::bench::min_med_max;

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
            {"h.txt", std::string("\xD6\xD0\xCE\xC4 text ") + std::string(2000, 'x')},
            {"i.csv", "a,b,c\n1,2,3\n"},
            {"j.docx", ts::docx_file(ts::document_xml({"short"}), ts::ZipEntry::Method::Zstd)},
        };
        for (int i = 0; i < 3; ++i) out.insert(out.end(), kinds.begin(), kinds.end());
        return out;
    }();
    return all;
}

std::filesystem::path beside_program(const char* name) { return ts::program_path().parent_path() / name; }

// The readers as the program starts them, or one reader program for every
// file, started with `flag`.
void use_program() {
    read::set_reader_program({.path = beside_program("tidepost-reader"), .mail_path = beside_program("tidepost-mail-reader")});
}
void use_program(const std::filesystem::path& reader, std::string_view flag) {
    read::ReaderProgram p;
    p.path = reader;
    p.args = {std::string(flag), fmt::format("--cpu-seconds={}", p.cpu.count()), fmt::format("--memory-mib={}", p.memory_mib)};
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

// A one-page PDF read by each reader program and by pdftotext, in turn
// within every round; milliseconds per read, and each reader's median over
// pdftotext's.
void BM_SmallPdfBesidePdftotext(benchmark::State& state) {
    const std::string pdf = ts::pdf_file({{"Quotation page one"}});
    const auto file = std::filesystem::temp_directory_path() / "tidepost-bench-small.pdf";
    std::ofstream(file, std::ios::binary) << pdf;
    struct Reader {
        std::string name;
        std::filesystem::path path;
        std::string_view flag = read::kReaderFlag;
    };
    std::vector<Reader> readers{{"reader", beside_program("tidepost-reader")},
                                {"mail_reader", beside_program("tidepost-mail-reader"), read::kMailReaderFlag}};
    if (const char* more = std::getenv("TIDEPOST_BENCH_READERS")) {
        std::string list = more;
        int n = 0;
        for (std::size_t at = 0; at <= list.size();) {
            auto end = std::min(list.find(':', at), list.size());
            if (end > at) readers.push_back({"reader" + std::to_string(++n), list.substr(at, end - at)});
            at = end + 1;
        }
    }
    // wall time, and the processor time of the process (user and system,
    // which a busy machine changes less than the wall time)
    std::vector<std::vector<double>> times(readers.size()), cpu(readers.size());
    std::vector<double> pdftotext, pdftotext_cpu;
    const auto ms_since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    };
    const auto children_ms = [] {
        rusage u{};
        getrusage(RUSAGE_CHILDREN, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    };
    for (auto _ : state) {
        for (std::size_t i = 0; i < readers.size(); ++i) {
            use_program(readers[i].path, readers[i].flag);
            const double cpu_before = children_ms();
            const auto started = std::chrono::steady_clock::now();
            auto text = read::extract("f.pdf", "application/pdf", pdf);
            times[i].push_back(ms_since(started));
            cpu[i].push_back(children_ms() - cpu_before);
            if (!text || !*text || !**text || (**text)->find("Quotation") == std::string::npos)
                state.SkipWithError(("no text from " + readers[i].path.string()).c_str());
        }
        const double cpu_before = children_ms();
        const auto started = std::chrono::steady_clock::now();
        if (!tidepost::bench::run_quietly({"pdftotext", file.string(), "-"})) state.SkipWithError("pdftotext failed (poppler-utils)");
        pdftotext.push_back(ms_since(started));
        pdftotext_cpu.push_back(children_ms() - cpu_before);
    }
    use_program();
    std::filesystem::remove(file);
    min_med_max(state, "pdftotext_ms", pdftotext);
    min_med_max(state, "pdftotext_cpu_ms", pdftotext_cpu);
    for (std::size_t i = 0; i < readers.size(); ++i) {
        min_med_max(state, readers[i].name + "_ms", times[i]);
        min_med_max(state, readers[i].name + "_cpu_ms", cpu[i]);
        state.counters[readers[i].name + "_over_pdftotext"] = median(times[i]) / median(pdftotext);
        state.counters[readers[i].name + "_cpu_over_pdftotext"] = median(cpu[i]) / median(pdftotext_cpu);
    }
    tidepost::bench::load_counter(state);
}
BENCHMARK(BM_SmallPdfBesidePdftotext)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

}  // namespace

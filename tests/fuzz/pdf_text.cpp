// PDF files through the real reader: any bytes as a PDF go to a reader
// process of the program's own build (the PDF library is built for GNU's
// C++ runtime and cannot join this one, so it runs there uninstrumented),
// bounded by the reader's CPU and memory limits and the program's wall
// time. The text, the page count and the trial of passwords come back
// bounded and valid, or as a failure; the reader never crashes.
// TIDEPOST_FUZZ_READER names the reader (scripts/fuzz builds it).
#include "reader_check.hpp"

#include "attachments/read/extract.hpp"
#include "attachments/read/reader.hpp"

#include <cstdlib>

namespace read = tidepost::attachments::read;
using tidepost::fuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* reader = std::getenv("TIDEPOST_FUZZ_READER");
    if (!reader || !*reader) {
        std::fprintf(stderr, "TIDEPOST_FUZZ_READER must name the attachment reader (build/tidepost-reader)\n");
        std::abort();
    }
    read::ReaderProgram p;
    p.path = reader;
    p.cpu = std::chrono::seconds(5);
    p.memory_mib = read::kReaderMemoryMiB;
    p.wall = std::chrono::seconds(15);
    read::set_reader_program(p);
    return 0;
}

namespace {

void check(const read::Outcome& o) {
    tidepost::fuzz::check_outcome(o, "a.pdf", "application/pdf");
    require(o || o.error().message != read::kCrashed, "the reader does not crash");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = tidepost::fuzz::text(data, size);
    auto text = read::extract("a.pdf", "application/pdf", bytes);
    require(text.has_value(), "a reader answers");
    check(*text);
    auto pages = read::pdf_pages(bytes);
    require(pages.has_value(), "a reader counts the pages");
    auto trial = read::try_pdf_passwords(bytes, {"", "owner", "user"});
    require(trial.has_value(), "a reader tries the passwords");
    check(trial->outcome);
    require(!trial->index || *trial->index < 3, "the password that opened it is one of those tried");
    return 0;
}

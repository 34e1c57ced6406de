// The documents reader: the process the program starts for each PDF, docx
// or zipped workbook it reads ("--attachment-reader"). It holds the
// file-format libraries (Poppler, libzip, libxml2, zstd), so the program
// itself never loads them, and no GLib, which the mail reader
// (mail_reader.cpp) loads for attached mail and xls workbooks; it reads one
// request from its pipe, answers it and ends.
#include "attachments/read/documents.hpp"
#include "attachments/read/reader.hpp"

int main(int argc, char** argv) {
    namespace read = tidepost::attachments::read;
    if (argc < 2 || read::kReaderFlag != argv[1]) return 2;
    return read::reader_main(std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)), read::read_document);
}

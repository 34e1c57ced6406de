// The attachment reader: the process the program starts for each attachment
// it reads ("--attachment-reader"). It holds the file-format libraries (PDF,
// spreadsheets, documents), so the program itself never loads them; it
// reads one request from its pipe, answers it and ends.
#include "attachments/read/reader.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || tidepost::attachments::read::kReaderFlag != argv[1]) return 2;
    return tidepost::attachments::read::reader_main(std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
}

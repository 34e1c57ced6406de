// The mail reader: the process the program starts for each attached mail
// or xls workbook it reads ("--attached-mail-reader"). Besides the
// documents reader's libraries it holds the mail parser and libgsf (and
// the GLib they bring), and it reads every format, since an attached mail's
// own attachments are read in the same process.
#include "attachments/read/local.hpp"
#include "attachments/read/reader.hpp"

int main(int argc, char** argv) {
    namespace read = tidepost::attachments::read;
    if (argc < 2 || read::kMailReaderFlag != argv[1]) return 2;
    return read::reader_main(std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)), read::read_here);
}

// What the workbook readers share: the cells of one sheet as they were
// found, written out as lines of the used area, lazily, so that a sheet of
// few cells far apart, or of cells repeated a million times, costs its
// output (which stops at the cap) and not its area.
#pragma once

#include "attachments/read/result.hpp"
#include "attachments/read/sheet.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::attachments::read {

struct CellAt {
    std::uint32_t row = 0, col = 0;
    Cell cell;
};

// The number of an RK value of the binary workbooks (xls, xlsb): a 30-bit
// integer or the top of a double, divided by 100 when its low bit says so.
double rk_number(std::uint32_t rk);

// Lines of a sheet read cell by cell (xlsx, xlsb, xls): the rows and
// columns from the first to the last non-empty cell.
void write_grid(std::vector<CellAt> cells, Sink& out);

// A run of equal cells, and a run of equal rows (ods repeats).
struct CellRun {
    Cell cell;
    std::uint64_t repeat = 1;
};
struct RowRun {
    std::vector<CellRun> cells;
    std::uint64_t repeat = 1;
};
// Lines of a sheet read in runs (ods): from the first row and column to
// the last non-empty cell.
void write_runs(const std::vector<RowRun>& rows, Sink& out);

// The heading line "[工作表] {name}" (after a line feed unless first).
void write_heading(std::string_view name, Sink& out);

// The workbook readers; nothing when the bytes are not their format.
std::optional<Outcome> read_xls(std::string_view bytes);
std::optional<Outcome> read_xlsx(std::string_view bytes);
std::optional<Outcome> read_xlsb(std::string_view bytes);
std::optional<Outcome> read_ods(std::string_view bytes);

// A number from a workbook's text ("1.5", "-2E3"), read in the C locale.
std::optional<double> parse_number(std::string_view text);
// The error code for an error text or byte as stored.
std::string error_text(std::string_view stored);
std::string error_code(std::uint8_t code);

}  // namespace tidepost::attachments::read

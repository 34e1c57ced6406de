// Spreadsheet attachments: every sheet of an xls, xlsx/xlsm, xlsb or ods
// workbook (told apart by content, not by name) as a heading line and one
// tab-separated line per row of its used area, and the text of one cell.
#pragma once

#include "attachments/read/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tidepost::attachments::read {

// One cell's value as the workbook stores it.
struct Cell {
    enum class Kind { Empty, Int, Float, Text, Bool, Date, Error };
    Kind kind = Kind::Empty;
    std::int64_t integer = 0;
    double number = 0;      // Float, and the serial number of a Date
    bool date1904 = false;  // a Date's base
    bool flag = false;      // Bool
    std::string text;       // Text (ISO dates and durations of ods too) and Error codes
};

// The text of one cell: whole numbers in digits, other numbers in their
// shortest exact decimal form without exponent, TRUE or FALSE, dates as
// "%Y-%m-%d" (with " %H:%M:%S" unless at midnight), error codes as stored.
std::string format_cell(const Cell& cell);

// True when a number format shows a date or time: the built-in ids 14-22,
// 27-36, 45-47 and 50-58, or a format code with a date or time part.
bool is_date_format(std::uint32_t id, std::string_view code);

// The text of a workbook, or `Failed` "Cannot detect file format" when no
// reader takes it; a bound crossed on the way fails with its own text.
Outcome sheet_text(std::string_view bytes);
// The same for every workbook but xls (which needs libgsf): what the
// documents reader reads; a compound file fails as one of no format.
Outcome zipped_sheet_text(std::string_view bytes);

}  // namespace tidepost::attachments::read

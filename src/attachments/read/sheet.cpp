// Cell texts, date formats, the line writers and the format detection of
// zipped workbooks: xlsx/xlsm, then xlsb, then ods; the first reader that
// takes the bytes answers (xls, read before them, is in sheet_xls.cpp).
#include "attachments/read/sheet.hpp"

#include "attachments/read/sheet_grid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace tidepost::attachments::read {

namespace {

// The shortest decimal that reads back as `v`, without exponent.
std::string plain_decimal(double v) {
    // NaN and the infinities have no exponent in their text, and the search for 'e' below counts
    // on finding one, so they leave first. Negative zero equals 0 and comes out as "0", without
    // its sign.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return "0";
    char buf[64];
    // Without a precision `to_chars` gives the fewest digits that read back as the same double:
    // 1234.5 becomes "1.2345e+03". That is at most 17 digits with a sign, a point and an exponent,
    // well inside the buffer.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    auto e = s.find('e');
    int exp = 0;
    // `from_chars` does not take a leading '+', so that sign is stepped over; a '-' is left for it
    // to read.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    // digits d0 d1 d2 ... stand for d0.d1d2... x 10^exp
    int point = exp + 1;  // digits before the decimal point
    // 0.00125 is "1.25e-03": the digits are "125" and `point` is -2, which gives "0.", two zeros
    // and "125".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // 1500 is "1.5e+03": the digits are "15" and `point` is 4, so two zeros are added.
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        // 1234.5 has the digits "12345" and `point` 4, so the point goes after the fourth digit.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// Days since 1970-01-01 to a civil date.
void civil(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // The count is moved to start at 1 March of year 0, so that a leap day is the last day of its
    // counted year. The rest works in eras of 400 years, which have 146097 days each.
    z += 719468;
    // Division rounds toward zero, so a negative count is first lowered by one day less than an
    // era to round down instead. `doe` then lies between 0 and 146096 for dates on either side of
    // the start.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. For 1970-01-01 `doy` is 306, `mp` is 10 and the day is 1,
    // which makes month 1 of counted year 1969.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the counted year and belong to the next calendar year, so 1969
    // becomes 1970 in that example.
    y += m <= 2;
}

std::optional<std::string> date_text(double serial, bool base1904) {
    // This goes before the conversion to an integer, which has no defined result for NaN or for
    // values out of range. 2958465 is 9999-12-31 in the 1900 base; one more is let through here,
    // for times during that last day, and the year check below turns away what lands in year
    // 10000.
    if (!std::isfinite(serial) || serial < 0 || serial > 2958466) return std::nullopt;  // past 9999-12-31
    // 1900 base: day 1 is 1900-01-01 and day 60 the 29 February 1900 that
    // never was, so days from 61 on count from 1899-12-30.
    double day0;  // the day before the serial's day 1, in days since 1970
    if (base1904) day0 = -24107;                       // 1904-01-01 is day 0
    else if (serial >= 61) day0 = -25569;              // 1899-12-30
    else if (serial >= 60) return std::nullopt;        // 1900-02-29
    else day0 = -25568;                                // 1899-12-31
    // A day fraction is rarely exact in binary, so rounding to milliseconds keeps a time from
    // falling just short of its second. 45292.75 gives day 45292 and 64800000 ms, which is
    // "2024-01-01 18:00:00"; 0.5 in the 1900 base gives "1899-12-31 12:00:00".
    auto ms = static_cast<std::int64_t>(std::llround(serial * 86400000.0));
    std::int64_t days = ms / 86400000, in_day = ms % 86400000;
    std::int64_t y;
    unsigned m, d;
    civil(static_cast<std::int64_t>(day0) + days, y, m, d);
    if (y > 9999) return std::nullopt;
    if (in_day == 0) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
    // What is left below a second is cut off, not rounded, so 23:59:59.9 stays on its own day.
    auto secs = in_day / 1000;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
}

}  // namespace

std::string format_cell(const Cell& c) {
    switch (c.kind) {
    case Cell::Kind::Empty: return {};
    case Cell::Kind::Int: return std::to_string(c.integer);
    case Cell::Kind::Float: return plain_decimal(c.number);
    case Cell::Kind::Text: return c.text;
    case Cell::Kind::Bool: return c.flag ? "TRUE" : "FALSE";
    case Cell::Kind::Error: return c.text;
    case Cell::Kind::Date:
        // A date-formatted number outside the calendar keeps its value: -1 is shown as "-1" and 60
        // in the 1900 base as "60".
        if (auto t = date_text(c.number, c.date1904)) return *t;
        return plain_decimal(c.number);
    }
    return {};
}

bool is_date_format(std::uint32_t id, std::string_view code) {
    // These ids answer on their own, and a code given along with them is not looked at.
    if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58))
        return true;
    // An id below 164 that comes with a code is still judged by that code.
    if (id < 164 && code.empty()) return false;
    // a date or time letter outside quotes, escapes and brackets ([h] and
    // friends, elapsed time, count too)
    bool quoted = false;
    // "General" and "0.00" hold none of the letters searched for. In `0 "days"` the d and y are
    // quoted and do not count, and a backslash, '_' or '*' takes the character after it out of the
    // search.
    for (std::size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (quoted) {
            if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        else if (c == '\\' || c == '_' || c == '*') ++i;
        else if (c == '[') {
            auto end = code.find(']', i);
            if (end == std::string_view::npos) return false;
            auto inner = code.substr(i + 1, end - i - 1);
            // Elapsed time is one letter repeated, as in "[h]" or "[mm]". "[Magenta]" begins with
            // an m too, but its other letters differ, so it is passed over as a colour and the
            // search goes on behind the bracket.
            if (!inner.empty() && std::string_view("hHmMsS").find(inner[0]) != std::string_view::npos &&
                inner.find_first_not_of(inner[0]) == std::string_view::npos)
                return true;
            i = end;
        } else if (std::string_view("dDmMyYhHsS").find(c) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::optional<double> parse_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (text.empty() || text.size() > 64) return std::nullopt;
    // Made once and kept for the life of the process. With it the decimal point is '.' even when
    // the process runs in a locale that uses a comma.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    std::string s(text);
    char* end = nullptr;
    // Beside decimals, `strtod_l` reads "inf", "nan" and hexadecimal, so callers that need a range
    // must test for it.
    double v = strtod_l(s.c_str(), &end, c_locale);
    // The whole text has to be used up: "12px" gives nothing rather than 12.
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

// Both names are brought to the one text that `error_code` gives for 0x2B, so an error reads the
// same from each format.
std::string error_text(std::string_view stored) {
    if (stored == "#GETTING_DATA" || stored == "#DATA!") return "#DATA!";
    return std::string(stored);
}

std::string error_code(std::uint8_t code) {
    switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#DATA!";
    default: return "#VALUE!";
    }
}

void write_heading(std::string_view name, Sink& out) {
    // Rows are written with their line feed in front, so nothing ends the last row; the heading of
    // the next sheet has to bring its own.
    if (!out.text().empty()) out.append('\n');
    out.append("[工作表] ");
    out.append(name);
}

double rk_number(std::uint32_t rk) {
    double v;
    // The shift keeps the sign of a negative integer. 49383 is 12345 * 4 + 3: both flag bits are
    // set, so the integer 12345 is divided by 100 and gives 123.45.
    if (rk & 2) v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    else v = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32);
    return (rk & 1) ? v / 100 : v;
}

void write_grid(std::vector<CellAt> cells, Sink& out) {
    // Empty cells go before the area is measured, so cells that hold no value do not widen it or
    // add rows.
    std::erase_if(cells, [](const CellAt& c) { return c.cell.kind == Cell::Kind::Empty; });
    if (cells.empty()) return;
    // A stable sort keeps cells of the same place in the order they were found, which the choice
    // of the last one below rests on.
    std::stable_sort(cells.begin(), cells.end(),
                     [](const CellAt& a, const CellAt& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
    std::uint32_t min_col = cells.front().col, max_col = cells.front().col;
    for (const auto& c : cells) {
        min_col = std::min(min_col, c.col);
        max_col = std::max(max_col, c.col);
    }
    std::size_t i = 0;
    const std::uint64_t first = cells.front().row, last = cells.back().row;
    // The rows are counted in 64 bits so that `row <= last` can end even at the largest 32-bit
    // row. Rows without cells still get a line: with cells in columns 1 to 3, such a row is two
    // tabs.
    for (std::uint64_t row = first; row <= last && !out.full(); ++row) {
        out.append('\n');
        std::uint32_t col = min_col;
        while (i < cells.size() && cells[i].row == row) {
            // the last of several cells at one place wins
            if (i + 1 < cells.size() && cells[i + 1].row == row && cells[i + 1].col == cells[i].col) {
                ++i;
                continue;
            }
            // `col` stays on the cell just written, so the step to the next cell writes one tab
            // for each column between them, and the loop after the row pads it to `max_col`.
            for (; col < cells[i].col && !out.full(); ++col) out.append('\t');
            out.append(format_cell(cells[i].cell));
            ++i;
        }
        for (; col < max_col && !out.full(); ++col) out.append('\t');
    }
}

void write_runs(const std::vector<RowRun>& rows, Sink& out) {
    // the last row run and the last column holding a non-empty cell
    std::optional<std::size_t> last_row;
    std::uint64_t width = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::uint64_t col = 0;
        for (const auto& run : rows[r].cells) {
            // `width` becomes the column just past the last non-empty cell of any row: 3 empty
            // cells and then 2 equal texts make it 5. Runs of empty cells after that, often
            // thousands at the end of a row, add nothing.
            col += run.repeat;
            if (run.cell.kind != Cell::Kind::Empty) {
                last_row = r;
                width = std::max(width, col);
            }
        }
    }
    if (!last_row) return;
    for (std::size_t r = 0; r <= *last_row && !out.full(); ++r) {
        // one line of the run, then as many copies as it repeats
        Sink one(kMaxOutput);
        std::uint64_t col = 0;
        for (const auto& run : rows[r].cells) {
            auto text = format_cell(run.cell);
            // The limit of `width` cuts a long empty run at the end of the row. Each column but
            // the first puts its tab in front, so a row comes out with `width - 1` tabs.
            for (std::uint64_t k = 0; k < run.repeat && col < width && !one.full(); ++k, ++col) {
                if (col > 0) one.append('\t');
                one.append(text);
            }
            if (col >= width || one.full()) break;
        }
        for (; col < width && !one.full(); ++col)
            if (col > 0) one.append('\t');
        const std::string line = one.take();
        // Empty rows before the last filled one are repeated as well, since they hold its place in
        // the sheet. The full sink ends a run of any length.
        for (std::uint64_t k = 0; k < rows[r].repeat && !out.full(); ++k) {
            out.append('\n');
            out.append(line);
        }
    }
}

Outcome zipped_sheet_text(std::string_view bytes) {
    // A reader that knows the format but fails gives a filled optional holding that failure, which
    // ends the search; the next reader is tried when the optional is empty.
    for (auto reader : {read_xlsx, read_xlsb, read_ods})
        if (auto r = reader(bytes)) return std::move(*r);
    return std::unexpected(failed("Cannot detect file format"));
}

}  // namespace tidepost::attachments::read

// xlsx and xlsm workbooks: the sheet list and date base from
// "xl/workbook.xml", the parts from its relationships, shared strings,
// the number formats of the cell styles, and each sheet's cells.
#include "attachments/read/sheet_grid.hpp"
#include "attachments/read/xml_reader.hpp"
#include "attachments/read/zip.hpp"
#include "attachments/read/ooxml.hpp"

#include <map>

namespace tidepost::attachments::read {

namespace {

struct Styles {
    std::vector<bool> date;  // per cell style: shows a date
};

// Builds the date flags in the order of the xf elements, which is what a cell's s attribute
// indexes. Codes are looked up as each xf is met, so this relies on the numFmt elements coming
// first, as the schema orders them.
Styles read_styles(std::string_view xml) {
    Styles s;
    std::map<std::uint32_t, std::string> codes;
    XmlReader r(xml);
    bool in_xfs = false;
    for (auto n = r.next(); n == XmlReader::Node::Start || n == XmlReader::Node::End || n == XmlReader::Node::Text;
         n = r.next()) {
        if (n == XmlReader::Node::End) {
            if (r.name() == "cellXfs") in_xfs = false;
            continue;
        }
        if (n != XmlReader::Node::Start) continue;
        auto name = r.name();
        if (name == "numFmt") {
            auto id = r.attr("numFmtId");
            auto v = id ? parse_number(*id) : std::nullopt;
            // The range test comes before the cast because converting a negative or too large
            // double to an unsigned integer is undefined.
            if (v && *v >= 0 && *v < 1e6) codes[static_cast<std::uint32_t>(*v)] = r.attr("formatCode").value_or("");
        } else if (name == "cellXfs") {
            // The xf elements under cellStyleXfs describe named styles and must not be counted. A
            // self-closed cellXfs has no content, so the flag stays off.
            in_xfs = !r.empty();
        } else if (name == "xf" && in_xfs) {
            auto id = r.attr("numFmtId");
            auto v = id ? parse_number(*id) : std::nullopt;
            // A missing or bad id falls back to format 0, the general format, and an entry is
            // still added so that later styles keep their index.
            std::uint32_t fmt = v && *v >= 0 && *v < 1e6 ? static_cast<std::uint32_t>(*v) : 0;
            auto code = codes.find(fmt);
            s.date.push_back(is_date_format(fmt, code == codes.end() ? std::string_view() : code->second));
        }
    }
    return s;
}

// Shared strings: the text runs of each item, phonetic runs left out.
std::vector<std::string> read_shared(std::string_view xml) {
    std::vector<std::string> out;
    XmlReader r(xml);
    int in_t = 0;
    bool in_phonetic = false;
    while (true) {
        auto n = r.next();
        if (n == XmlReader::Node::Start) {
            auto name = r.name();
            if (name == "si") {
                // The string is added when the item opens, so an item without text still takes its
                // place in the index.
                out.emplace_back();
            } else if (name == "rPh") {
                in_phonetic = !r.empty();
            } else if (name == "t" && !r.empty()) {
                in_t = 1;
            }
        } else if (n == XmlReader::Node::End) {
            if (r.name() == "t") in_t = 0;
            else if (r.name() == "rPh") in_phonetic = false;
        } else if (n == XmlReader::Node::Text) {
            // An item with formatting is split into runs, each with its own t element. Appending
            // joins them, so runs "Net " and "total" give "Net total".
            if (in_t && !in_phonetic && !out.empty()) out.back() += r.text();
        } else {
            break;
        }
    }
    return out;
}

// "B12" to row 11, column 1; nothing for anything else.
bool cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
    std::size_t i = 0;
    // Letters count in base 26 with A as 1, not 0. For "AB12", c is 1 * 26 + 2 = 28 and r is 12,
    // which become column 27 and row 11 after the final subtraction.
    std::uint64_t c = 0, r = 0;
    while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z' && i < 4) c = c * 26 + static_cast<std::uint64_t>(ref[i++] - 'A' + 1);
    if (c == 0 || i == ref.size()) return false;
    std::size_t digits = 0;
    // At most eight digits are taken, so the row fits in 32 bits. A longer number leaves i short
    // of the end and is refused by the next check, as are trailing characters.
    for (; i < ref.size() && ref[i] >= '0' && ref[i] <= '9' && digits < 8; ++i, ++digits) r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (i != ref.size() || r == 0) return false;
    row = static_cast<std::uint32_t>(r - 1);
    col = static_cast<std::uint32_t>(c - 1);
    return true;
}

// One sheet's cells; TooDeep when its nesting passes the bound.
std::expected<std::vector<CellAt>, Failure> read_cells(std::string_view xml, const std::vector<std::string>& shared,
                                                      const Styles& styles, bool base1904) {
    std::vector<CellAt> cells;
    XmlReader r(xml);
    std::uint32_t row = 0, next_col = 0;
    bool any_row = false;
    CellAt cur;
    std::string type, value, inline_text;
    bool in_cell = false, in_v = false, in_is_t = false, in_is = false, in_rph = false, date = false;
    // Turns the collected text into a typed cell once the c element is complete. It depends on
    // type, date, value and inline_text as set for this cell, and keeps the cell only if it was
    // given a kind.
    auto finish = [&] {
        Cell& c = cur.cell;
        if (type == "s") {
            auto idx = parse_number(value);
            // The index is compared as a double before the cast, so a negative or oversized one
            // never reaches the vector; such a cell stays without a kind and is dropped.
            if (idx && *idx >= 0 && *idx < static_cast<double>(shared.size())) {
                c.kind = Cell::Kind::Text;
                c.text = shared[static_cast<std::size_t>(*idx)];
            }
        } else if (type == "str") {
            c.kind = Cell::Kind::Text;
            c.text = value;
        } else if (type == "inlineStr") {
            c.kind = Cell::Kind::Text;
            c.text = inline_text;
        } else if (type == "b") {
            c.kind = Cell::Kind::Bool;
            c.flag = value == "1" || value == "true";
        } else if (type == "e") {
            c.kind = Cell::Kind::Error;
            c.text = error_text(value);
        } else if (type == "d") {
            // This type stores the date as written-out text rather than a day number, so it is
            // passed on as text.
            c.kind = Cell::Kind::Text;
            // Plain numbers and unknown types end up here. The style alone tells a date from a
            // number, and the date base goes along because the same day count means another day
            // under the 1904 base.
            c.text = value;
        } else if (auto v = parse_number(value)) {
            c.kind = date ? Cell::Kind::Date : Cell::Kind::Float;
            c.number = *v;
            c.date1904 = base1904;
        }
        // This moves cur away, which is fine because the next c element starts by assigning a
        // fresh one.
        if (c.kind != Cell::Kind::Empty) cells.push_back(std::move(cur));
    };
    while (true) {
        auto n = r.next();
        // Nesting past the bound fails the sheet, while malformed XML only ends the loop and keeps
        // the cells read so far.
        if (n == XmlReader::Node::TooDeep) return std::unexpected(failed(std::string(kTooDeep)));
        if (n == XmlReader::Node::Done || n == XmlReader::Node::Error) break;
        auto name = r.name();
        if (n == XmlReader::Node::Start) {
            if (name == "row") {
                auto rr = r.attr("r");
                auto v = rr ? parse_number(*rr) : std::nullopt;
                // The r attribute counts from 1 and may be left out, in which case the row follows
                // the previous one. After r="5", stored as 4, a row without r becomes 5; a first
                // row without r becomes 0.
                row = v && *v >= 1 && *v <= 1e7 ? static_cast<std::uint32_t>(*v - 1) : (any_row ? row + 1 : 0);
                any_row = true;
                next_col = 0;
            } else if (name == "c") {
                cur = CellAt{};
                cur.row = row;
                // The place after the previous cell is the default, and a valid reference replaces
                // it. After a cell at "D2", column 3, a cell without a reference gets column 4.
                cur.col = next_col;
                if (auto ref = r.attr("r")) {
                    std::uint32_t rr, cc;
                    if (cell_ref(*ref, rr, cc)) cur.row = rr, cur.col = cc;
                }
                next_col = cur.col + 1;
                type = r.attr("t").value_or("n");
                auto s = r.attr("s");
                auto sv = s ? parse_number(*s) : std::nullopt;
                date = sv && *sv >= 0 && *sv < static_cast<double>(styles.date.size()) &&
                       styles.date[static_cast<std::size_t>(*sv)];
                // Both buffers are cleared for each cell, otherwise a cell without a value would
                // take over the previous one's text. This has to come before the finish call for a
                // self-closed cell.
                value.clear();
                inline_text.clear();
                in_cell = !r.empty();
                // A self-closed cell has no content to wait for, so it is finished at once.
                if (!in_cell) finish();
            } else if (in_cell && name == "v") {
                in_v = !r.empty();
            } else if (in_cell && name == "is") {
                in_is = !r.empty();
            } else if (in_is && name == "rPh") {
                // Phonetic runs hold t elements too. This flag keeps their reading aids out of the
                // inline text.
                in_rph = !r.empty();
            } else if (in_is && name == "t") {
                in_is_t = !r.empty();
            }
        } else if (n == XmlReader::Node::End) {
            if (name == "c" && in_cell) {
                // Clearing the flag here makes v and is elements outside a cell count for nothing.
                in_cell = false;
                finish();
            } else if (name == "v") in_v = false;
            else if (name == "is") in_is = false;
            else if (name == "rPh") in_rph = false;
            else if (name == "t") in_is_t = false;
        } else if (n == XmlReader::Node::Text) {
            // Text is added piece by piece because it may come in several nodes. Other text inside
            // a cell, such as the formula in an f element, has no flag set and is left out.
            if (in_v) value += r.text();
            else if (in_is_t && !in_rph) inline_text += r.text();
        }
    }
    return cells;
}

}  // namespace

// Returns nothing when this is not a readable zip with an XML workbook part. Too much unpacked
// data or too deep a workbook part gives a failure instead.
std::optional<Outcome> read_xlsx(std::string_view bytes) {
    auto zip = Zip::open(bytes);
    if (!zip || !zip->has("xl/workbook.xml")) return std::nullopt;
    auto book = zip->read("xl/workbook.xml");
    if (!book) return book.error().message == kUnpackedTooLarge ? std::optional<Outcome>(std::unexpected(book.error()))
                                                                 : std::nullopt;
    // sheet names with their relationship ids, and the date base
    std::vector<SheetRef> sheets;
    bool base1904 = false;
    {
        XmlReader r(*book);
        for (auto n = r.next(); n != XmlReader::Node::Done && n != XmlReader::Node::Error; n = r.next()) {
            if (n == XmlReader::Node::TooDeep) return Outcome(std::unexpected(failed(std::string(kTooDeep))));
            if (n != XmlReader::Node::Start) continue;
            if (r.name() == "workbookPr") {
                auto v = r.attr("date1904");
                base1904 = v && (*v == "1" || *v == "true");
            } else if (r.name() == "sheet") {
                // The id attribute is the relationship id that leads to the sheet's part through
                // rels, not the sheet's own number. Missing attributes become empty strings and
                // the sheet stays in the list.
                sheets.push_back({r.attr("name").value_or(""), r.attr("id").value_or("")});
            }
        }
    }
    auto rels = relationships(*zip, "xl/workbook.xml");
    std::vector<std::string> shared;
    Styles styles;
    // Relationships come in no useful order, so both parts are loaded here before a sheet is read.
    // A part that is missing or unreadable leaves its table empty, and only the size limit stops
    // the whole read.
    for (const auto& [id, rel] : rels) {
        if (rel.type.ends_with("/sharedStrings")) {
            if (auto x = zip->read(rel.target)) shared = read_shared(*x);
            else if (x.error().message == kUnpackedTooLarge) return Outcome(std::unexpected(x.error()));
        } else if (rel.type.ends_with("/styles")) {
            if (auto x = zip->read(rel.target)) styles = read_styles(*x);
            else if (x.error().message == kUnpackedTooLarge) return Outcome(std::unexpected(x.error()));
        }
    }
    // The callback uses shared, styles and base1904 by reference, and passes on the too-deep
    // failure from read_cells.
    return write_sheets(*zip, sheets, rels,
                        [&](std::string_view part) { return read_cells(part, shared, styles, base1904); });
}

}  // namespace tidepost::attachments::read

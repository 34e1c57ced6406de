// OpenDocument spreadsheets: the tables of "content.xml" in order, with
// their row and column repeats kept as runs (written out lazily).
#include "attachments/read/sheet_grid.hpp"
#include "attachments/read/xml_reader.hpp"
#include "attachments/read/zip.hpp"

namespace tidepost::attachments::read {

namespace {

// Small enough to be turned from a double into an integer without loss, and to leave ample room
// when the repeats of a row are added up in 64 bits.
constexpr std::uint64_t kMaxRepeat = 1ull << 40;

std::uint64_t repeat_of(const XmlReader& r, std::string_view attr) {
    auto v = r.attr(attr);
    auto n = v ? parse_number(*v) : std::nullopt;
    // Written as a negated comparison so that NaN fails it too. Missing, unreadable, zero and
    // negative repeats all count as 1.
    if (!n || !(*n >= 1)) return 1;
    return *n > static_cast<double>(kMaxRepeat) ? kMaxRepeat : static_cast<std::uint64_t>(*n);
}

Cell typed_cell(const XmlReader& r) {
    Cell c;
    auto type = r.attr("value-type").value_or("");
    if (type == "float" || type == "percentage" || type == "currency") {
        // With a missing or unreadable value the cell stays Empty, and its paragraphs can then
        // fill it with the displayed text.
        if (auto v = r.attr("value"); v)
            if (auto n = parse_number(*v)) {
                c.kind = Cell::Kind::Float;
                c.number = *n;
            }
    } else if (type == "date") {
        c.kind = Cell::Kind::Text;
        c.text = r.attr("date-value").value_or("");
    } else if (type == "time") {
        c.kind = Cell::Kind::Text;
        c.text = r.attr("time-value").value_or("");
    } else if (type == "boolean") {
        auto v = r.attr("boolean-value").value_or("");
        c.kind = Cell::Kind::Bool;
        c.flag = v == "true" || v == "1";
    } else if (type == "string") {
        c.kind = Cell::Kind::Text;  // its text comes from the paragraphs
    }
    return c;
}

}  // namespace

std::optional<Outcome> read_ods(std::string_view bytes) {
    auto zip = Zip::open(bytes);
    if (!zip || !zip->has("content.xml")) return std::nullopt;
    auto xml = zip->read("content.xml");
    if (!xml) {
        // Crossing the unpack limit is a failure of this file and ends the search. Another read
        // error gives nothing, which passes the bytes on as not being of this format.
        if (xml.error().message == kUnpackedTooLarge) return Outcome(std::unexpected(xml.error()));
        return std::nullopt;
    }
    XmlReader r(*xml);
    Sink out;
    std::vector<RowRun> rows;
    bool in_table = false, in_cell = false, error_cell = false;
    int paragraphs = 0;       // paragraphs seen in the current cell
    int text_depth = -1;      // depth of the current text:p, or -1
    std::uint64_t cell_repeat = 1;
    Cell cell;
    // Closes the current cell and puts it into the last row with its repeat. It serves both cells
    // with an end tag and empty elements, and must run after the paragraphs, because an error's
    // code is read from them.
    auto end_cell = [&] {
        if (rows.empty()) rows.emplace_back();
        if (error_cell) {
            cell.kind = Cell::Kind::Error;
            cell.text = error_text(cell.text);
        } else if (cell.kind == Cell::Kind::Text && cell.text.empty() && paragraphs == 0) {
            cell.kind = Cell::Kind::Empty;
        }
        auto& cells = rows.back().cells;
        cells.push_back({std::move(cell), cell_repeat});
        // The cell was moved from, so it is set back to a known empty state.
        cell = Cell{};
    };
    while (!out.full()) {
        auto n = r.next();
        if (n == XmlReader::Node::TooDeep) return Outcome(std::unexpected(failed(std::string(kTooDeep))));
        // Broken XML ends the loop as the end of the document does: the tables closed until then
        // are kept, and the rows of one still open are not written.
        if (n == XmlReader::Node::Done || n == XmlReader::Node::Error) break;
        auto name = r.name();
        if (n == XmlReader::Node::Start) {
            if (name == "table" && !in_table) {
                write_heading(r.attr("name").value_or(""), out);
                rows.clear();
                // An empty element has no end to wait for, so such a table leaves its heading and
                // nothing more.
                in_table = !r.empty();
            } else if (!in_table) {
                continue;
            } else if (name == "table-row") {
                rows.push_back({{}, repeat_of(r, "number-rows-repeated")});
            } else if (name == "table-cell" || name == "covered-table-cell") {
                // A cell that stands before any row gets a row of its own, since the cells are
                // added to the last one.
                if (rows.empty()) rows.emplace_back();
                // A cell covered by a merged neighbour starts out empty but is still counted, so
                // the cells to its right keep their columns.
                cell = name == "table-cell" ? typed_cell(r) : Cell{};
                error_cell = r.attr("value-type", "calcext") == "error";
                paragraphs = 0;
                cell_repeat = repeat_of(r, "number-columns-repeated");
                in_cell = !r.empty();
                if (!in_cell) end_cell();
            } else if (in_cell && name == "p") {
                // The count also takes in empty paragraphs, so each paragraph after the first
                // starts a new line.
                if (paragraphs++ > 0) cell.text += '\n';
                if (cell.kind == Cell::Kind::Empty) cell.kind = Cell::Kind::Text;
                // The depth tells the end of this paragraph from the end of one nested deeper. An
                // empty paragraph has no end and leaves `text_depth` at -1.
                if (!r.empty()) text_depth = r.depth();
            } else if (in_cell && text_depth >= 0 && name == "s") {
                auto c = r.attr("c");
                auto k = c ? parse_number(*c) : std::nullopt;
                // A single element can stand for many spaces. Counts outside 1 to 1000, or
                // unreadable ones, give one space, so a tiny element cannot ask for a huge text.
                std::size_t count = k && *k >= 1 && *k <= 1000 ? static_cast<std::size_t>(*k) : 1;
                cell.text.append(count, ' ');
            } else if (in_cell && text_depth >= 0 && name == "tab") {
                cell.text += '\t';
            } else if (in_cell && text_depth >= 0 && name == "line-break") {
                cell.text += '\n';
            } else if (in_cell && (name == "annotation")) {
                // a comment's paragraphs are no part of the value
                if (!r.empty()) {
                    // Reads on to the end tag at the annotation's own depth, so that nothing
                    // inside it reaches the paragraph and text branches. The nesting bound has to
                    // be checked here too, as this loop takes nodes past the outer check.
                    int d = r.depth();
                    for (auto m = r.next(); m != XmlReader::Node::Done && m != XmlReader::Node::Error; m = r.next()) {
                        if (m == XmlReader::Node::TooDeep) return Outcome(std::unexpected(failed(std::string(kTooDeep))));
                        if (m == XmlReader::Node::End && r.depth() == d) break;
                    }
                }
            }
        } else if (n == XmlReader::Node::End) {
            if (name == "table" && in_table) {
                // The rows are held back until the table ends, because the width of each line
                // depends on the last filled column of all of them.
                write_runs(rows, out);
                rows.clear();
                in_table = false;
            } else if ((name == "table-cell" || name == "covered-table-cell") && in_cell) {
                in_cell = false;
                end_cell();
            } else if (name == "p" && text_depth == r.depth()) {
                text_depth = -1;
            }
        } else if (n == XmlReader::Node::Text) {
            // Number and boolean cells keep their typed value and do not take in the displayed
            // text, which is often rounded or localised.
            if (in_cell && text_depth >= 0 && (cell.kind == Cell::Kind::Text || cell.kind == Cell::Kind::Empty)) {
                cell.kind = Cell::Kind::Text;
                cell.text += r.text();
            }
        }
    }
    return Outcome(out.take());
}

}  // namespace tidepost::attachments::read

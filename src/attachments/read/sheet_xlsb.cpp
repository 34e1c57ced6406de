// xlsb workbooks: the binary records (BIFF12) of the workbook, its shared
// strings, styles and sheets, read by our own record reader.
#include "attachments/read/ooxml.hpp"
#include "attachments/read/sheet_grid.hpp"
#include "attachments/read/zip.hpp"
#include "core/util.hpp"

#include <bit>
#include <cstring>
#include <map>

namespace tidepost::attachments::read {

namespace {

// Little-endian fields of one record's data, every read bounds-checked.
struct Fields {
    std::string_view d;
    std::size_t at = 0;
    bool ok = true;

    // Reads the next field at the cursor. A short read clears ok and moves the cursor to the end,
    // so all later reads fail too and a caller can read several fields and test ok once
    // afterwards.
    template <typename T>
    T get() {
        if (at + sizeof(T) > d.size()) {
            ok = false;
            at = d.size();
            return T{};
        }
        T v;
        // Copying bytes avoids an unaligned load, since a field can start at any offset in the
        // record.
        std::memcpy(&v, d.data() + at, sizeof(T));
        at += sizeof(T);
        return v;
    }
    // XLWideString: a count of UTF-16 units and the units; nothing for the
    // nullable form's 0xFFFFFFFF.
    std::optional<std::string> wide() {
        auto n = get<std::uint32_t>();
        if (!ok || n == 0xFFFFFFFF) return std::nullopt;
        // Dividing the bytes left, rather than doubling n, keeps a huge count from overflowing.
        // With 10 bytes left, at most 5 units are accepted. The check also covers the direct look
        // at the next unit in the loop below.
        if (n > (d.size() - at) / 2) {
            ok = false;
            return std::nullopt;
        }
        std::string out;
        for (std::uint32_t i = 0; i < n; ++i) {
            char32_t u = get<std::uint16_t>();
            // A high surrogate is joined to the unit after it only if that is a low one. D83D DE00
            // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra step of i counts the
            // second unit.
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
                char32_t v = static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8;
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    at += 2;
                    ++i;
                    core::util::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    continue;
                }
            }
            // A surrogate without its partner has no valid UTF-8 form, so it becomes the
            // replacement character.
            if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
            core::util::append_utf8(out, u);
        }
        return out;
    }
};

// The records of one part: a type and a size, each a little-endian
// base-128 number (at most 2 and 4 bytes).
struct Records {
    std::string_view d;
    std::size_t at = 0;

    // Steps to the next record and sets data to a view into the part, not a copy. It returns false
    // both at the end and on a header or size that runs past it, so callers keep what they read
    // from a damaged part before the break.
    bool next(std::uint32_t& type, std::string_view& data) {
        auto varint = [&](int max, std::uint32_t& out) {
            out = 0;
            for (int i = 0; i < max; ++i) {
                if (at >= d.size()) return false;
                auto b = static_cast<unsigned char>(d[at++]);
                // Seven bits per byte, lowest group first, with the top bit meaning that more
                // follow. The bytes 99 01 give 0x19 | 1 << 7 = 0x99, the type tested for in
                // read_xlsb. After max bytes the number ends whatever the top bit says.
                out |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
                if (!(b & 0x80)) return true;
            }
            return true;
        };
        std::uint32_t size;
        if (!varint(2, type) || !varint(4, size)) return false;
        if (size > d.size() - at) return false;
        data = d.substr(at, size);
        at += size;
        return true;
    }
};

// Returns one flag per cell format, in file order, because a cell's style field is an index into
// this list.
std::vector<bool> xlsb_styles(std::string_view part) {
    std::map<std::uint32_t, std::string> codes;
    std::vector<std::uint16_t> xfs;
    Records recs{part};
    std::uint32_t type;
    std::string_view data;
    bool in_xfs = false;
    while (recs.next(type, data)) {
        Fields f{data};
        if (type == 0x2C) {  // BrtFmt
            auto id = f.get<std::uint16_t>();
            if (auto code = f.wide()) codes[id] = *code;
        } else if (type == 0x269) in_xfs = true;  // BrtBeginCellXFs
        else if (type == 0x26A) in_xfs = false;
        else if (type == 0x2F && in_xfs) {  // BrtXF
            // The first 16-bit field is skipped; the number format id is the second.
            f.get<std::uint16_t>();
            xfs.push_back(f.get<std::uint16_t>());
        }
    }
    // Format ids are resolved after the whole part is read, so it does not matter whether a format
    // record comes before or after the XF that uses it. An id without a code of its own, as
    // built-in formats have, is judged by the id alone.
    std::vector<bool> date;
    for (auto id : xfs) {
        auto c = codes.find(id);
        date.push_back(is_date_format(id, c == codes.end() ? std::string_view() : c->second));
    }
    return date;
}

std::vector<std::string> xlsb_shared(std::string_view part) {
    std::vector<std::string> out;
    Records recs{part};
    std::uint32_t type;
    std::string_view data;
    while (recs.next(type, data)) {
        if (type != 0x13) continue;  // BrtSSTItem
        Fields f{data};
        f.get<std::uint8_t>();
        // An unreadable item still adds an empty string, since cells refer to strings by position
        // and a gap would shift all later ones.
        out.push_back(f.wide().value_or(""));
    }
    return out;
}

// Turns one sheet part into cells in record order. Row headers set the current row, and next_col
// carries the column from cell to cell for the short forms.
std::vector<CellAt> read_cells(std::string_view part, const std::vector<std::string>& shared,
                               const std::vector<bool>& date, bool base1904) {
    std::vector<CellAt> cells;
    Records recs{part};
    std::uint32_t type, row = 0, next_col = 0;
    std::string_view data;
    while (recs.next(type, data)) {
        Fields f{data};
        if (type == 0x00) {  // BrtRowHdr
            row = f.get<std::uint32_t>();
            next_col = 0;
            continue;
        }
        // the cell records (2..11) and their short forms (13..18), which
        // leave out the column: the one after the previous cell's
        if (type == 0x01) next_col = f.get<std::uint32_t>() + 1;  // blank cells hold their place
        if (type == 0x0C) ++next_col;
        if (type < 0x02 || type > 0x12 || type == 0x0C) continue;
        const bool short_form = type >= 0x0D;
        // Short forms 0x0D to 0x12 map to 0x02 to 0x07, so one switch serves both. The short_form
        // flag is taken first because type is overwritten here.
        if (short_form) type = type == 0x0D ? 0x02 : type == 0x0E ? 0x03 : type == 0x0F ? 0x04 : type == 0x10 ? 0x05 : type == 0x11 ? 0x06 : 0x07;
        CellAt c;
        c.row = row;
        c.col = short_form ? next_col : f.get<std::uint32_t>();
        next_col = c.col + 1;
        // The style index is the low 24 bits; the upper byte holds other data and must be masked
        // off before the lookup. An index past the list counts as not a date.
        std::uint32_t style = f.get<std::uint32_t>() & 0xFFFFFF;
        bool is_date = style < date.size() && date[style];
        auto number = [&](double v) {
            c.cell.kind = is_date ? Cell::Kind::Date : Cell::Kind::Float;
            c.cell.number = v;
            c.cell.date1904 = base1904;
        };
        // Types 0x08 to 0x0B are formula cells, whose stored result sits where the plain cell has
        // its value, so they share the cases.
        switch (type) {
        case 0x02: number(rk_number(f.get<std::uint32_t>())); break;
        case 0x05:
        case 0x09: number(f.get<double>()); break;
        case 0x03:
        case 0x0B:
            c.cell.kind = Cell::Kind::Error;
            c.cell.text = error_code(f.get<std::uint8_t>());
            break;
        case 0x04:
        case 0x0A:
            c.cell.kind = Cell::Kind::Bool;
            c.cell.flag = f.get<std::uint8_t>() != 0;
            break;
        case 0x06:
        case 0x08:
            c.cell.kind = Cell::Kind::Text;
            c.cell.text = f.wide().value_or("");
            break;
        case 0x07: {
            auto i = f.get<std::uint32_t>();
            // An index past the shared strings leaves the kind unset, and the check after the
            // switch then drops the cell.
            if (i < shared.size()) {
                c.cell.kind = Cell::Kind::Text;
                c.cell.text = shared[i];
            }
            break;
        }
        }
        // The ok test comes last so that one check covers the column, style and value reads. The
        // bounds are Excel's sheet size, 16384 columns by 1048576 rows, both counted from zero
        // here.
        if (f.ok && c.cell.kind != Cell::Kind::Empty && c.col < 16384 && c.row < 1048576) cells.push_back(std::move(c));
    }
    return cells;
}

}  // namespace

// Returns nothing when the bytes are not a readable zip with a binary workbook part. Passing the
// unpacked size limit is instead reported as a failure, here and for the strings and styles parts.
std::optional<Outcome> read_xlsb(std::string_view bytes) {
    auto zip = Zip::open(bytes);
    if (!zip || !zip->has("xl/workbook.bin")) return std::nullopt;
    auto book = zip->read("xl/workbook.bin");
    if (!book) return book.error().message == kUnpackedTooLarge ? std::optional<Outcome>(std::unexpected(book.error()))
                                                                 : std::nullopt;
    std::vector<SheetRef> sheets;
    bool base1904 = false;
    {
        Records recs{*book};
        std::uint32_t type;
        std::string_view data;
        while (recs.next(type, data)) {
            Fields f{data};
            if (type == 0x99) {  // BrtWbProp
                base1904 = f.get<std::uint32_t>() & 1;
            } else if (type == 0x9C) {  // BrtBundleSh
                // Two 32-bit fields come before the relationship id and the name, and must be read
                // to reach them.
                f.get<std::uint32_t>();
                f.get<std::uint32_t>();
                auto rel = f.wide();
                auto name = f.wide();
                if (f.ok) sheets.push_back({name.value_or(""), rel.value_or("")});
            }
        }
    }
    auto rels = relationships(*zip, "xl/workbook.bin");
    std::vector<std::string> shared;
    std::vector<bool> date;
    for (const auto& [id, rel] : rels) {
        bool strings = rel.type.ends_with("/sharedStrings"), styles = rel.type.ends_with("/styles");
        if (!strings && !styles) continue;
        auto part = zip->read(rel.target);
        if (!part) {
            if (part.error().message == kUnpackedTooLarge) return Outcome(std::unexpected(part.error()));
            // A strings or styles part that cannot be read for another reason is passed over; the
            // sheets are then read without shared texts or without date styles.
            continue;
        }
        if (strings) shared = xlsb_shared(*part);
        else date = xlsb_styles(*part);
    }
    // The callback refers to shared, date and base1904, so they have to be filled before this
    // call. Its return type allows a failure, though read_cells for binary records gives none.
    return write_sheets(*zip, sheets, rels, [&](std::string_view part) -> std::expected<std::vector<CellAt>, Failure> {
        return read_cells(part, shared, date, base1904);
    });
}

}  // namespace tidepost::attachments::read

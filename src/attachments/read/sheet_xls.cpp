// xls workbooks (BIFF8): libgsf opens the compound file from memory and
// hands over the "Workbook" stream; our own record reader takes the sheet
// list, the shared strings (continued over CONTINUE records), the number
// formats of the cell styles, the date base and each sheet's cells,
// booleans, errors and cached formula results included. The whole
// workbook reader is here too: xls first, then the zipped formats.
#include "attachments/read/route.hpp"
#include "attachments/read/sheet.hpp"
#include "attachments/read/sheet_grid.hpp"
#include "core/util.hpp"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>

#include <cstring>
#include <map>

namespace tidepost::attachments::read {

namespace {

// `data` is a view into the workbook stream and lives no longer than that text.
struct Record {
    std::uint16_t type = 0;
    std::string_view data;
    std::size_t offset = 0;  // of its header in the stream
};

// The records from `at` on.
struct Stream {
    std::string_view d;
    std::size_t at = 0;
    // A header is two bytes of type and two of data length, low byte first: 09 08 10 00 is type
    // 0x0809 with 16 bytes of data, and the next record starts 20 bytes on. A header or data cut
    // off by the end of the stream gives false and leaves `at` where it was.
    bool next(Record& r) {
        if (at + 4 > d.size()) return false;
        r.offset = at;
        r.type = static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
        std::size_t len = static_cast<unsigned char>(d[at + 2]) | static_cast<unsigned char>(d[at + 3]) << 8;
        if (at + 4 + len > d.size()) return false;
        r.data = d.substr(at + 4, len);
        at += 4 + len;
        return true;
    }
    // Looks at the next type without moving on, which lets the caller stop before a record that is
    // not a CONTINUE. Near the end of the stream it gives 0.
    std::uint16_t peek() const {
        if (at + 4 > d.size()) return 0;
        return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
    }
};

// A record's data in pieces (a record and its CONTINUE records), read as
// one: strings that cross into the next piece start it with a fresh flags
// byte, as BIFF8 writes them.
struct Pieces {
    std::vector<std::string_view> parts;
    std::size_t part = 0, at = 0;
    // Turns false on the first read past the last piece and is not set back. Reads after that give
    // 0, so a loop over a stored count has to test it to end with the data.
    bool ok = true;

    bool advance() {
        // Finished pieces are left on the next read, not right after their last byte, and empty
        // ones are stepped over. `rich_string` relies on this to see that it stands at a border.
        while (part < parts.size() && at >= parts[part].size()) {
            ++part;
            at = 0;
        }
        if (part >= parts.size()) ok = false;
        return ok;
    }
    std::uint8_t byte() {
        if (!advance()) return 0;
        return static_cast<std::uint8_t>(parts[part][at++]);
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
    // Crosses from piece to piece without taking a flags byte, since formatting data is continued
    // without one. Skipping past the end clears `ok`.
    void skip(std::size_t n) {
        while (n > 0 && advance()) {
            auto take = std::min(n, parts[part].size() - at);
            at += take;
            n -= take;
        }
    }
    // XLUnicodeRichExtendedString, the characters continuing across pieces.
    std::string rich_string() {
        std::size_t cch = u16();
        std::uint8_t flags = byte();
        // The sizes of the formatting runs and of the extra block stand before the characters but
        // their bytes come after them, so both are kept for the skip at the end. Without that skip
        // the next string would be read from the wrong place.
        std::size_t runs = (flags & 0x8) ? u16() : 0;
        std::size_t ext = (flags & 0x4) ? u32() : 0;
        std::string out;
        bool high = flags & 1;
        std::vector<char16_t> units;
        units.reserve(std::min<std::size_t>(cch, 1 << 16));
        for (std::size_t i = 0; i < cch && ok; ++i) {
            // Tested just before a character is read, so a string that ends exactly with its piece
            // takes no flags byte from the next one, where a new string begins.
            if (part < parts.size() && at >= parts[part].size()) {
                // a continued string: its next piece opens with its flags
                if (!advance()) break;
                // The width can change in the middle of a string: the part before the border may
                // use one byte for a character and the part after it two.
                high = byte() & 1;
            }
            units.push_back(high ? u16() : byte());
        }
        // Converted in one go at the end, so that a surrogate pair divided between two pieces is
        // still joined.
        append_units(out, units);
        skip(runs * 4 + ext);
        return out;
    }

    static void append_units(std::string& out, const std::vector<char16_t>& u) {
        for (std::size_t i = 0; i < u.size(); ++i) {
            char32_t c = u[i];
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Half a pair on its own
            // has no UTF-8 form and becomes U+FFFD.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
                ++i;
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                c = 0xFFFD;
            }
            core::util::append_utf8(out, c);
        }
    }
};

Pieces one(std::string_view data) { return Pieces{{data}}; }

// An XLUnicodeString (a count of `count_bytes` bytes, a flags byte, the
// characters) at `at` of one record, as UTF-8.
std::string unicode_string(std::string_view data, std::size_t at, int count_bytes = 2) {
    auto p = one(data);
    // An offset past the data clears `ok`; the count then reads as 0 and the text is empty.
    p.skip(at);
    std::size_t cch = count_bytes == 1 ? p.byte() : p.u16();
    bool high = p.byte() & 1;
    std::vector<char16_t> units;
    for (std::size_t i = 0; i < cch && p.ok; ++i) units.push_back(high ? p.u16() : p.byte());
    std::string out;
    Pieces::append_units(out, units);
    return out;
}

Cell text_cell(std::string text) {
    Cell c;
    c.kind = Cell::Kind::Text;
    c.text = std::move(text);
    return c;
}

double f64(std::string_view d, std::size_t at) {
    double v = 0;
    // Copied bytewise because the value can stand at any address. The bytes are used in the
    // machine's own order, so the host has to be little-endian like the file. A record too short
    // for it gives 0.
    if (at + 8 <= d.size()) std::memcpy(&v, d.data() + at, 8);
    return v;
}

std::uint16_t u16(std::string_view d, std::size_t at) {
    // A field past the end of the record reads as 0, so callers check the size themselves where 0
    // would mislead.
    if (at + 2 > d.size()) return 0;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}

std::uint32_t u32(std::string_view d, std::size_t at) { return u16(d, at) | static_cast<std::uint32_t>(u16(d, at + 2)) << 16; }

// The "Workbook" (or old "Book") stream of a compound file, or nothing.
std::optional<std::string> workbook_stream(std::string_view bytes) {
    // The static runs `gsf_init` once, on the first call, even when several threads arrive
    // together.
    static const bool initialised = [] {
        gsf_init();
        return true;
    }();
    (void)initialised;
    // Checked first, so zipped workbooks are turned away without going through libgsf.
    if (!is_compound_file(bytes)) return std::nullopt;
    // FALSE leaves the buffer with the caller: libgsf reads `bytes` in place and does not free it,
    // so it must stay alive until the last unref below.
    GsfInput* input = gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()),
                                           static_cast<gsf_off_t>(bytes.size()), FALSE);
    if (!input) return std::nullopt;
    GError* err = nullptr;
    GsfInfile* ole = gsf_infile_msole_new(input, &err);
    // The compound file holds a reference of its own to the input, so ours can go at once, whether
    // opening it worked or not.
    g_object_unref(input);
    if (err) g_error_free(err);
    if (!ole) return std::nullopt;
    GsfInput* stream = gsf_infile_child_by_name(ole, "Workbook");
    if (!stream) stream = gsf_infile_child_by_name(ole, "Book");
    std::optional<std::string> out;
    if (stream) {
        gsf_off_t size = gsf_input_size(stream);
        // The size comes from the file, so it is checked before memory is set aside for it.
        if (size >= 0 && static_cast<std::uint64_t>(size) <= kMaxInput) {
            std::string data(static_cast<std::size_t>(size), '\0');
            if (size == 0 || gsf_input_read(stream, static_cast<std::size_t>(size), reinterpret_cast<guint8*>(data.data())))
                out = std::move(data);
        }
        g_object_unref(stream);
    }
    g_object_unref(ole);
    return out;
}

struct Sheet {
    std::string name;
    std::uint32_t offset = 0;
    std::uint8_t kind = 0;  // 0 worksheet, 2 chart, 6 VBA module, 1 macro sheet
};

}  // namespace

std::optional<Outcome> read_xls(std::string_view bytes) {
    // The record and string views below point into this text, so it must live until the function
    // returns.
    auto data = workbook_stream(bytes);
    if (!data) return std::nullopt;
    std::string_view d = *data;
    Stream s{d};
    Record r;
    // the globals: a BIFF8 BOF first
    if (!s.next(r) || r.type != 0x0809 || u16(r.data, 0) != 0x0600) return std::nullopt;
    std::vector<Sheet> sheets;
    std::vector<std::string> sst;
    std::map<std::uint16_t, std::string> formats;
    // Holds one number format id for each XF record, in file order; a cell names its style by
    // position in this list.
    std::vector<std::uint16_t> xf_format;
    bool base1904 = false;
    while (s.next(r) && r.type != 0x000A) {
        switch (r.type) {
        // The result is nothing rather than a failure, so `sheet_text` goes on to the zipped
        // readers.
        case 0x002F: return std::nullopt;  // FILEPASS: an encrypted workbook
        case 0x0022: base1904 = u16(r.data, 0) == 1; break;
        case 0x0085: {  // BOUNDSHEET8
            Sheet sh;
            // The offset counts from the start of the whole stream, which is why each sheet can be
            // opened on its own later.
            sh.offset = u32(r.data, 0);
            sh.kind = r.data.size() > 5 ? static_cast<std::uint8_t>(r.data[5]) : 0;
            sh.name = unicode_string(r.data, 6, 1);
            sheets.push_back(std::move(sh));
            break;
        }
        case 0x041E: {  // FORMAT
            formats[u16(r.data, 0)] = unicode_string(r.data, 2);
            break;
        }
        // A record too short still adds an entry, with id 0; leaving it out would shift the styles
        // of all cells after it.
        case 0x00E0: xf_format.push_back(u16(r.data, 2)); break;  // XF
        case 0x00FC: {  // SST and its CONTINUE records
            Pieces p{{r.data}};
            while (s.peek() == 0x003C && s.next(r)) p.parts.push_back(r.data);
            // The first four bytes count the uses of the strings and are not needed; the next four
            // count the strings themselves.
            p.skip(4);
            std::size_t unique = p.u32();
            // The count comes from the file and may be far too high, so the end of the data stops
            // the loop as well.
            for (std::size_t i = 0; i < unique && p.ok; ++i) {
                auto text = p.rich_string();
                // A string cut off by the end is left out. Cells pointing at it then find no entry
                // and are left out in their turn.
                if (p.ok) sst.push_back(std::move(text));
            }
            break;
        }
        default: break;
        }
    }
    // Worked out after all globals are read, so it makes no difference whether a format code
    // stands before or after the styles using it. An id without a code is judged by the id alone.
    std::vector<bool> date;
    for (auto id : xf_format) {
        auto f = formats.find(id);
        date.push_back(is_date_format(id, f == formats.end() ? std::string_view() : f->second));
    }

    Sink out;
    for (const auto& sheet : sheets) {
        if (out.full()) break;
        write_heading(sheet.name, out);
        if (sheet.kind != 0 || sheet.offset >= d.size()) continue;  // charts and modules: heading only
        Stream ss{d, sheet.offset};
        // The offset must lead to the start of a substream; if it does not, the sheet keeps just
        // its heading.
        if (!ss.next(r) || r.type != 0x0809) continue;
        std::vector<CellAt> cells;
        int nested = 0;
        auto add = [&](std::uint16_t row, std::uint16_t col, std::uint16_t xf, Cell c) {
            // The file stores a date as a plain number, and the style alone tells them apart:
            // 45292 with format id 14 becomes 2024-01-01. A style index outside the list leaves
            // the number as it is.
            if (c.kind == Cell::Kind::Float && xf < date.size() && date[xf]) {
                c.kind = Cell::Kind::Date;
                c.date1904 = base1904;
            }
            cells.push_back({row, col, std::move(c)});
        };
        auto number = [](double v) {
            Cell c;
            c.kind = Cell::Kind::Float;
            c.number = v;
            return c;
        };
        std::optional<CellAt> pending_string;  // a formula whose text follows in STRING
        while (ss.next(r)) {
            if (r.type == 0x0809) {
                ++nested;  // an embedded chart's substream
                continue;
            }
            if (r.type == 0x000A) {
                // The comparison uses the count before it is lowered. At 0 this is the end of the
                // sheet itself; at 1 it closes an embedded chart and brings the count back to 0,
                // so cells are read again.
                if (nested-- == 0) break;
                continue;
            }
            if (nested > 0) continue;
            // Has to come before the size check and the reading of row and column, because these
            // bytes are already the text.
            if (r.type == 0x0207 && pending_string) {  // STRING after its FORMULA (it has no row or column of its own)
                add(pending_string->row, static_cast<std::uint16_t>(pending_string->col),
                    static_cast<std::uint16_t>(pending_string->cell.integer), text_cell(unicode_string(r.data, 0)));
                pending_string.reset();
                continue;
            }
            // Row, column and style take 6 bytes; anything shorter is no cell record.
            if (r.data.size() < 6) continue;
            auto row = u16(r.data, 0), col = u16(r.data, 2), xf = u16(r.data, 4);
            switch (r.type) {
            case 0x00FD: {  // LABELSST
                auto i = u32(r.data, 6);
                if (i < sst.size()) add(row, col, xf, text_cell(sst[i]));
                break;
            }
            case 0x0204:    // LABEL
            case 0x00D6: {  // RSTRING
                add(row, col, xf, text_cell(unicode_string(r.data, 6)));
                break;
            }
            case 0x0203: add(row, col, xf, number(f64(r.data, 6))); break;  // NUMBER
            case 0x027E: add(row, col, xf, number(rk_number(u32(r.data, 6)))); break;  // RK
            case 0x00BD: {  // MULRK: row, first column, (xf, rk) pairs, last column
                // Row and first column take 4 bytes, each pair 6 and the last column 2. For three
                // cells that is 24 bytes, and (24 - 6) / 6 gives 3; pair k has its style at 4 + 6k
                // and its number at 6 + 6k.
                std::size_t pairs = (r.data.size() - 6) / 6;
                for (std::size_t k = 0; k < pairs; ++k)
                    add(row, static_cast<std::uint16_t>(col + k), u16(r.data, 4 + k * 6),
                        number(rk_number(u32(r.data, 6 + k * 6))));
                break;
            }
            case 0x0205: {  // BOOLERR
                if (r.data.size() < 8) break;
                Cell c;
                auto v = static_cast<std::uint8_t>(r.data[6]);
                // Byte 7 tells how to read byte 6: as an error code when it is set, otherwise as a
                // boolean.
                if (r.data[7]) {
                    c.kind = Cell::Kind::Error;
                    c.text = error_code(v);
                } else {
                    c.kind = Cell::Kind::Bool;
                    c.flag = v != 0;
                }
                add(row, col, xf, std::move(c));
                break;
            }
            case 0x0006: {  // FORMULA: its cached result
                if (r.data.size() < 14) break;
                Cell c;
                // The result fills bytes 6 to 13. As a double, 0xFFFF in the top two bytes would
                // be NaN, so the mark cannot be mistaken for a number; with it, byte 6 gives the
                // kind of result and byte 8 its value.
                if (u16(r.data, 12) != 0xFFFF) {
                    add(row, col, xf, number(f64(r.data, 6)));
                    break;
                }
                switch (static_cast<std::uint8_t>(r.data[6])) {
                // `integer` carries the style index until the text arrives. Other records in
                // between leave the formula waiting; if no STRING follows, no cell is added.
                case 0: pending_string = CellAt{row, col, {}}; pending_string->cell.integer = xf; break;
                case 1:
                    c.kind = Cell::Kind::Bool;
                    c.flag = r.data[8] != 0;
                    add(row, col, xf, std::move(c));
                    break;
                case 2:
                    c.kind = Cell::Kind::Error;
                    c.text = error_code(static_cast<std::uint8_t>(r.data[8]));
                    add(row, col, xf, std::move(c));
                    break;
                default: break;  // an empty text
                }
                break;
            }
            default: break;
            }
        }
        // The cells may have been found in any order, since `write_grid` sorts them. A sheet
        // without any leaves just its heading.
        write_grid(std::move(cells), out);
    }
    return Outcome(out.take());
}

Outcome sheet_text(std::string_view bytes) {
    // A failure from `read_xls` would be final; the zipped formats are tried when it gives
    // nothing.
    if (auto r = read_xls(bytes)) return std::move(*r);
    return zipped_sheet_text(bytes);
}

}  // namespace tidepost::attachments::read

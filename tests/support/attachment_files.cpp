// The attachment fixtures.
#include "support/attachment_files.hpp"

#include "core/base64.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tidepost::testsupport {

namespace {

// Appends the low 16 bits of `v`, low byte first, as ZIP stores its numbers. Higher bits are
// dropped: 0x12345 comes out as 45 23.
void le16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, so 0x04034b50 becomes 50 4B 03 04, the "PK" signature of a local
// header.
void le32(std::string& out, std::uint32_t v) {
    le16(out, v & 0xFFFF);
    le16(out, v >> 16);
}

// The negative window size makes zlib leave out its own header and checksum, because a ZIP entry
// holds bare deflate data and keeps its CRC in the headers.
std::string raw_deflate(std::string_view data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case lets a single Z_FINISH call take all the input; `total_out` then
    // cuts off the unused tail.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

// Stands for `size` zero bytes without ever holding them all: one block of zeros is fed to deflate
// again and again. The returned `data` is not the plain content, so it only makes sense to code
// that strips the marker, as `zip_file` and `pdf_file` do.
ZipEntry zero_entry(std::string name, std::uint64_t size) {
    // packed here (once per size: a GiB takes seconds) and carried in
    // `data` behind a marker the writer knows
    static std::mutex lock;
    static std::map<std::uint64_t, ZipEntry> made;
    // Held through the packing too, so a second caller asking for the same size waits and then
    // gets the kept copy.
    std::lock_guard guard(lock);
    if (auto it = made.find(size); it != made.end()) {
        // The kept entry carries the name of whoever asked first, so the copy is renamed and the
        // map stays as it was.
        auto e = it->second;
        e.name = std::move(name);
        return e;
    }
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(1 << 20, '\0'), out, chunk(1 << 16, '\0');
    std::uint32_t crc = 0;
    std::uint64_t left = size;
    while (true) {
        // Blocks are at most 1 MiB. A size of 1.5 MiB takes two rounds, 1048576 and 524288 bytes,
        // with the CRC carried from one to the next. A size of 0 still makes one round, which
        // writes a valid empty stream.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n)));
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(n);
        // The block that uses up the last bytes must carry Z_FINISH, or the deflate stream would
        // have no end mark.
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A full output chunk means deflate may hold more, so it is called again until it leaves
        // room to spare.
        do {
            z.next_out = reinterpret_cast<Bytef*>(chunk.data());
            z.avail_out = static_cast<uInt>(chunk.size());
            deflate(&z, flush);
            out.append(chunk.data(), chunk.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (left == 0) break;
    }
    deflateEnd(&z);
    ZipEntry e;
    e.name = std::move(name);
    e.method = ZipEntry::Method::Deflated;
    e.crc = crc;
    // "\0PACKED" + size + packed bytes: already deflated
    e.data = std::string("\0PACKED", 7) + std::to_string(size) + "\n" + out;
    made[size] = e;
    return e;
}

// Builds the archive in one pass: each entry's local header and data go to `out` while its
// directory record gathers in `central`, which is appended at the end. Sizes and offsets are
// 32-bit with no ZIP64 records, so the entries and the whole file must stay below 4 GiB.
std::string zip_file(const std::vector<ZipEntry>& entries) {
    std::string out, central;
    for (const auto& e : entries) {
        std::string packed;
        std::uint64_t size = e.data.size();
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        std::uint16_t method = 0;
        // The number between marker and newline is the unpacked size for the headers. For
        // "\0PACKED1048576\n" the newline is at 14, so 7 digits are read from position 7 and the
        // deflate data starts at 15.
        if (e.data.starts_with(std::string_view("\0PACKED", 7))) {
            auto nl = e.data.find('\n');
            size = std::stoull(e.data.substr(7, nl - 7));
            packed = e.data.substr(nl + 1);
            method = 8;
        } else if (e.method == ZipEntry::Method::Deflated) {
            packed = raw_deflate(e.data);
            method = 8;
        } else if (e.method == ZipEntry::Method::Zstd) {
            // The buffer first gets the largest size zstd may need, then shrinks to what it wrote.
            packed.resize(ZSTD_compressBound(e.data.size()));
            packed.resize(ZSTD_compress(packed.data(), packed.size(), e.data.data(), e.data.size(), 3));
            method = 93;
        } else {
            packed = e.data;
        }
        // A CRC set on the entry wins over the computed one. Packed entries depend on this, since
        // the sum above ran over the marker and the packed bytes, not over the zeros.
        if (e.crc) crc = *e.crc;
        std::uint16_t flags = 0x0800;  // UTF-8 names
        std::string extra;
        // Encryption is only declared in the headers; the data itself is written as packed above.
        if (e.zipcrypto || e.aes) flags |= 1;
        // The AES extra field is 4 bytes of id and length plus 7 of content. It has to take the
        // real compression method before `method` turns into 99, the value that tells readers to
        // look for it here.
        if (e.aes) {
            le16(extra, 0x9901);
            le16(extra, 7);
            le16(extra, 2);
            extra += "AE";
            extra += static_cast<char>(3);
            le16(extra, method);
            method = 99;
        }
        // Taken before the local header is written, because the directory must point at that
        // header's first byte.
        std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        // Writes both kinds of header from the same values, so the two cannot disagree. The
        // directory form adds a version field in front and the comment, disk, attribute and offset
        // fields behind, making 46 fixed bytes against 30.
        auto header = [&](std::string& h, bool central_entry) {
            le32(h, central_entry ? 0x02014b50 : 0x04034b50);
            if (central_entry) le16(h, 20);
            le16(h, 20);
            le16(h, flags);
            le16(h, method);
            le16(h, 0);
            le16(h, 0x21);
            le32(h, crc);
            le32(h, static_cast<std::uint32_t>(packed.size()));
            le32(h, static_cast<std::uint32_t>(size));
            le16(h, static_cast<std::uint32_t>(e.name.size()));
            le16(h, static_cast<std::uint32_t>(extra.size()));
            if (central_entry) {
                le16(h, 0);
                le16(h, 0);
                le16(h, 0);
                le32(h, 0);
                le32(h, offset);
            }
            h += e.name;
            h += extra;
        };
        header(out, false);
        out += packed;
        header(central, true);
    }
    std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    // The end record closes the file with a comment length of 0. It gives the entry count twice,
    // for this disk and in total, which are equal in a single-file archive.
    le32(out, 0x06054b50);
    le16(out, 0);
    le16(out, 0);
    le16(out, static_cast<std::uint32_t>(entries.size()));
    le16(out, static_cast<std::uint32_t>(entries.size()));
    le32(out, static_cast<std::uint32_t>(central.size()));
    le32(out, cd_offset);
    le16(out, 0);
    return out;
}

// Paragraph text goes in as it stands, so an ampersand or angle bracket must arrive already
// escaped for the XML to be well formed.
std::string document_xml(const std::vector<std::string>& paragraphs) {
    std::string body;
    for (const auto& p : paragraphs) body += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
           body + "</w:body></w:document>";
}

// `method` applies to the document part alone; the content types part is deflated whatever is
// asked.
std::string docx_file(std::string_view xml, ZipEntry::Method method) {
    return zip_file({{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>", ZipEntry::Method::Deflated},
                     {"word/document.xml", std::string(xml), method}});
}

// Objects get their numbers from their place in `objects`, while references are written as
// computed numbers, so the order of the pushes must match. With two pages, the pages are 4 and 6,
// their contents 5 and 7, and an image is 8.
std::string pdf_file(const PdfOptions& o) {
    std::vector<std::string> objects;  // bodies of objects 1..n
    // 1 catalog, 2 pages, 3 font, then per page: page + contents
    std::vector<std::string> pages = o.pages;
    // These variants use one page of their own and ignore the texts given.
    if (o.image_only || o.inflating_stream || o.busy_times) pages = {""};
    if (pages.empty()) pages = {""};
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 4 + i * 2);
    // The page tree node lists itself as a child, so a reader that follows children without
    // remembering where it has been never gets to the end.
    if (o.looping_tree) kids += "2 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size() + (o.looping_tree ? 1 : 0)));
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::size_t image_obj = 4 + pages.size() * 2;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::string content;
        std::string filter;
        if (o.image_only) content = "q 100 0 0 100 50 50 cm /Im1 Do Q";
        else if (!pages[i].empty()) content = fmt::format("BT /F1 12 Tf 72 720 Td ({}) Tj ET", pages[i]);
        if (o.inflating_stream) {
            // a content stream of spaces that inflates to the size asked
            auto bomb = zero_entry("x", o.inflating_stream);
            // Only the deflate data after the marker line belongs in the PDF. It inflates to zero
            // bytes, which PDF counts as white space, so the page draws nothing.
            auto nl = bomb.data.find('\n');
            std::string raw = bomb.data.substr(nl + 1);
            // a zlib wrapper around the raw deflate data
            content = std::string("\x78\x9c", 2) + raw + std::string(4, '\0');
            filter = " /Filter /FlateDecode";
        }
        std::string resources = "/Resources << /Font << /F1 3 0 R >>";
        if (o.image_only) resources += fmt::format(" /XObject << /Im1 {} 0 R >>", image_obj);
        resources += " >>";
        if (o.busy_times) content = o.busy_content;
        std::string contents = fmt::format("{} 0 R", 5 + i * 2);
        // The page names the same stream many times, so a reader runs it that often though the
        // file holds it once. Three times on the first page gives "[5 0 R 5 0 R 5 0 R ]".
        if (o.busy_times) {
            const auto one = contents + " ";
            contents = "[";
            for (std::size_t k = 0; k < o.busy_times; ++k) contents += one;
            contents += "]";
        }
        objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] {} /Contents {} >>",
                                      resources, contents));
        objects.push_back(fmt::format("<< /Length {}{} >>\nstream\n{}\nendstream", content.size(), filter, content));
    }
    if (o.image_only) {
        // 8 by 8 pixels of three bytes each, 192 in all, matching the width, height and colour
        // space declared below.
        std::string pixels(8 * 8 * 3, '\x80');
        objects.push_back(fmt::format(
            "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
            "/Length {} >>\nstream\n{}\nendstream",
            pixels.size(), pixels));
    }
    // Pads the file with an object nothing refers to, added last so that no other number shifts.
    // The xorshift noise hardly compresses and, from its fixed start value, is the same in every
    // run; that value must not be zero, or every byte would be.
    if (o.filler) {
        std::string noise(o.filler, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15u;
        for (auto& c : noise) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x);
        }
        objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", noise.size(), noise));
    }
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The cross-reference table needs the byte position of each object, so it is noted just
        // before the object is written.
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    auto xref = out.size();
    // The count is one more than the objects because entry 0 heads the free list. Each entry must
    // be exactly 20 bytes, hence the padded offset and the space before the newline.
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (auto off : offsets) out += fmt::format("{:010} 00000 n \n", off);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return out;
}

// Needs `qpdf` on the path. Its arguments are read one per line, so a password cannot contain a
// line break; any exit status but 0 throws.
std::string encrypted_pdf(std::string_view pdf, std::string_view user, std::string_view owner, int bits) {
    TempDir dir("tidepost-pdf");
    write_file(dir / "in.pdf", pdf);
    // arguments through a file of its own: qpdf reads @file, so no shell
    // quoting of the passwords is needed
    std::string args = fmt::format("--encrypt\n{}\n{}\n{}\n--\n{}\n{}\n", user, owner, bits, (dir / "in.pdf").string(),
                                   (dir / "out.pdf").string());
    write_file(dir / "args", args);
    std::string cmd = "qpdf @" + (dir / "args").string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("qpdf could not encrypt the PDF");
    return read_file(dir / "out.pdf");
}

// The first call has node write all the workbooks into a folder kept until the process ends; later
// calls only read from it. The lock keeps two threads from starting the script at once.
std::string workbook(std::string_view file_name) {
    static std::mutex lock;
    static std::optional<TempDir> dir;
    std::lock_guard guard(lock);
    if (!dir) {
        dir.emplace("tidepost-workbooks");
        std::string tools = std::string(TIDEPOST_SOURCE_DIR) + "/tests/tools/workbooks";
        std::string cmd = "node " + tools + "/make-workbooks.mjs " + dir->path().string() + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("the workbooks could not be written (npm ci in tests/tools/workbooks?)");
    }
    return read_file(dir->path() / std::string(file_name));
}

std::string mail_with_attachments(const std::vector<MailPart>& parts) {
    std::string raw = "From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
    for (const auto& p : parts) {
        // base64 lines of 76 characters, as mail carries them
        const auto text = core::base64::encode(p.bytes);
        std::string lines;
        // Every line ends in CRLF, the last one too, so the next boundary starts on a line of its
        // own. 100 bytes encode to 136 characters, split as 76 and 60.
        for (std::size_t i = 0; i < text.size(); i += 76) lines.append(text, i, 76).append("\r\n");
        raw += fmt::format("--XX\r\nContent-Type: {}\r\nContent-Disposition: attachment; filename=\"{}\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\n{}",
                           p.type, p.name, lines);
    }
    return raw + "--XX--\r\n";
}

}  // namespace tidepost::testsupport

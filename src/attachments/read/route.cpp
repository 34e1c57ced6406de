// The routing rules and the clean-up of extracted texts.
#include "attachments/read/route.hpp"

#include "core/util.hpp"

#include <array>
#include <vector>

namespace tidepost::attachments::read {

namespace util = core::util;

// The last dot decides, so "a.tar.GZ" gives "gz" and "name." gives an empty text. A name without a
// dot is its own extension, which is why a file called just "pdf" is routed as a PDF.
std::string extension(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    return util::ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
}

std::string media_type(std::string_view content_type) {
    auto semi = content_type.find(';');
    // Without a ";" `semi` is npos and the substr takes the whole text, so a bare "text/plain"
    // needs no case of its own.
    return util::ascii_lower(util::trim(content_type.substr(0, semi)));
}

// The order settles names and types that disagree. "a.docx" declared "application/pdf" is a PDF,
// since that type is asked first; "a.pdf" declared as a wordprocessingml type is a PDF too, since
// the extension is asked before that type. Moving a rule changes such answers.
Route route(std::string_view file_name, std::string_view content_type) {
    const auto ext = extension(file_name);
    const auto media = media_type(content_type);
    auto has = [&](std::string_view part) { return media.find(part) != std::string::npos; };
    if (media == "application/pdf") return Route::Pdf;
    if (ext == "docx") return Route::Docx;
    if (ext == "pdf") return Route::Pdf;
    if (has("wordprocessingml")) return Route::Docx;
    if (ext == "xls") return Route::Sheet;
    if (media == "application/vnd.ms-excel") return Route::Sheet;
    if (ext == "xlsx" || ext == "xlsm") return Route::Sheet;
    if (has("spreadsheetml")) return Route::Sheet;
    if (ext == "eml") return Route::Mail;
    if (media == "message/rfc822") return Route::Mail;
    // Standing after the extension rules above, this leaves "a.xlsx" declared "text/plain" to the
    // sheet reader.
    if (media.starts_with("text/")) return Route::Text;
    for (std::string_view t : {"txt", "csv", "xml", "htm", "html", "json", "md"})
        if (ext == t) return Route::Text;
    return Route::None;
}

bool is_compound_file(std::string_view bytes) { return bytes.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"); }

// The content is looked at for sheets alone: an xls workbook often carries another name, and its
// signature tells it apart from the zipped formats.
Reader reader_for(Route how, std::string_view content) {
    if (how == Route::Mail || (how == Route::Sheet && is_compound_file(content))) return Reader::Mail;
    return Reader::Documents;
}

bool is_pdf(std::string_view file_name, std::string_view content_type) {
    if (media_type(content_type) == "application/pdf") return true;
    auto lower = util::ascii_lower(file_name);
    // Here the dot is needed, unlike in `extension`: ".pdf" itself passes with its 4 bytes, while
    // a file named just "pdf" does not.
    return lower.size() > 3 && lower.ends_with(".pdf");
}

namespace {

// The digits are not turned into a number, so a page count of any length passes. An empty word
// fails.
bool digits(std::string_view w) {
    if (w.empty()) return false;
    for (char c : w)
        if (c < '0' || c > '9') return false;
    return true;
}

// The words are views into `s` and live no longer than its text. Spaces are judged by decoded
// character, so `i` moves by the character's byte length `n`.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size()) {
            auto [c, n] = util::next_char(s, i);
            if (!util::is_space(c)) break;
            i += n;
        }
        std::size_t start = i;
        while (i < s.size()) {
            auto [c, n] = util::next_char(s, i);
            if (util::is_space(c)) break;
            i += n;
        }
        // After trailing spaces `start` is already the end of the text, and no empty word is
        // added.
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

}  // namespace

bool is_page_marker(std::string_view line) {
    auto t = util::trim(line);
    // With fewer than 4 bytes the two "--" would overlap: "---" both starts and ends with them.
    // The check also keeps `t.size() - 4` below from wrapping around.
    if (t.size() < 4 || !t.starts_with("--") || !t.ends_with("--")) return false;
    auto w = words(t.substr(2, t.size() - 4));
    return w.size() == 3 && digits(w[0]) && w[1] == "of" && digits(w[2]);
}

std::string strip_pdf_page_markers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool first = true;
    std::size_t start = 0;
    while (true) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!is_page_marker(line)) {
            // The line feed goes before each kept line but the first, so a dropped marker takes
            // one line feed with it: "a\n-- 1 of 2 --\nb" becomes "a\nb". A line feed at the very
            // end stays, as an empty last line.
            if (!first) out += '\n';
            out += line;
            first = false;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::string clean(std::string_view file_name, std::string_view content_type, std::string_view text) {
    if (!is_pdf(file_name, content_type)) return std::string(util::trim(text));
    // Line ends first (form feeds, CR LF, and CRs standing before a line
    // feed), then the page markers, then the runs of line feeds: in this
    // order the result is its own clean-up, which marker lines cut by form
    // feeds or CR CR LF would otherwise not be.
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\f') c = '\n';
        if (c == '\r') {
            // `j` finds the end of the run of CRs. In "a\r\r\nb" both CRs go and the line feed
            // stays; in "a\rb" no line feed follows and the CR is kept.
            std::size_t j = i;
            while (j < text.size() && text[j] == '\r') ++j;
            if (j < text.size() && (text[j] == '\n' || text[j] == '\f')) {
                i = j - 1;  // the CRs go; the line feed or form feed comes next
                continue;
            }
        }
        lines += c;
    }
    auto stripped = strip_pdf_page_markers(lines);
    std::string out;
    out.reserve(stripped.size());
    std::size_t run = 0;  // line feeds in a row so far
    for (char c : stripped) {
        if (c == '\n') {
            // The third line feed in a row and those after it are dropped, so at most one blank
            // line stays between two texts.
            if (++run > 2) continue;
        } else {
            run = 0;
        }
        out += c;
    }
    return std::string(util::trim(out));
}

}  // namespace tidepost::attachments::read

// The pull tokenizer. One pass over the text, no recursion; element names
// and references point into the document.
#include "attachments/read/xml_pull.hpp"

#include "attachments/read/result.hpp"
#include "core/util.hpp"

#include <fmt/format.h>

namespace tidepost::attachments::read {

namespace {

// Ends a name at white space or at a character with a role in markup. All other bytes pass, the
// colon of a prefix and the bytes of UTF-8 sequences included, so names are not checked against
// XML's own grammar.
bool name_char(char c) {
    return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>' || c == '=' || c == '<' ||
             c == '"' || c == '\'' || c == '&' || c == ';');
}

}  // namespace

// "w:p" gives "p", and a name without a colon comes back whole. Only the first colon cuts, so
// "a:b:c" gives "b:c". The result is a view into the argument.
std::string_view XmlPull::local(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Takes the reference's body without "&" and ";". "#38" and "#x26" both work out to 38 and give
// "&". An entity the document declares itself gives nothing, since declarations are skipped
// unread, and the caller decides what to put in its place.
std::optional<std::string> XmlPull::resolve(std::string_view r) {
    if (r == "lt") return "<";
    if (r == "gt") return ">";
    if (r == "amp") return "&";
    if (r == "apos") return "'";
    if (r == "quot") return "\"";
    if (r.size() < 2 || r[0] != '#') return std::nullopt;
    std::uint32_t cp = 0;
    // Only a lower-case "x" marks hexadecimal, as in XML. "#X26" is taken as decimal and fails at
    // the "X".
    bool hex = r[1] == 'x';
    auto digits = r.substr(hex ? 2 : 1);
    // Eight digits are the most that cannot overflow `cp`: FFFFFFFF just fits into 32 bits.
    // Leading zeros count towards the eight.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    }
    // the characters XML allows
    bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
              (cp >= 0x10000 && cp <= 0x10FFFF);
    // This also turns away NUL, the surrogates and values past 0x10FFFF, so `append_utf8` gets
    // only code points that have a UTF-8 form.
    if (!ok) return std::nullopt;
    std::string out;
    core::util::append_utf8(out, cp);
    return out;
}

void XmlPull::append_normalised(std::string& out, std::string_view text) {
    core::util::append_unix_lines(out, text);
}

// Ends the tokenizer, so the call after an error gives Eof. For an unfinished or mismatched tag
// the offset is that of its "<", because `pos_` moves only once a tag's checks have passed.
XmlPull::Token XmlPull::error(std::string what) {
    done_ = true;
    Token t;
    t.kind = Kind::Error;
    t.error = fmt::format("XML error at byte {}: {}", pos_, what);
    return t;
}

XmlPull::Token XmlPull::next() {
    // Eof also follows an Error or TooDeep token. A caller has to act on that first token, or a
    // document cut short looks like a complete one.
    if (done_) return {};
    const auto n = xml_.size();
    while (pos_ < n) {
        char c = xml_[pos_];
        if (c == '&') {
            auto semi = xml_.find(';', pos_ + 1);
            // The ";" must come before the next markup. In "&amp<b>;" the "<" is found first, so
            // the reference counts as unfinished and does not swallow the tag.
            auto bad = xml_.find_first_of("<&", pos_ + 1);
            if (semi == std::string_view::npos || (bad != std::string_view::npos && bad < semi))
                return error("a reference without its \";\"");
            Token t;
            t.kind = Kind::Reference;
            t.name = xml_.substr(pos_ + 1, semi - pos_ - 1);
            pos_ = semi + 1;
            if (t.name.empty()) return error("an empty reference");
            return t;
        }
        if (c != '<') {
            auto end = xml_.find_first_of("<&", pos_);
            if (end == std::string_view::npos) end = n;
            Token t;
            t.kind = Kind::Text;
            t.text = xml_.substr(pos_, end - pos_);
            pos_ = end;
            // With no element open the run is dropped and the loop goes on to the markup after it.
            if (open_.empty()) continue;  // white space around the root
            return t;
        }
        auto rest = xml_.substr(pos_);
        // processing instructions, comments and CDATA add nothing
        struct Skipped {
            std::string_view open, close, what;
        };
        // These openers are tried before the plain "<!" branch below. That branch would take a
        // comment or CDATA section for a declaration and end it at its first ">".
        static constexpr Skipped kSkipped[] = {{"<?", "?>", "a processing instruction"},
                                               {"<!--", "-->", "a comment"},
                                               {"<![CDATA[", "]]>", "a CDATA section"}};
        const Skipped* skipped = nullptr;
        for (const auto& k : kSkipped)
            if (rest.starts_with(k.open)) skipped = &k;
        if (skipped) {
            // The search starts behind the opener, so "<!-->" does not close itself with its own
            // dashes.
            auto end = xml_.find(skipped->close, pos_ + skipped->open.size());
            if (end == std::string_view::npos) return error(fmt::format("{} that never ends", skipped->what));
            pos_ = end + skipped->close.size();
            continue;
        }
        if (rest.starts_with("<!")) {
            // a declaration or document type, with its internal subset
            std::size_t i = pos_ + 2;
            // A ">" ends the declaration only outside quotes and brackets. In <!DOCTYPE a
            // [<!ENTITY b "]>">]> the quoted "]>" is passed over, the ">" of the entity is met at
            // depth 1, and the last ">" at depth 0 ends it.
            int brackets = 0;
            char quote = 0;
            for (; i < n; ++i) {
                char d = xml_[i];
                if (quote) {
                    if (d == quote) quote = 0;
                } else if (d == '"' || d == '\'') quote = d;
                else if (d == '[') ++brackets;
                else if (d == ']') --brackets;
                else if (d == '>' && brackets <= 0) break;
            }
            if (i >= n) return error("a declaration that never ends");
            pos_ = i + 1;
            continue;
        }
        if (rest.starts_with("</")) {
            std::size_t i = pos_ + 2;
            while (i < n && name_char(xml_[i])) ++i;
            auto name = xml_.substr(pos_ + 2, i - pos_ - 2);
            while (i < n && (xml_[i] == ' ' || xml_[i] == '\t' || xml_[i] == '\r' || xml_[i] == '\n')) ++i;
            if (i >= n || xml_[i] != '>') return error("an end tag that never ends");
            if (open_.empty()) return error(fmt::format("an end tag </{}> with no element open", name));
            // Names are compared with their prefixes, byte for byte, so "</x:a>" does not close
            // "<a>".
            if (open_.back() != name)
                return error(fmt::format("expected </{}>, found </{}>", open_.back(), name));
            open_.pop_back();
            pos_ = i + 1;
            Token t;
            t.kind = Kind::End;
            t.name = name;
            return t;
        }
        // a start or empty element; attribute values may hold ">"
        std::size_t i = pos_ + 1;
        while (i < n && name_char(xml_[i])) ++i;
        auto name = xml_.substr(pos_ + 1, i - pos_ - 1);
        if (name.empty()) return error("a \"<\" that starts no tag");
        char quote = 0;
        for (; i < n; ++i) {
            char d = xml_[i];
            if (quote) {
                if (d == quote) quote = 0;
            } else if (d == '"' || d == '\'') quote = d;
            else if (d == '<') return error(fmt::format("a \"<\" inside the tag <{}>", name));
            else if (d == '>') break;
        }
        if (i >= n) return error(fmt::format("the tag <{}> never ends", name));
        // For "<a/>" at offset 0, `i` is 3, the slash stands at 2 and the name ends at 1, so the
        // element is empty. A slash inside a quoted value does not count, as the closing quote
        // then stands before the ">".
        bool empty = xml_[i - 1] == '/' && i - 1 > pos_ + name.size();
        pos_ = i + 1;
        // An empty root does not enter `open_`, so this flag is what tells such a document from
        // one without any element.
        seen_root_ = true;
        Token t;
        t.name = name;
        if (empty) {
            t.kind = Kind::Empty;
            return t;
        }
        // Checked before the push, so `open_` holds at most `kMaxXmlDepth` names. Empty elements
        // have returned above and do not count towards the depth.
        if (open_.size() >= kMaxXmlDepth) {
            done_ = true;
            t.kind = Kind::TooDeep;
            return t;
        }
        open_.push_back(name);
        t.kind = Kind::Start;
        return t;
    }
    done_ = true;
    if (!open_.empty()) return error(fmt::format("the document ends inside <{}>", open_.back()));
    if (!seen_root_) return error("the document has no element");
    return {};
}

}  // namespace tidepost::attachments::read

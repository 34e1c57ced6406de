// The docx reader: "word/document.xml" out of the ZIP container, its text
// runs ("t"), paragraph ends ("p"), tabs and breaks in order.
#include "attachments/read/docx.hpp"

#include "attachments/read/xml_pull.hpp"
#include "attachments/read/zip.hpp"
#include "core/util.hpp"

namespace tidepost::attachments::read {

// Turns a docx into plain text: docx_text opens the archive and reads its main XML entry, then
// document_xml_text walks the tokens and gathers text in a bounded sink. An error at any stage
// drops the text gathered so far, while a full sink ends the loop and returns what it holds.
Outcome document_xml_text(std::string_view xml) {
    if (!core::util::utf8_valid(xml)) return std::unexpected(failed("word/document.xml is not valid UTF-8"));
    XmlPull pull(xml);
    Sink out;
    bool in_text = false;
    std::string piece;
    while (!out.full()) {
        auto t = pull.next();
        auto local = XmlPull::local(t.name);
        switch (t.kind) {
        case XmlPull::Kind::Eof:
            return out.take();
        case XmlPull::Kind::Error:
            return std::unexpected(failed(t.error));
        case XmlPull::Kind::TooDeep:
            return std::unexpected(failed(std::string(kTooDeep)));
        case XmlPull::Kind::Start:
            if (local == "t") in_text = true;
            break;
        case XmlPull::Kind::End:
            if (local == "t") in_text = false;
            else if (local == "p") out.append("\n\n");
            break;
        case XmlPull::Kind::Empty:
            // A self-closing element arrives as one Empty token with no End after it, so an empty
            // paragraph must add its break here.
            if (local == "p") out.append("\n\n");
            else if (local == "tab") out.append('\t');
            else if (local == "br" || local == "cr") out.append('\n');
            break;
        case XmlPull::Kind::Text:
            // Characters outside a "t" element, such as indentation between tags, are dropped.
            if (in_text) {
                piece.clear();
                XmlPull::append_normalised(piece, t.text);
                out.append(piece);
            }
            break;
        case XmlPull::Kind::Reference:
            // An entity splits a run: "a&amp;b" comes as text, reference, text, and the three
            // appends rejoin it.
            if (in_text)
                if (auto r = XmlPull::resolve(t.name)) out.append(*r);
            break;
        }
    }
    return out.take();
}

Outcome docx_text(std::string_view bytes) {
    auto zip = Zip::open(bytes);
    if (!zip) return std::unexpected(zip.error());
    auto xml = zip->read("word/document.xml");
    if (!xml) return std::unexpected(xml.error());
    return document_xml_text(*xml);
}

}  // namespace tidepost::attachments::read

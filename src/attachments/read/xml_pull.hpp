// A small XML pull tokenizer for documents read in the attachment readers:
// start, end and empty elements (end-tag names checked against the open
// ones), text with its entity and character references left for the
// caller, and nothing else (comments, CDATA, declarations, processing
// instructions and document types are skipped). It never loads anything,
// expands no entity and stops at `kMaxXmlDepth` open elements.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::attachments::read {

class XmlPull {
public:
    enum class Kind { Start, End, Empty, Text, Reference, Eof, Error, TooDeep };
    struct Token {
        Kind kind = Kind::Eof;
        std::string_view name;  // element name, or the reference's body ("amp", "#38")
        std::string_view text;  // raw text (line ends not yet normalised)
        std::string error;      // for Error
    };

    explicit XmlPull(std::string_view xml) : xml_(xml) {}
    Token next();

    // The local name: after the first ":".
    static std::string_view local(std::string_view name);
    // A reference's characters: the five named entities and character
    // references; nothing for any other.
    static std::optional<std::string> resolve(std::string_view reference);
    // Text with CR LF and lone CR made LF.
    static void append_normalised(std::string& out, std::string_view text);

private:
    Token error(std::string what);
    std::string_view xml_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;
    bool seen_root_ = false;
    bool done_ = false;
};

}  // namespace tidepost::attachments::read

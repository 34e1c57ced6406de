// A sent message read back with GMime for tests: its headers, the tree of
// its content types, its leaf parts (with Content-ID or file name) and the
// text of its first body part of a subtype.
#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef struct _GMimeMessage GMimeMessage;

namespace tidepost::testsupport {

class MimeRead {
public:
    explicit MimeRead(const std::string& bytes);
    ~MimeRead();
    MimeRead(const MimeRead&) = delete;
    MimeRead& operator=(const MimeRead&) = delete;

    bool ok() const { return message_ != nullptr; }
    GMimeMessage* message() const { return message_; }
    // A header's value as GMime gives it ("" when absent).
    std::string header(const char* name) const;
    // The decoded Subject.
    std::string subject() const;
    // The tree of content types, as "multipart/mixed[text/plain,image/png]".
    std::string shape() const;
    // "type/subtype", with "[cid=ID]" or "[file=NAME]", of every leaf in order.
    std::vector<std::string> leaves() const;
    // The decoded text of the first body part (no disposition) of `subtype`.
    std::string text(const char* subtype) const;

private:
    GMimeMessage* message_ = nullptr;
};

// The parts of a message's outer multipart exactly as they were sent, cut
// at its boundary lines by RFC 2046 (the line break before a boundary
// belongs to it) with no decoding: each part's header block and body.
struct SentPart {
    std::string headers;  // up to the blank line, unfolded as written
    std::string body;
    // A header's value, first of that name in any letter case ("" when absent).
    std::string header(std::string_view name) const;
};
std::vector<SentPart> sent_parts(const std::string& message);
// Base64 text decoded, line breaks skipped.
std::string from_base64(std::string_view text);

}  // namespace tidepost::testsupport

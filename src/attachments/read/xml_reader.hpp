// libxml2's pull reader over a workbook part in memory, set up for hostile
// files: no network, no DTD loading, no entity substitution, no messages on
// standard error, and at most `kMaxXmlDepth` elements open at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::attachments::read {

class XmlReader {
public:
    enum class Node { Start, End, Text, Done, Error, TooDeep };
    explicit XmlReader(std::string_view xml);
    ~XmlReader();
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    Node next();
    // Of the current node: its local name, whether a start is also its end,
    // its depth (the root is 0), and text.
    std::string_view name() const;
    bool empty() const;
    int depth() const;
    std::string text() const;
    // An attribute by local name, of any namespace or of one whose URI
    // holds `ns`; nothing when there is none.
    std::optional<std::string> attr(std::string_view local, std::string_view ns = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tidepost::attachments::read

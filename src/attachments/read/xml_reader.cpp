// The bounded libxml2 reader.
#include "attachments/read/xml_reader.hpp"

#include "attachments/read/result.hpp"

#include <libxml/xmlreader.h>

namespace tidepost::attachments::read {

namespace {
// libxml2 gives null for a name, value or namespace a node does not have; here that becomes an
// empty view. The view borrows libxml2's string, so callers that keep a value copy it.
std::string_view view(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }
}  // namespace

// Kept on the heap at a fixed address, because libxml2 holds a pointer to it for `on_error`.
struct XmlReader::Impl {
    xmlTextReaderPtr reader = nullptr;
    bool too_deep = false;  // libxml2 stopped at its own nesting bound
    // messages are dropped; the nesting one is remembered
    static void on_error(void* self, const char* message, xmlParserSeverities, xmlTextReaderLocatorPtr) {
        // The return code of a read says only that it failed. The message text is what lets `next`
        // answer TooDeep instead of Error.
        if (message && std::string_view(message).find("Excessive depth") != std::string_view::npos)
            static_cast<Impl*>(self)->too_deep = true;
    }
    ~Impl() {
        if (reader) xmlFreeTextReader(reader);
    }
};

XmlReader::XmlReader(std::string_view xml) : impl_(std::make_unique<Impl>()) {
    // When no reader can be made the pointer stays null, and `next` reports that as Error. The
    // other methods use the pointer unchecked, so they may be called only after `next` has given a
    // node.
    impl_->reader = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
    if (impl_->reader) xmlTextReaderSetErrorHandler(impl_->reader, Impl::on_error, impl_.get());
}

XmlReader::~XmlReader() = default;

XmlReader::Node XmlReader::next() {
    auto* r = impl_->reader;
    if (!r) return Node::Error;
    while (true) {
        int rc = xmlTextReaderRead(r);
        if (rc == 0) return Node::Done;
        if (rc < 0) return impl_->too_deep ? Node::TooDeep : Node::Error;
        switch (xmlTextReaderNodeType(r)) {
        case XML_READER_TYPE_ELEMENT:
            // The root has depth 0, so an element at depth `kMaxXmlDepth` would be one more than
            // allowed. Empty elements are held to this bound too. They come without an End node,
            // which is why callers must ask `empty`.
            if (xmlTextReaderDepth(r) >= static_cast<int>(kMaxXmlDepth)) return Node::TooDeep;
            return Node::Start;
        case XML_READER_TYPE_END_ELEMENT: return Node::End;
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        case XML_READER_TYPE_WHITESPACE: return Node::Text;
        // Comments, processing instructions, document types and entity references are passed over,
        // and the loop reads on.
        default: continue;
        }
    }
}

std::string_view XmlReader::name() const { return view(xmlTextReaderConstLocalName(impl_->reader)); }
bool XmlReader::empty() const { return xmlTextReaderIsEmptyElement(impl_->reader) == 1; }
int XmlReader::depth() const { return xmlTextReaderDepth(impl_->reader); }
std::string XmlReader::text() const { return std::string(view(xmlTextReaderConstValue(impl_->reader))); }

std::optional<std::string> XmlReader::attr(std::string_view local, std::string_view ns) const {
    auto* r = impl_->reader;
    std::optional<std::string> found;
    if (xmlTextReaderMoveToFirstAttribute(r) != 1) return std::nullopt;
    do {
        // The namespace needs only to contain `ns`, so one fragment can match several URIs. The
        // first attribute that fits wins.
        if (view(xmlTextReaderConstLocalName(r)) == local &&
            (ns.empty() || view(xmlTextReaderConstNamespaceUri(r)).find(ns) != std::string_view::npos)) {
            found = std::string(view(xmlTextReaderConstValue(r)));
            break;
        }
    } while (xmlTextReaderMoveToNextAttribute(r) == 1);
    // The walk made an attribute the reader's current node. Without this step `name`, `text` and
    // `depth` would then describe that attribute instead of the element.
    xmlTextReaderMoveToElement(r);
    return found;
}

}  // namespace tidepost::attachments::read

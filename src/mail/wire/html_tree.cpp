#include "mail/wire/html_tree.hpp"

#include "core/util.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace tidepost::mail::wire::html {

namespace {

constexpr int kMaxErrors = 50;

// Every block the parser holds, in a list, so the tree can be freed by
// walking the list instead of the tree.
struct alignas(std::max_align_t) Header {
    Header* prev;
    Header* next;
};

}  // namespace

struct Tree::Blocks {
    Header head{&head, &head};

    static void* allocate(void* self, std::size_t size) {
        auto* b = static_cast<Blocks*>(self);
        auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
        if (!h) throw std::bad_alloc();
        h->prev = &b->head;
        h->next = b->head.next;
        b->head.next->prev = h;
        b->head.next = h;
        return h + 1;
    }
    static void release(void*, void* ptr) {
        if (!ptr) return;
        auto* h = static_cast<Header*>(ptr) - 1;
        h->prev->next = h->next;
        h->next->prev = h->prev;
        std::free(h);
    }
    ~Blocks() {
        for (Header* h = head.next; h != &head;) {
            Header* next = h->next;
            std::free(h);
            h = next;
        }
    }
};

Tree::Tree(std::string_view html, bool fragment) : blocks_(new Blocks()), fragment_(fragment) {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Blocks::allocate;
    options.deallocator = &Blocks::release;
    options.userdata = blocks_;
    options.max_errors = kMaxErrors;
    if (fragment) options.fragment_context = GUMBO_TAG_BODY;
    try {
        output_ = gumbo_parse_with_options(&options, html.data(), html.size());
    } catch (...) {
        delete blocks_;
        throw;
    }
}

// The parser's own clean-up recurses once per level of nesting; freeing
// the blocks it allocated does the same without a stack.
Tree::~Tree() { delete blocks_; }

const GumboNode* Tree::top() const { return fragment_ ? output_->root : output_->document; }

std::string element_name(const GumboElement& e) {
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    return core::util::ascii_lower(std::string_view(piece.data, piece.length));
}

namespace {

const GumboVector& children_of(const GumboNode* n) {
    return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}

bool has_children(const GumboNode* n) {
    return n->type == GUMBO_NODE_DOCUMENT || n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

// Elements whose content is not text of the document.
bool textless(const GumboNode* n) {
    if (n->type == GUMBO_NODE_TEMPLATE) return true;
    if (n->type != GUMBO_NODE_ELEMENT) return false;
    switch (n->v.element.tag) {
        case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_TITLE: case GUMBO_TAG_NOSCRIPT:
            return true;
        default:
            return false;
    }
}

}  // namespace

void walk(const GumboNode* parent, const Visitor& v) {
    struct Frame {
        const GumboNode* node;
        unsigned next = 0;
        bool entered;  // reported to `enter`, so `leave` is due
    };
    std::vector<Frame> stack;
    stack.push_back({parent, 0, false});
    while (!stack.empty()) {
        auto& top = stack.back();
        const auto& kids = children_of(top.node);
        if (top.next >= kids.length) {
            if (top.entered && v.leave) v.leave(top.node);
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(kids.data[top.next++]);
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                if (v.text) v.text(child);
                continue;
            case GUMBO_NODE_COMMENT:
                continue;
            default:
                break;
        }
        if (!has_children(child)) continue;
        // The parent's frame counts, so children of the top sit at depth 1.
        if (static_cast<int>(stack.size()) <= kMaxDepth) {
            if (v.enter && v.enter(child)) stack.push_back({child, 0, true});
        } else if (!textless(child)) {
            stack.push_back({child, 0, false});  // beyond the limit: its text only
        }
    }
}

}  // namespace tidepost::mail::wire::html

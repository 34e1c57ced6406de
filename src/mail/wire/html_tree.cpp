#include "mail/wire/html_tree.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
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

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A tag whose name ends where the scan starts, read the way the HTML
// tokenizer reads attributes: where it ends (past its ">", or the end of
// the text), where its ">" is, how many attributes it has, and where the
// first attribute past `limit` begins.
struct TagScan {
    std::size_t end = 0;
    std::size_t gt = std::string_view::npos;
    std::size_t count = 0;
    std::size_t cut = std::string_view::npos;
};

TagScan scan_tag(std::string_view s, std::size_t i, std::size_t limit) {
    TagScan t;
    for (;;) {
        while (i < s.size() && (blank(s[i]) || s[i] == '/')) ++i;
        if (i >= s.size()) {
            t.end = s.size();
            return t;
        }
        if (s[i] == '>') {
            t.gt = i;
            t.end = i + 1;
            return t;
        }
        if (++t.count == limit + 1) t.cut = i;
        ++i;  // a name's first character may be "="
        while (i < s.size() && !blank(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
        while (i < s.size() && blank(s[i])) ++i;
        if (i < s.size() && s[i] == '=') {  // a value: quoted, or up to a blank or ">"
            ++i;
            while (i < s.size() && blank(s[i])) ++i;
            if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
                auto close = s.find(s[i], i + 1);
                i = close == std::string_view::npos ? s.size() : close + 1;
            } else {
                while (i < s.size() && !blank(s[i]) && s[i] != '>') ++i;
            }
        }
    }
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// Elements that never nest in one another without some other element
// between (a new one closes the last), and those without content.
bool nests(std::string_view name) {
    return !one_of(name, {"p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "tbody", "thead", "tfoot", "colgroup",
                          "caption", "rb", "rt", "rtc", "rp", "area", "base", "br", "col", "embed", "hr", "img", "input",
                          "link", "meta", "source", "track", "wbr", "param", "keygen", "basefont", "bgsound", "frame"});
}

bool raw_text(std::string_view name) {
    return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext"});
}

// The HTML within the parser's bounds: every start tag that would open an
// element deeper than `kMaxDepth` (and its end tag) left out, so the parser
// never builds the deeper levels (its work per tag grows with the depth),
// and every attribute of a tag past its first `kMaxAttributes` left out
// (the parser compares each attribute with all before it). The nesting is
// followed roughly, erring towards counting too deep; what is left out is
// markup only, the text stays. None when nothing had to go; `attributes_cut`
// counts the attributes left out.
std::optional<std::string> bounded(std::string_view s, std::size_t& attributes_cut) {
    std::vector<std::string> open;
    std::map<std::string, std::size_t, std::less<>> dropped;
    std::string out;
    std::size_t copied = 0;  // of `s`, into `out`
    auto leave_out = [&](std::size_t from, std::size_t to) {
        out.append(s.substr(copied, from - copied));
        out += ' ';
        copied = to;
    };
    // The attributes past the limit go; the tag keeps its end.
    auto trim_attributes = [&](const TagScan& tag) {
        if (tag.cut == std::string_view::npos) return;
        leave_out(tag.cut, tag.gt == std::string_view::npos ? s.size() : tag.gt);
        attributes_cut += tag.count - kMaxAttributes;
    };
    std::size_t i = 0;
    while ((i = s.find('<', i)) != std::string_view::npos) {
        if (s.substr(i, 4) == "<!--") {
            std::size_t end = s.size();
            for (std::string_view close : {std::string_view("-->"), std::string_view("--!>")})
                if (auto at = s.find(close, i + 4); at != std::string_view::npos) end = std::min(end, at + close.size());
            if (s.substr(i, 5) == "<!-->") end = i + 5;
            if (s.substr(i, 6) == "<!--->") end = i + 6;
            i = end;
            continue;
        }
        const bool closing = i + 1 < s.size() && s[i + 1] == '/';
        const std::size_t name_at = i + (closing ? 2 : 1);
        if (name_at >= s.size() || !letter(s[name_at])) {
            if (name_at < s.size() && (s[name_at] == '!' || s[name_at] == '?' || closing)) {  // a bogus comment
                auto gt = s.find('>', name_at);
                i = gt == std::string_view::npos ? s.size() : gt + 1;
            } else {
                ++i;
            }
            continue;
        }
        std::size_t j = name_at;
        while (j < s.size() && !blank(s[j]) && s[j] != '/' && s[j] != '>') ++j;
        const std::string name = core::util::ascii_lower(s.substr(name_at, j - name_at));
        const TagScan tag = scan_tag(s, j, kMaxAttributes);
        const std::size_t end = tag.end;
        if (closing) {
            if (auto d = dropped.find(name); d != dropped.end() && d->second > 0) {
                --d->second;
                leave_out(i, end);
            } else {
                trim_attributes(tag);  // an end tag's attributes are read (and compared) too
                if (auto it = std::find(open.rbegin(), open.rend(), name); it != open.rend())
                    open.erase(std::prev(it.base()), open.end());
            }
            i = end;
            continue;
        }
        const bool foreign = std::find_if(open.begin(), open.end(), [](const std::string& n) { return n == "svg" || n == "math"; }) != open.end();
        const bool raw = !foreign && raw_text(name);
        const bool too_deep = !raw && nests(name) && open.size() >= static_cast<std::size_t>(kMaxDepth);
        if (!too_deep) trim_attributes(tag);
        if (raw) {  // its content is text up to its end tag
            std::size_t k = end;
            for (;;) {
                k = s.find("</", k);
                if (k == std::string_view::npos || core::util::ascii_lower(s.substr(k + 2, name.size())) == name) break;
                k += 2;
            }
            i = k == std::string_view::npos ? s.size() : k;
            continue;
        }
        if (too_deep) {
            ++dropped[name];
            leave_out(i, end);
        } else if (nests(name)) {
            open.push_back(name);
        }
        i = end;
    }
    if (copied == 0) return std::nullopt;
    out.append(s.substr(copied));
    return out;
}

thread_local std::chrono::steady_clock::time_point t_deadline = std::chrono::steady_clock::time_point::max();

}  // namespace

ParseDeadline::ParseDeadline(std::chrono::steady_clock::time_point deadline) : previous_(t_deadline) {
    t_deadline = std::min(deadline, previous_);
}

ParseDeadline::~ParseDeadline() { t_deadline = previous_; }

std::chrono::steady_clock::time_point parse_deadline() { return t_deadline; }

ParseTimeout::ParseTimeout() : std::runtime_error("HTML 解析超过了时限") {}

struct Tree::Blocks {
    Header head{&head, &head};
    std::string text;  // the HTML as parsed when markup had to be cut (the tree points into it)
    std::chrono::steady_clock::time_point deadline = t_deadline;
    unsigned calls = 0;

    // The parser asks for memory all the time, so this is where a parse
    // past its deadline is stopped (its blocks are freed with the tree).
    static void* allocate(void* self, std::size_t size) {
        auto* b = static_cast<Blocks*>(self);
        if (++b->calls % 256 == 0 && b->deadline != std::chrono::steady_clock::time_point::max() &&
            std::chrono::steady_clock::now() >= b->deadline)
            throw ParseTimeout();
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

Tree::Tree(std::string_view input, bool fragment) : blocks_(new Blocks()), fragment_(fragment) {
    std::string_view html = input;
    std::size_t attributes_cut = 0;
    if (auto cut = bounded(input, attributes_cut)) {
        blocks_->text = std::move(*cut);
        html = blocks_->text;
    }
    if (attributes_cut > 0)
        core::logging::write("[HTML] 有元素的属性太多：去掉了 {} 个属性（每个标签最多留 {} 个），其余内容照常", attributes_cut,
                             kMaxAttributes);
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

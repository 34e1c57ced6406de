// The HTML parser's tree of one received HTML body, built and walked within
// bounds, for the clean-up and the text of HTML-only mail: the parser keeps
// at most a few error records (each one copies the stack of open elements,
// so an unbounded list grows with the square of the nesting depth), no tag
// keeps more than `kMaxAttributes` attributes (the parser compares each
// attribute with all before it, so one tag's cost grows with the square of
// its attributes; the rest are left out and logged), a parse stops at the
// deadline its thread set, the tree is freed block by block instead of by
// the parser's recursive clean-up, and `walk` visits it without recursion,
// keeping only the text of whatever lies deeper than `kMaxDepth` (flat, in
// document order).
#pragma once

#include <gumbo.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace tidepost::mail::wire::html {

inline constexpr int kMaxDepth = 400;
inline constexpr std::size_t kMaxAttributes = 128;

// While one lives, every parse of this thread that is still running at
// `deadline` (or an earlier one set around it) stops with ParseTimeout.
class ParseDeadline {
public:
    explicit ParseDeadline(std::chrono::steady_clock::time_point deadline);
    ~ParseDeadline();
    ParseDeadline(const ParseDeadline&) = delete;
    ParseDeadline& operator=(const ParseDeadline&) = delete;

private:
    std::chrono::steady_clock::time_point previous_;
};

struct ParseTimeout : std::runtime_error {
    ParseTimeout();
};

// The deadline this thread's parses run under (the time point's maximum
// when none), for work that hands parses on to a thread of its own.
std::chrono::steady_clock::time_point parse_deadline();

class Tree {
public:
    // Parses `html` as a whole document, or as a fragment inside <body>.
    // Throws ParseTimeout past the thread's parse deadline.
    Tree(std::string_view html, bool fragment);
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // The document node, or for a fragment the element holding its nodes.
    const GumboNode* top() const;

private:
    struct Blocks;
    Blocks* blocks_;
    GumboOutput* output_ = nullptr;
    bool fragment_;
};

// What `walk` reports. `enter` sees an element (or the document) within the
// depth limit and answers whether to visit its children; `leave` follows
// after those children. `text` sees every text, white-space and CDATA node,
// including those beyond the limit; of an element beyond the limit only the
// text shows, and none from script, style, template, title or noscript.
struct Visitor {
    std::function<bool(const GumboNode*)> enter;
    std::function<void(const GumboNode*)> leave;
    std::function<void(const GumboNode*)> text;
};

// Visits the children of `parent` (the nodes under it, in document order).
void walk(const GumboNode* parent, const Visitor& visitor);

// The name of an element: the parser's tag name, or the original one
// lower-cased for tags it does not know.
std::string element_name(const GumboElement& element);

}  // namespace tidepost::mail::wire::html

// Regular expressions for the program's own fixed patterns: PCRE2 with UTF
// and Unicode properties (so "\s" is Unicode white space and "(?i)" folds
// any letter), compiled once when the pattern object is made and shared
// read-only between threads afterwards. Every match runs under a match
// limit and a depth limit, so no subject can make one search run long; a
// search that hits a limit counts as no match.
//
// Only text written in the program becomes a pattern: outside text is
// always the subject, never the pattern.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace tidepost::core::pattern {

// One match: its whole text and its first capture group ("" when the
// pattern has none or the group did not take part), both views into the
// subject.
struct Match {
    std::string_view text;
    std::string_view group;
};

class Pattern {
public:
    // Compiles `source`; a pattern that does not compile is a fault of the
    // program and ends it with a message naming the pattern.
    explicit Pattern(std::string_view source);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Whether the pattern matches anywhere in `subject`. A subject that is
    // not well-formed UTF-8 never matches.
    bool search(std::string_view subject) const;
    // Calls `each` for every match, left to right, never overlapping (an
    // empty match moves on by one character). Stops early when `each`
    // answers false. Not well-formed UTF-8: no calls.
    void for_each(std::string_view subject, const std::function<bool(const Match&)>& each) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How many steps one match may take (PCRE2's match limit) and how deep its
// backtracking may go (its depth limit, in KiB of heap).
inline constexpr unsigned kMatchLimit = 200000;
inline constexpr unsigned kDepthLimit = 1024;

}  // namespace tidepost::core::pattern

/*
 * Reads a version by cutting off the build part, then the pre-release, and requiring three numbers
 * in what is left. Ordering splits the pre-release at its dots again and relies on parse having
 * refused leading zeros.
 */
#include "core/semver.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tidepost::core::semver {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<unsigned long long> number(std::string_view s) {
    // Eighteen digits stay below 10^18, so the sum below cannot overflow 64 bits. "0" passes; "01"
    // and "" do not.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
    unsigned long long n = 0;
    for (char c : s) n = n * 10 + static_cast<unsigned>(c - '0');
    return n;
}

// Never returns an empty list: "" gives one empty piece and "1." gives "1" and "", which parse
// then refuses.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto dot = s.find('.');
        out.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

bool identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
    Version v;
    // The build part must go first because it may hold hyphens: "1.0.0+a-b" has build "a-b" and no
    // pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = text.substr(plus + 1);
        for (auto part : split_dots(build))
            if (!identifier(part)) return std::nullopt;
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first hyphen separates, so "1.0.0-x-y" has the pre-release "x-y".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = text.substr(dash + 1);
        for (auto part : split_dots(pre)) {
            if (!identifier(part)) return std::nullopt;
            if (all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
        }
        v.pre = std::string(pre);
        text = text.substr(0, dash);
    }
    auto parts = split_dots(text);
    if (parts.size() != 3) return std::nullopt;
    auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

int compare(const Version& a, const Version& b) {
    auto three = [](unsigned long long x, unsigned long long y) { return x < y ? -1 : x > y ? 1 : 0; };
    if (int c = three(a.major, b.major)) return c;
    if (int c = three(a.minor, b.minor)) return c;
    if (int c = three(a.patch, b.patch)) return c;
    // A version with a pre-release orders before the same one without.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
    auto x = split_dots(a.pre), y = split_dots(b.pre);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        bool nx = all_digits(x[i]), ny = all_digits(y[i]);
        if (nx && ny) {
            // no leading zeros: the longer number is the larger
            if (x[i].size() != y[i].size()) return x[i].size() < y[i].size() ? -1 : 1;
            // With equal lengths, text order is numeric order, so identifiers too long for an
            // integer still compare correctly.
            if (int c = x[i].compare(y[i])) return c < 0 ? -1 : 1;
        } else if (nx != ny) {
            return nx ? -1 : 1;  // numeric identifiers order before alphanumeric ones
        } else if (int c = x[i].compare(y[i])) {
            return c < 0 ? -1 : 1;
        }
    }
    // All shared identifiers are equal here, so the shorter list orders first: "alpha" before
    // "alpha.1".
    return three(x.size(), y.size());
}

}  // namespace tidepost::core::semver

#include "mail/wire/css.hpp"

#include "core/util.hpp"
#include "mail/wire/html.hpp"

#include <fmt/core.h>

#include <array>
#include <cstdint>

namespace tidepost::mail::wire::css {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool starts_name(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == '\\' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool in_name(char c) { return starts_name(c) || (c >= '0' && c <= '9'); }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::uint32_t hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
    return static_cast<std::uint32_t>(c - 'A' + 10);
}

// Reads one escape at `i` (just past the backslash) into `out`; returns the
// position after it.
std::size_t read_escape(std::string_view s, std::size_t i, std::string& out) {
    if (i >= s.size()) return i;
    if (!is_hex(s[i])) {
        out += s[i];
        return i + 1;
    }
    std::uint32_t cp = 0;
    std::size_t n = 0;
    while (i < s.size() && n < 6 && is_hex(s[i])) {
        cp = cp * 16 + hex_value(s[i]);
        ++i;
        ++n;
    }
    if (i < s.size() && blank(s[i])) ++i;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    core::util::append_utf8(out, static_cast<char32_t>(cp));
    return i;
}

// A name at `i`: its end and its value with escapes read.
std::size_t read_name(std::string_view s, std::size_t i, std::string& name) {
    while (i < s.size() && in_name(s[i])) {
        if (s[i] == '\\') {
            if (i + 1 >= s.size() || s[i + 1] == '\n') break;
            i = read_escape(s, i + 1, name);
        } else {
            name += s[i++];
        }
    }
    return i;
}

// A quoted string at `i` (on its quote): its end and its value.
std::size_t read_string(std::string_view s, std::size_t i, std::string& value) {
    const char quote = s[i++];
    while (i < s.size() && s[i] != quote && s[i] != '\n') {
        if (s[i] == '\\') {
            if (i + 1 < s.size() && s[i + 1] == '\n') {
                i += 2;
                continue;
            }
            i = read_escape(s, i + 1, value);
        } else {
            value += s[i++];
        }
    }
    return i < s.size() && s[i] == quote ? i + 1 : i;
}

// The end of a parenthesised argument list whose "(" is just before `i`.
std::size_t skip_arguments(std::string_view s, std::size_t i) {
    int depth = 1;
    while (i < s.size() && depth > 0) {
        if (s[i] == '"' || s[i] == '\'') {
            std::string ignored;
            i = read_string(s, i, ignored);
            continue;
        }
        if (s[i] == '\\') {
            i += 2;
            continue;
        }
        if (s[i] == '(') ++depth;
        else if (s[i] == ')') --depth;
        ++i;
    }
    return i;
}

// A CSS string holding `text`, safe inside a style block or attribute.
std::string css_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '<' || c == '\n' || c == '\r' || c == '\f')
            out += fmt::format("\\{:x} ", static_cast<unsigned char>(c));
        else out += c;
    }
    return out + "\"";
}

// What a url(...) holding `address` becomes.
std::string url_replacement(std::string_view address) {
    auto a = core::util::trim(address);
    const auto lower = core::util::ascii_lower(a);
    if (lower.starts_with("data:image/") || lower.starts_with("tidepost-img://localhost/")) return "url(" + css_string(a) + ")";
    if (lower.starts_with("http://") || lower.starts_with("https://")) return "url(" + css_string(html::proxied(a)) + ")";
    return "none";
}

// Functions that load an image from a plain string, or run code.
bool loads_without_url(std::string_view lower_name) {
    static constexpr std::array<std::string_view, 11> names = {
        "image-set", "-webkit-image-set", "image", "cross-fade", "-webkit-cross-fade", "element",
        "-moz-element", "expression", "paint", "src", "-webkit-image"};
    for (auto n : names)
        if (lower_name == n) return true;
    return false;
}

// The text as the CSS tokenizer sees it: CR LF, CR and form feed become
// LF (each of them ends a string and a line), NUL becomes U+FFFD. Every
// reader below then knows one newline only.
std::string preprocessed(std::string_view css) {
    std::string out;
    out.reserve(css.size());
    for (std::size_t i = 0; i < css.size(); ++i) {
        const char c = css[i];
        if (c == '\r') {
            if (i + 1 < css.size() && css[i + 1] == '\n') ++i;
            out += '\n';
        } else if (c == '\f') {
            out += '\n';
        } else if (c == '\0') {
            out += "\xEF\xBF\xBD";
        } else {
            out += c;
        }
    }
    return out;
}

// Where a comment or a removed rule stood: a blank, so that the text on
// either side stays apart (joined, "u" and "rl(" would make a new url( after
// the check). A hex escape takes one blank after it as its own end, so after
// one that has none yet the blank goes twice.
void keep_apart(std::string& out) {
    std::size_t digits = 0;
    while (digits < 6 && digits < out.size() && is_hex(out[out.size() - 1 - digits])) ++digits;
    std::size_t slashes = 0;
    while (digits > 0 && slashes + digits < out.size() && out[out.size() - 1 - digits - slashes] == '\\') ++slashes;
    out += slashes % 2 == 1 ? "  " : " ";
}

}  // namespace

std::string clean(std::string_view css) {
    const std::string text = preprocessed(css);
    const std::string_view s = text;
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {  // a comment ends a token
            auto end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
            keep_apart(out);
            continue;
        }
        if (c == '"' || c == '\'') {
            std::string ignored;
            auto end = read_string(s, i, ignored);
            out.append(s.substr(i, end - i));
            i = end;
            continue;
        }
        if (c == '@') {
            std::string name;
            auto end = read_name(s, i + 1, name);
            if (core::util::ascii_lower(name) == "import") {
                // the whole rule goes, up to its ";" outside strings
                std::size_t j = end;
                while (j < s.size() && s[j] != ';') {
                    if (s[j] == '"' || s[j] == '\'') {
                        std::string ignored;
                        j = read_string(s, j, ignored);
                    } else {
                        ++j;
                    }
                }
                i = j < s.size() ? j + 1 : j;
                keep_apart(out);
                continue;
            }
            out.append(s.substr(i, end - i));
            i = end;
            continue;
        }
        if (starts_name(c) && !(c == '\\' && (i + 1 >= s.size() || s[i + 1] == '\n'))) {
            std::string name;
            auto end = read_name(s, i, name);
            if (end == i) {  // a lone backslash
                out += s[i++];
                continue;
            }
            if (end < s.size() && s[end] == '(') {
                const auto lower = core::util::ascii_lower(name);
                if (lower == "url") {
                    std::size_t j = end + 1;
                    while (j < s.size() && blank(s[j])) ++j;
                    std::string address;
                    if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
                        read_string(s, j, address);
                    } else {
                        while (j < s.size() && s[j] != ')') {
                            if (s[j] == '\\') j = read_escape(s, j + 1, address);
                            else address += s[j++];
                        }
                    }
                    i = skip_arguments(s, end + 1);
                    out += url_replacement(address);
                    continue;
                }
                if (loads_without_url(lower)) {
                    i = skip_arguments(s, end + 1);
                    out += "none";
                    continue;
                }
            }
            out.append(s.substr(i, end - i));
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace tidepost::mail::wire::css

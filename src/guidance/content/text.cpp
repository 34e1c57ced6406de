/*
 * Cleans guidance texts and normalises and compares domains. clean_text runs its steps in a fixed
 * order, each relying on the one before: line breaks are unified, markers taken out, empty lines
 * limited, then the ends trimmed and the length cut. normalize_domain reduces an address to a bare
 * domain and accepts it only if is_normalised_domain does; domain_matches compares such results
 * byte by byte, so both sides must be normalised first.
 */
#include "guidance/content/text.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace tidepost::guidance::content {

namespace util = core::util;

namespace {

constexpr std::string_view kOpen = "【";
constexpr std::string_view kClose = "】";
constexpr std::array<std::string_view, 3> kMarkerWords = {"参考资料", "团队参考", "邮件内容"};

// Tab (0x09) and line feed (0x0A) fall in the gap between the two ranges and stay.
bool removed_control(char32_t c) { return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || c == 0x7F; }

// Line breaks as line feeds, without the control characters cleaning drops.
std::string plain_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto [c, n] = util::next_char(text, i);
        // Must come before the control test, whose range includes the carriage return. A CR LF
        // pair is consumed as two bytes and gives one line feed; a lone CR gives one too.
        if (c == U'\r') {
            out += '\n';
            i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        if (!removed_control(c)) out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

// At most two line feeds in a row.
std::string at_most_one_empty_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t run = 0;
    for (char c : text) {
        run = c == '\n' ? run + 1 : 0;
        // Five line feeds in a row become two, which show as one empty line.
        if (run <= 2) out += c;
    }
    return out;
}

bool is_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

bool is_normalised_domain(std::string_view d) {
    if (d.empty() || d.size() > 253) return false;
    std::size_t labels = 0;
    for (std::size_t start = 0;;) {
        auto dot = d.find('.', start);
        // An empty label fails here, so "a..com" is refused. Without a further dot the length is
        // npos and substr takes the rest.
        if (!is_label(d.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
        ++labels;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return labels >= 2;
}

}  // namespace

std::string replace_markers(std::string_view text, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at)) {
        std::size_t after = at + kOpen.size();
        std::size_t word = after;
        while (word < text.size()) {
            auto [c, n] = util::next_char(text, word);
            if (!util::is_space(c)) break;
            word += n;
        }
        const auto rest = text.substr(word);
        bool marker_word = false;
        for (auto w : kMarkerWords) marker_word = marker_word || rest.starts_with(w);
        const auto close = text.find(kClose, after);
        // Without a marker word or a closing bracket the text stays, and the search resumes just
        // behind the opening bracket, so a marker nested further on is still found.
        if (!marker_word || close == std::string_view::npos) {
            at = after;
            continue;
        }
        out.append(text.substr(copied, at - copied));
        out.append(replacement);
        copied = at = close + kClose.size();
    }
    out.append(text.substr(copied));
    return out;
}

std::string clean_text(const nlohmann::json& value, std::size_t max) {
    if (!value.is_string()) return {};
    auto text = plain_lines(value.get_ref<const std::string&>());
    // Markers go before empty lines are limited, because removing one that stands alone joins the
    // feeds around it: two before and two after make four, cut to two.
    text = at_most_one_empty_line(replace_markers(text, ""));
    return util::char_prefix(util::trim(text), max);
}

std::optional<std::string> normalize_domain(std::string_view text) {
    std::string d = util::lower_full(util::trim(text));
    if (auto at = d.rfind('@'); at != std::string::npos) d.erase(0, at + 1);
    if (d.starts_with("*.")) d.erase(0, 2);
    const auto first = d.find_first_not_of('.');
    if (first == std::string::npos) d.clear();
    else d = d.substr(first, d.find_last_not_of('.') - first + 1);
    if (!d.empty() && d.back() == '>') d.pop_back();
    if (!is_normalised_domain(d)) return std::nullopt;
    return d;
}

bool domain_matches(std::string_view sender_domain, std::string_view domain) {
    if (sender_domain.empty() || domain.empty()) return false;
    if (sender_domain == domain) return true;
    // The dot test keeps matches on label borders: for example.com (11), mail.example.com (16) has
    // "." at index 4 and matches, while myexample.com (13) has "y" at index 1 and does not. The
    // size test comes first so that the index cannot wrap below zero.
    return sender_domain.size() > domain.size() && sender_domain.ends_with(domain) &&
           sender_domain[sender_domain.size() - domain.size() - 1] == '.';
}

}  // namespace tidepost::guidance::content

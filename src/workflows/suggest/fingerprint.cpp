/*
 * Reduces the inputs of a suggestion to one text and hashes it. The lists in that text are sorted
 * by key first, so the order in which rules, labels or channels arrive does not alter the hash. A
 * small JSON writer produces the text in the form JavaScript's JSON.stringify gives, including its
 * number format and its string order by UTF-16 units. A change to the member order, the escaping
 * or the number format changes the hash of unchanged inputs.
 */
#include "workflows/suggest/fingerprint.hpp"

#include "api/http.hpp"
#include "core/page_text.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tidepost::workflows::suggest {

using nlohmann::json;
using api::http::member_or_null;

namespace {

// A double as the page's number-to-text conversion writes it: the
// shortest digits that read back, plain from 1e-6 up to below 1e21,
// otherwise with an exponent.
void write_double(double v, std::string& out) {
    // JSON has no form for NaN or infinity, and JSON.stringify writes null for them.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Catches negative zero too, which is written without its sign.
    if (v == 0) {
        out += '0';
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back to the same value,
    // such as 1.5e+03 for 1500.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const auto e = s.find('e');
    int exp = 0;
    // from_chars does not accept a leading plus, so that is skipped, while a minus is left for it
    // to read.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    // From here the value is the k digits alone with a point after the first n: 12.5 arrives as
    // 1.25e+01 and gives "125", k = 3, n = 2.
    const int k = static_cast<int>(digits.size());
    const int n = exp + 1;  // the decimal point sits after n digits
    // Whole numbers: 1500 has digits "15" and n = 4, so two zeros are added.
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: "125" with n = 2 becomes 12.5.
        out.append(digits, 0, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        // Small fractions: 0.0025 has digits "25" and n = -2, so two zeros follow the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        // Exponent form: 1e21 has n = 22 and becomes 1e+21, and 1.5e-7 has n = -6 and becomes
        // 1.5e-7, without the padding zero that to_chars writes.
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += n - 1 < 0 ? '-' : '+';
        out += std::to_string(std::abs(n - 1));
    }
}

void write_string(std::string_view s, std::string& out) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, len] = core::util::next_char(s, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (cp < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(cp));
                    out += esc;
                } else {
                    core::util::append_utf8(out, cp);  // an invalid byte becomes U+FFFD, as the page reads it
                }
        }
        i += len;
    }
    out += '"';
}

void write(const json& v, std::string& out) {
    switch (v.type()) {
        case json::value_t::null: out += "null"; break;
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        // Integers bypass the double path, so large ones keep their digits. A float 5.0 is written
        // as 5 as well, which makes the two forms hash alike.
        case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case json::value_t::number_float: write_double(v.get<double>(), out); break;
        case json::value_t::string: write_string(v.get_ref<const std::string&>(), out); break;
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                write(e, out);
            }
            out += ']';
            break;
        }
        case json::value_t::object: {
            // members are kept ordered by name already
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                write_string(it.key(), out);
                out += ':';
                write(it.value(), out);
            }
            out += '}';
            break;
        }
        // Covers the remaining kinds of the library, binary and discarded values.
        default: out += "null"; break;
    }
}

std::u16string units(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = core::util::next_char(s, i);
        // Splits a code point beyond the 16-bit range into a surrogate pair: 0x1F600 less 0x10000
        // is 0xF600, giving 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return out;
}

// Texts sorted as the page sorts them, stably.
std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return utf16_before(a, b); });
    return texts;
}

// Entries sorted stably by a text key each.
json sorted_by(std::vector<std::pair<std::string, json>> entries) {
    // Stable, so entries with equal keys stay in input order, and that order does then reach the
    // hash.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return utf16_before(a.first, b.first); });
    json out = json::array();
    for (auto& e : entries) out.push_back(std::move(e.second));
    return out;
}

}  // namespace

std::string compact_json(const json& value) {
    std::string out;
    write(value, out);
    return out;
}

// Byte order would differ from the page's: U+1F600 starts with unit 0xD83D and sorts before
// U+FF01, although its UTF-8 bytes sort after.
bool utf16_before(std::string_view a, std::string_view b) { return units(a) < units(b); }

std::string fingerprint_text(const FingerprintInputs& in) {
    // Disabled children are listed here too, whereas the "labels" part below takes enabled labels
    // alone.
    std::vector<std::string> children;
    for (const auto& l : in.catalog)
        if (l.parent_key && *l.parent_key == in.focus.key) children.push_back(l.name);

    std::vector<std::pair<std::string, json>> labels;
    for (const auto& l : in.catalog)
        if (l.enabled) labels.emplace_back(l.key, json::array({l.key, l.name, l.parent_key ? json(*l.parent_key) : json()}));

    std::vector<std::pair<std::string, json>> workflows;
    for (const auto& r : in.rules) {
        const auto* id = api::http::text_member(r, "id");
        // Rules without a text id share the empty key and come first.
        workflows.emplace_back(id ? *id : std::string(),
                               json::array({member_or_null(r, "id"), member_or_null(r, "name"),
                                            sorted(core::page_text::label_keys_of(member_or_null(r, "labelKeys"))),
                                            member_or_null(r, "assigneeProfileId"), member_or_null(r, "enabled"),
                                            member_or_null(r, "priority")}));
    }

    std::vector<std::pair<std::string, json>> candidates;
    // Channels are sorted within a candidate as well, so a reordering of them leaves the hash
    // alone.
    for (const auto& [id, channels] : in.candidates) candidates.emplace_back(id, json::array({id, sorted(channels)}));

    // The outer objects are written by hand because write() would put their members in name order,
    // with "candidates" ahead of "focus".
    std::string out = R"({"focus":{"key":)";
    write_string(in.focus.key, out);
    out += R"(,"name":)";
    write_string(in.focus.name, out);
    out += R"(,"description":)";
    write_string(in.focus.description, out);
    out += R"(,"examples":)";
    write_string(in.focus.examples, out);
    out += R"(,"parentName":)";
    // null keeps a label without a parent apart from one whose parent has an empty name.
    if (in.parent_name) write_string(*in.parent_name, out);
    else out += "null";
    out += R"(,"childNames":)";
    write(json(sorted(std::move(children))), out);
    out += R"(},"labels":)";
    write(sorted_by(std::move(labels)), out);
    out += R"(,"workflows":)";
    write(sorted_by(std::move(workflows)), out);
    out += R"(,"candidates":)";
    write(sorted_by(std::move(candidates)), out);
    out += R"(,"language":)";
    write_string(in.language, out);
    out += '}';
    return out;
}

// Gives 64 hex digits, whatever the length of the text.
std::string fingerprint(const FingerprintInputs& in) { return core::util::sha256_hex(fingerprint_text(in)); }

}  // namespace tidepost::workflows::suggest

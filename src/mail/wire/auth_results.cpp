/*
 * Reads Authentication-Results headers to find which domains passed DKIM, and whether the header
 * comes from a server the caller accepts. A header value is stripped of comments, split at
 * semicolons into the server's id and its results, and each result into words.
 * `receiving_server_results` picks the one header that counts by its place among the Received
 * fields, and `trusted_dkim_pass_domains` reads its passes only if its id is on the given list.
 * `learnt_id` derives such an id from recent samples. Ids and domains go through `domain_of`
 * before they are compared.
 */
#include "mail/wire/auth_results.hpp"

#include "core/util.hpp"
#include "mail/wire/parse.hpp"

#include <algorithm>

namespace tidepost::mail::wire::auth_results {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value with every comment (nested parentheses, backslash escapes)
// made one blank; quoted strings are kept as written.
std::string without_comments(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    bool quoted = false;
    // Nesting level of parentheses. In "pass (a (b) c) x" it goes 1, 2, 1, 0, and only the return
    // to 0 writes the blank, so the words on both sides stay apart. A comment that is never closed
    // swallows the rest of the value.
    std::size_t depth = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (depth > 0) {
            if (c == '\\') ++i;
            else if (c == '(') ++depth;
            else if (c == ')' && --depth == 0) out += ' ';
            continue;
        }
        if (quoted) {
            out += c;
            // The escape is copied with its backslash, so an escaped quote does not end the string
            // here or in `split_outside_quotes`; `unquoted` resolves it later.
            if (c == '\\' && i + 1 < value.size()) out += value[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '(') depth = 1;
        else {
            if (c == '"') quoted = true;
            out += c;
        }
    }
    return out;
}

// Splits at `separator` or at white space (when `separator` is a blank)
// outside quoted strings; empty pieces are dropped.
std::vector<std::string> split_outside_quotes(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::string piece;
    bool quoted = false;
    auto flush = [&] {
        if (!core::util::trim(piece).empty()) out.emplace_back(core::util::trim(piece));
        piece.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            piece += c;
            if (c == '\\' && i + 1 < text.size()) piece += text[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (separator == ' ' ? is_space(c) : c == separator) flush();
        else piece += c;
    }
    flush();
    return out;
}

// The words of one result, with "a = b" and "header . d" joined into one.
std::vector<std::string> words_of(std::string_view resinfo) {
    // "header . d = x.org" arrives as five words and grows in `out.back()` through "header.",
    // "header.d" and "header.d=" to "header.d=x.org". The word after that starts a new entry,
    // because the last one now holds a "=" and does not end with it.
    auto words = split_outside_quotes(resinfo, ' ');
    std::vector<std::string> out;
    for (auto& w : words) {
        // A dot joins only inside a property name, never after a value.
        const bool in_name = !out.empty() && out.back().find('=') == std::string::npos;
        const bool joins = !out.empty() && (out.back().ends_with('=') || w.starts_with('=') ||
                                            (in_name && (out.back().ends_with('.') || w.starts_with('.'))));
        if (joins) out.back() += w;
        else out.push_back(std::move(w));
    }
    return out;
}

// Drops the outer quotes and resolves backslash escapes; text not quoted at both ends comes back
// unchanged, a lone quote included.
std::string unquoted(std::string_view v) {
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

// The form in which names are compared: " Example.ORG. " becomes "example.org".
std::string domain_of(std::string_view v) {
    auto d = core::util::ascii_lower(core::util::trim(v));
    while (!d.empty() && d.back() == '.') d.pop_back();
    return d;
}

}  // namespace

// Gives one entry per passing DKIM result, in header order, so a domain with two passing
// signatures appears twice. A header with no result after the server's id gives an empty list.
std::vector<std::string> dkim_pass_domains(std::string_view value) {
    std::vector<std::string> out;
    const auto results = split_outside_quotes(without_comments(value), ';');
    // The first piece names the server that made the checks.
    for (std::size_t r = 1; r < results.size(); ++r) {
        const auto words = words_of(results[r]);
        if (words.empty()) continue;
        const auto& method_spec = words.front();
        const auto eq = method_spec.find('=');
        if (eq == std::string::npos) continue;
        auto method = std::string_view(method_spec).substr(0, eq);
        // Cuts off a method version: "dkim/1=pass" counts as "dkim". Without a slash `find` gives
        // `npos` and the name stays whole.
        method = method.substr(0, method.find('/'));
        if (core::util::ascii_lower(core::util::trim(method)) != "dkim" ||
            core::util::ascii_lower(core::util::trim(std::string_view(method_spec).substr(eq + 1))) != "pass")
            continue;
        std::string d, i;
        for (std::size_t w = 1; w < words.size(); ++w) {
            const auto at = words[w].find('=');
            if (at == std::string::npos) continue;
            const auto property = core::util::ascii_lower(std::string_view(words[w]).substr(0, at));
            const auto v = unquoted(std::string_view(words[w]).substr(at + 1));
            if (property == "header.d") d = domain_of(v);
            else if (property == "header.i") i = domain_of(v.substr(v.rfind('@') == std::string::npos ? 0 : v.rfind('@') + 1));
        }
        // `header.d` wins, and `header.i` serves only when there is none. Of the latter just the
        // part after the last "@" counts, so "@mail.example.org" gives "mail.example.org".
        const auto& domain = d.empty() ? i : d;
        if (!domain.empty()) out.push_back(domain);
    }
    return out;
}

std::string authserv_id(std::string_view value) {
    const auto results = split_outside_quotes(without_comments(value), ';');
    if (results.empty()) return {};
    // Only the first word is the id; a version after it is ignored, as in "mx.example.org 1;
    // dkim=pass".
    const auto words = split_outside_quotes(results.front(), ' ');
    if (words.empty()) return {};
    return domain_of(unquoted(words.front()));
}

std::optional<std::string> receiving_server_results(std::string_view raw) {
    const auto fields = parse::header_fields(raw);
    std::optional<std::size_t> top;
    bool received_above = false, received_below = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == "authentication-results" && !top) top = i;
        else if (fields[i].name == "received") (top ? received_below : received_above) = true;
    }
    // Servers put their trace fields on top of a message. A Received above the first
    // Authentication-Results means that a later server added its own field over it, so the result
    // is not the last server's; with no Received below, no hop is recorded beneath it. Either way
    // there is no answer, and no lower Authentication-Results is tried instead.
    if (!top || received_above || !received_below) return std::nullopt;
    return fields[*top].value;
}

std::string receiving_authserv_id(std::string_view raw) {
    const auto value = receiving_server_results(raw);
    return value ? authserv_id(*value) : std::string();
}

std::vector<std::string> trusted_dkim_pass_domains(std::string_view raw, const std::vector<std::string>& trusted) {
    const auto value = receiving_server_results(raw);
    if (!value) return {};
    const auto id = authserv_id(*value);
    // Without this an empty entry in `trusted` would match a header that has no id.
    if (id.empty()) return {};
    for (const auto& t : trusted)
        if (domain_of(t) == id) return dkim_pass_domains(*value);
    return {};
}

// Looks at the first `kLearnFrom` samples only. One with another id, or with none, ends the
// learning with an empty result.
std::string learnt_id(const std::vector<Sample>& recent) {
    if (recent.size() < kLearnFrom) return {};
    const std::string& id = recent.front().topmost_id;
    if (id.empty()) return {};
    std::vector<std::string> domains;
    for (std::size_t i = 0; i < kLearnFrom; ++i) {
        if (recent[i].topmost_id != id) return {};
        const auto& d = recent[i].sender_domain;
        // An empty sender domain does not break the run, but adds nothing to the number of
        // different domains needed below.
        if (!d.empty() && std::find(domains.begin(), domains.end(), d) == domains.end()) domains.push_back(d);
    }
    return domains.size() >= kLearnDomains ? id : std::string();
}

}  // namespace tidepost::mail::wire::auth_results

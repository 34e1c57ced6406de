/*
 * Takes URL texts apart. parse() gives http and https to libcurl and splits other schemes by hand,
 * while split() applies the hand-written rules to every scheme and cuts the path into pieces. Both
 * trim the text first and return nothing without a valid scheme. origin() and query_pairs() work
 * on parts already separated. The helpers return views into the caller's text, which must outlive
 * them.
 */
#include "config/web_url.hpp"

#include "core/util.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace tidepost::config::web_url {
namespace {

// The scheme and the rest when `text` starts with a valid scheme and ":".
std::optional<std::pair<std::string_view, std::string_view>> scheme_split(std::string_view text) {
    // The first colon decides, so "localhost:3000" has the scheme "localhost" and the rest "3000",
    // while "/x:1" has none because it does not start with a letter.
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

// Strips blanks and control characters from both ends. The cast keeps bytes from 0x80 up from
// comparing as negative where char is signed, which would strip UTF-8 text as well.
std::string_view trim_c0(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return s;
}

// Frees the handle on each early return of parse().
struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl reports an absent part as an error code, which becomes nothing here. The text it hands
// out is the caller's to free, so it is copied first.
std::optional<std::string> part(CURLU* u, CURLUPart what, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, what, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

// Splits "//authority/path" into the host (user info and port left out),
// the port text and the rest from the first "/".
struct Authority {
    std::string_view host, port, rest;
};
// "me@host:8080/x" gives the host "host", the port "8080" and the rest "/x". The last "@" ends the
// user info, and without a slash the whole text is the authority.
Authority authority(std::string_view after_slashes) {
    auto slash = after_slashes.find('/');
    std::string_view auth = after_slashes.substr(0, slash);
    Authority a;
    a.rest = slash == std::string_view::npos ? std::string_view() : after_slashes.substr(slash);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    auto colon = auth.rfind(':');
    // Colons inside a bracketed IPv6 address are no port separator: "[::1]" would otherwise split
    // into "[:" and "1]".
    if (colon != std::string_view::npos && auth.find(']') == std::string_view::npos) {
        a.port = auth.substr(colon + 1);
        auth = auth.substr(0, colon);
    }
    a.host = auth;
    return a;
}

}  // namespace

// Neither trims, checks nor lower-cases, unlike parse(); a text without a colon gives an empty
// string.
std::string scheme_as_written(std::string_view text) {
    auto colon = text.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(text.substr(0, colon));
}

std::optional<Url> parse(std::string_view raw) {
    auto text = trim_c0(raw);
    auto sp = scheme_split(text);
    if (!sp) return std::nullopt;
    std::string scheme = core::util::ascii_lower(sp->first);
    if (scheme == "http" || scheme == "https") {
        std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
        // Percent-encode what browsers encode after the host (blanks,
        // quotes, angle brackets, non-ASCII bytes) so the parser accepts it.
        std::string s;
        auto auth = text.find("//");
        auto after = auth == std::string_view::npos ? 0 : text.find_first_of("/?#", auth + 2);
        if (after == std::string_view::npos) after = text.size();
        s.append(text.substr(0, after));
        for (char ch : text.substr(after)) {
            unsigned char c = static_cast<unsigned char>(ch);
            // A percent sign passes through, so escapes already in the text are not encoded twice.
            // Byte 0xE9 becomes "%E9", from its high half 14 and low half 9.
            if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`') {
                static const char* hex = "0123456789ABCDEF";
                s += '%';
                s += hex[c >> 4];
                s += hex[c & 15];
            } else {
                s += ch;
            }
        }
        if (!u || curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return std::nullopt;
        Url url;
        url.scheme = scheme;
        url.host = part(u.get(), CURLUPART_HOST);
        if (!url.host || url.host->empty()) return std::nullopt;
        url.host = core::util::ascii_lower(*url.host);
        // Written back so that the serialized URL read further down carries the lower-case host
        // too.
        curl_url_set(u.get(), CURLUPART_HOST, url.host->c_str(), 0);
        // Set only when the text names a port; origin() fills in the usual one.
        if (auto p = part(u.get(), CURLUPART_PORT)) url.port = std::atoi(p->c_str());
        url.path = part(u.get(), CURLUPART_PATH).value_or("/");
        // libcurl drops an empty "?" and "#"; look at the text for them.
        url.query = part(u.get(), CURLUPART_QUERY);
        url.fragment = part(u.get(), CURLUPART_FRAGMENT);
        auto hash = text.find('#');
        auto before_hash = text.substr(0, hash);
        if (!url.query && before_hash.find('?') != std::string_view::npos) url.query = "";
        if (!url.fragment && hash != std::string_view::npos) url.fragment = "";
        url.serialized = part(u.get(), CURLUPART_URL).value_or(s);
        return url;
    }
    // Other schemes are kept as written, split by the generic rules.
    Url url;
    url.scheme = scheme;
    std::string_view rest = sp->second;
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    auto q = rest.find('?');
    if (q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // Without the slashes there is no host: "mailto:a@b" keeps "a@b" as its path.
    if (rest.starts_with("//")) {
        auto a = authority(rest.substr(2));
        rest = a.rest;
        if (!a.port.empty()) url.port = std::atoi(std::string(a.port).c_str());
        if (!a.host.empty()) url.host = core::util::ascii_lower(a.host);
    }
    url.path = std::string(rest);
    // Only the scheme changes case; "Mailto:A@b" becomes "mailto:A@b".
    url.serialized = scheme + std::string(text.substr(sp->first.size()));
    return url;
}

Origin origin(const Url& u) {
    Origin o{u.scheme, u.host, u.port};
    if (!o.port) {
        if (u.scheme == "http" || u.scheme == "ws") o.port = 80;
        else if (u.scheme == "https" || u.scheme == "wss") o.port = 443;
        else if (u.scheme == "ftp") o.port = 21;
    }
    return o;
}

std::string form_decode(std::string_view s) {
    // Plus signs go first: "a+b%2Bc" must give "a b+c", and decoding first would turn the escaped
    // plus into a blank as well.
    std::string plus(s);
    for (auto& c : plus)
        if (c == '+') c = ' ';
    return core::util::percent_decode(plus);
}

// Splits before decoding, so an escaped "&" or "=" stays inside its value. "a=1&&b&c=x=y" gives
// (a, 1), (b, empty) and (c, x=y); order and repeated names are kept.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            if (eq == std::string_view::npos) out.emplace_back(form_decode(piece), "");
            else out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// Drops the fragment, port and user info, and keeps the host's case. Nothing is percent-decoded,
// so an escaped slash does not split a piece.
std::optional<Parts> split(std::string_view raw) {
    auto text = trim_c0(raw);
    auto sp = scheme_split(text);
    if (!sp) return std::nullopt;
    Parts p;
    p.scheme = core::util::ascii_lower(sp->first);
    std::string_view rest = sp->second;
    rest = rest.substr(0, rest.find('#'));
    auto q = rest.find('?');
    if (q != std::string_view::npos) {
        p.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        auto a = authority(rest.substr(2));
        rest = a.rest;
        p.host = std::string(a.host);
    }
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto slash = rest.find('/', start);
        auto piece = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Leading, doubled and trailing slashes leave no empty pieces: "/mail//5/" gives "mail"
        // and "5".
        if (!piece.empty()) p.pieces.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return p;
}

}  // namespace tidepost::config::web_url

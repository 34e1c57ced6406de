// Web addresses as the shell needs them: parsing an absolute address into
// its parts, the origin used by the new-window rule, and form-decoded query
// pairs. Built on libcurl's URL parser, which normalises the way browsers do
// for the schemes that matter here (http, https) and keeps other schemes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::config::web_url {

struct Url {
    std::string scheme;                // lower case
    std::optional<std::string> host;   // as parsed (lower case for http/https)
    std::optional<int> port;           // explicit port only
    std::string path;                  // "/" at least for web addresses; may be empty
    std::optional<std::string> query;  // without "?"; present (maybe empty) when "?" was written
    std::optional<std::string> fragment;
    std::string serialized;            // the whole address as the parser normalised it
};

// An absolute address, or nothing when `text` is none.
std::optional<Url> parse(std::string_view text);

// The scheme as written before the first ":" (not lower-cased); empty when
// there is no colon.
std::string scheme_as_written(std::string_view text);

// (scheme, host, port) with the scheme's default port filled in.
struct Origin {
    std::string scheme;
    std::optional<std::string> host;
    std::optional<int> port;
    bool operator==(const Origin&) const = default;
};
Origin origin(const Url& u);

// Decodes one form-encoded component: "+" is a blank, "%XX" a byte.
std::string form_decode(std::string_view s);

// The query's pairs in order, each key and value form-decoded.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// The host and path pieces of an address whose scheme has no "//"
// authority rules (deep links): "tidepost://open/mail/x?a=b#f".
struct Parts {
    std::string scheme;  // lower case
    std::string host;    // as written; empty when none
    std::vector<std::string> pieces;  // path split at "/", empty pieces dropped
    std::string query;   // without "?"
};
std::optional<Parts> split(std::string_view text);

}  // namespace tidepost::config::web_url

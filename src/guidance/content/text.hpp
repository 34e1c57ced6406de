// The rules every text and sender domain of a team's AI guidance passes:
// cleaning a text (line breaks, control characters, the wrapper markers of
// the reference block, empty lines, white space, length), taking the wrapper
// markers out, turning an address or domain into a normalised sender domain,
// and whether a sender's domain falls under a domain the guidance names.
// All pure functions; lengths count characters (Unicode scalar values).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::guidance::content {

// No cut at all.
inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// A JSON text cleaned and cut to its first `max` characters; every other
// JSON value gives the empty text. Line breaks become line feeds, control
// characters other than tab and line feed go, wrapper markers go, no more
// than one empty line stands in a row, white space is trimmed at both ends,
// then the cut (which may leave white space at the end).
std::string clean_text(const nlohmann::json& value, std::size_t max);

// `text` with every wrapper marker replaced by `replacement`. A marker is
// "【", optional white space, one of "参考资料", "团队参考", "邮件内容", and
// everything up to and including the first "】" after the "【".
std::string replace_markers(std::string_view text, std::string_view replacement);

// The normalised sender domain of an address ("Name <a@Mail.Example.com>"),
// a wildcard domain ("*.example.com") or a domain: lower case, at least two
// labels of [a-z0-9-] (1 to 63 characters, no "-" at either end), at most
// 253 characters. None when the text gives no such domain.
std::optional<std::string> normalize_domain(std::string_view text);

// The sender domain is the guidance domain or one of its sub-domains;
// never for an empty text.
bool domain_matches(std::string_view sender_domain, std::string_view domain);

}  // namespace tidepost::guidance::content

// Small helpers shared across the program: HTML escaping, reading JSON
// columns, identifiers, timestamps, and UTF-8/UTF-16 text measures.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tidepost::core::util {

// "&" first, then "<", ">", "\"" and "'"; everything else is kept.
std::string escape_html(std::string_view text);

// The parsed column text, or `fallback` when the column is NULL or not valid JSON.
nlohmann::json json_column(const std::optional<std::string>& column, const nlohmann::json& fallback);

// A JSON integer that fits 64 bits signed; nothing for any other value
// (a fraction, a larger number, a text).
std::optional<std::int64_t> json_int64(const nlohmann::json& value);
// `value` as compact JSON text; invalid UTF-8 in strings becomes U+FFFD
// instead of an exception.
std::string json_text(const nlohmann::json& value);

// One JSON text with only white space around it and no object that names a
// member twice (at any depth); nothing otherwise. The plain parser would keep
// the last of repeated members, which for files we wrote means damage.
// Nested no deeper than kMaxJsonDepth as well.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// How deeply arrays and objects read from outside may nest. Values are
// copied and destroyed recursively, so a deeper document could exhaust the
// stack of whichever thread touches it.
inline constexpr std::size_t kMaxJsonDepth = 64;
// Whether the arrays and objects of the JSON text `text` nest at most
// `max_depth` deep (brackets inside strings do not count). Reads the text
// once, builds nothing; a text that is not JSON may pass.
bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The whole file as bytes, or none when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` by a file holding `bytes`: written to a new file beside it
// (created with `mode`, before the umask; owner-only unless asked) and renamed over it, so a reader
// sees the old or the new content, never a part. The error is the system's text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   unsigned mode = 0600);

// Creates `dir` (and missing parents) readable by its owner only, and
// tightens what is there already: folders inside become 0700 and files
// 0600 (links are left alone). The error is the system's text.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// A new random UUID v4, 36 lower-case characters.
std::string new_id();
// The hyphenated 36-character UUID form (8-4-4-4-12 hex digits, either case).
bool is_uuid(std::string_view text);

// The current UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string now_iso();
std::string iso_millis(std::chrono::system_clock::time_point t);

// Parses RFC 3339 date-time with a zone ("Z" or ±HH:MM), any fraction.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// Milliseconds since the Unix epoch, sub-millisecond part truncated.
std::int64_t now_millis();

// Length of UTF-8 text in UTF-16 code units (what the page's JavaScript counts).
std::size_t utf16_length(std::string_view utf8);

// The longest prefix of `utf8` that is at most `max_units` UTF-16 code units,
// never cut inside a character.
std::string_view utf16_prefix(std::string_view utf8, std::size_t max_units);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (NUL bytes allowed).
bool utf8_valid(std::string_view bytes);

// Appends the UTF-8 bytes of the code point `cp` (a valid scalar value).
void append_utf8(std::string& out, char32_t cp);

// The code point starting at byte `i` of `utf8` and its length in bytes; an
// invalid byte reads as U+FFFD of length 1.
std::pair<char32_t, std::size_t> next_char(std::string_view utf8, std::size_t i);

// Unicode White_Space: blanks, line breaks, no-break and ideographic spaces.
bool is_space(char32_t c);

// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);

// Unicode lower case, one code point at a time; invalid bytes are kept.
std::string to_lower(std::string_view text);
// The full Unicode lower-case mapping of ICU's root locale: a character may
// become several, a capital sigma ending a word becomes the final sigma.
std::string lower_full(std::string_view text);

// "A".."Z" lowered, every other byte kept (schemes, hosts, header names).
std::string ascii_lower(std::string_view text);
// Equal when "A".."Z" and "a".."z" are taken as the same letter.
bool ascii_iequal(std::string_view a, std::string_view b);

// The number of characters (Unicode scalar values); an invalid byte counts one.
std::size_t char_length(std::string_view utf8);

// The first `max_chars` characters (Unicode scalar values) of `bytes` read
// as UTF-8, invalid sequences replaced by U+FFFD.
std::string char_prefix(std::string_view bytes, std::size_t max_chars);

// "%XX" escapes decoded to their bytes; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

// Decimal digits with an optional leading "+" that fit 64 bits unsigned.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// Decimal digits with an optional leading "+" or "-" that fit 64 bits signed.
std::optional<std::int64_t> parse_signed(std::string_view text);

// `text` appended to `out` with every CR LF and every lone CR made a LF.
void append_unix_lines(std::string& out, std::string_view text);

// Lower-case hexadecimal of bytes.
std::string hex(std::string_view bytes);
// The 32 bytes of the SHA-256 digest of `bytes`; `sha256_hex` gives them as
// 64 lower-case hex digits.
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// The application/x-www-form-urlencoded serializer for one name or value:
// letters, digits and "*-._" stay, a blank becomes "+", every other byte
// "%XX" (upper-case hex).
std::string urlencoded_serialize(std::string_view text);

}  // namespace tidepost::core::util

// The web page's notions of text, for handlers that must judge a value the
// way the page's script does: its trim (Unicode white space plus the byte
// order mark), its Number() conversion (page_number), its length in UTF-16
// units, the choice of a Chinese or English message, and a label-key list
// read out of JSON. Several subsystems (alert levels, mail workflows, team rules,
// feedback chats) share them, so they sit here at the bottom.
#pragma once

#include "core/page_number.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::core::page_text {

// `text` without the page's trim characters at either end (White_Space,
// U+0085 included, and U+FEFF); a view into `text`.
std::string_view js_trim(std::string_view text);


// The longest prefix of whole characters that is at most `max` UTF-16 units
// long; a character outside the BMP counts 2 and is never split.
std::string slice_utf16(std::string_view text, std::size_t max);

// The English text when `lang` is exactly "en", else the Chinese one.
std::string text(std::string_view lang, std::string_view zh, std::string_view en);

// One of an English word's two forms for a count, by the rule the page's
// texts use ("{n|email|emails}"): `one` for exactly 1, `other` otherwise.
std::string_view plural(std::size_t n, std::string_view one, std::string_view other);

// The non-empty string elements of an array, unchanged, repeats kept; any
// other value (null included) gives an empty list.
std::vector<std::string> label_keys_of(const nlohmann::json& value);

}  // namespace tidepost::core::page_text

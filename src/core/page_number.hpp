// The web page's Number() conversion, for handlers that must read a value
// as the page's script does. Apart from the page's other notions of text
// (page_text) because it alone needs a library's floating-point parsing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace tidepost::core::page_text {

// The number the page's Number() gives for a JSON value: NaN or an infinity
// where the page would give them. Never fails.
double js_number(const nlohmann::json& value);
// The same for one text.
double js_number(std::string_view text);

}  // namespace tidepost::core::page_text

// How a custom plug-in meets mail: the one recognition rule (the sender's
// domain is one of the definition's domains or a subdomain of one) and the
// filling of its templates with extracted values. The preview uses both;
// the script kit's twins (kit/src/scenes/match.ts) follow the same rules.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace tidepost::scenes::definition {

// Whether `definition` (any JSON value; its "domains" texts are used as
// written) recognises mail from `sender_address`: the part after its last
// "@", trimmed and lower-cased, equals a domain or ends with "." and one.
bool scene_matches(std::string_view sender_address, const nlohmann::json& definition);

// `template_text` with each placeholder "{key}" replaced, in one pass left
// to right, by the text value of `key` in `values` (nothing when absent or
// not a text), then every run of white space made one blank and the ends
// trimmed. A value is inserted literally: placeholders inside it stay as
// written. Not cut to any length.
std::string apply_template(std::string_view template_text, const nlohmann::json& values);

}  // namespace tidepost::scenes::definition

// The one validator of custom plug-in definitions and the lenient reader
// of stored ones. A definition comes from the page, from a model's draft or
// from the server (written by anyone, shared across organisations), so
// every definition passes here before it is saved, tried, switched on,
// published or shown: the validator checks, cleans and normalises it and
// answers the first failure as the text the page shows; the lenient reader
// turns any stored value into a usable definition and never fails.
//
// Bounds: every list of the result is within its limit, every text within
// its length; the work is linear in the size of the input. Nothing of a
// definition is evaluated: its texts are only ever compared, cut and copied.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

namespace tidepost::scenes::definition {

// The normalised definition (a JSON object with exactly the members of the
// definition format), or the failure text. `require_domains` is set when a
// plug-in is switched on or published: a definition without a sender
// domain then fails.
std::expected<nlohmann::json, std::string> validate_definition(const nlohmann::json& value, bool require_domains);

// The definition a stored value that does not validate is read as: no
// domains, one text field "title", the title "{title}".
nlohmann::json fallback_definition();

// A stored definition as a usable one: an object, or a JSON text holding
// one (read by the page's JSON reader, so a text nested too deep counts as
// invalid), validated without requiring domains; the fallback definition
// when it fails. Never fails.
nlohmann::json as_definition(const nlohmann::json& value);

// The row (a plug-in or version row) with "definition_json" replaced by
// `as_definition` of its value (null when absent); a list maps every row.
// Anything but an object or a list is returned unchanged.
nlohmann::json with_definition(nlohmann::json row);
std::vector<nlohmann::json> with_definition(std::vector<nlohmann::json> rows);

// The descriptive columns of a plug-in, cleaned.
struct Meta {
    std::string name;         // 2 to 40 characters
    std::string description;  // 0 to 200
    std::string icon;         // one of the nine icon names
    std::string prompt;       // 2 to 200
};
// Checks and cleans the four columns (JSON values from the page); the
// failure text when the name or the prompt is too short.
std::expected<Meta, std::string> validate_meta(const nlohmann::json& name, const nlohmann::json& description,
                                               const nlohmann::json& icon, const nlohmann::json& prompt);

// The nine plug-in icon names.
const std::vector<std::string>& icons();

}  // namespace tidepost::scenes::definition

// What an analytics event may carry: the cleaning of its properties (no
// credentials, message contents or personal data the pipeline can
// recognise, bounded texts, arrays and depth) and the computer's locale.
// Pure functions, used by the queue before an event is stored.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::diagnostics::analytics {

// The members of `map` (an object) that may be kept, each value cleaned at
// `depth` (a top-level member is at depth 1). Keys whose lower-cased form
// is a sensitive name, and keys whose value was dropped, are appended to
// `dropped` as given.
nlohmann::json clean_map(const nlohmann::json& map, int depth, std::vector<std::string>& dropped);

// One value cleaned under `key` at `depth`, or none (the key is then
// appended to `dropped`): too deep, a text too long or holding markup, a
// mail address or a dotted IPv4 address (host names are allowed under keys
// ending in "_domain"); arrays keep their first 100 elements.
std::optional<nlohmann::json> clean(const std::string& key, const nlohmann::json& value, int depth,
                                    std::vector<std::string>& dropped);

// Reads an environment variable: none when unset.
using EnvRead = std::function<std::optional<std::string>(const char* name)>;
// The locale from LC_ALL (else LANG) as "language-region": the text before
// the first ".", "_" as "-", 2 to 10 bytes and not "POSIX"; none otherwise.
std::optional<std::string> locale_of(const EnvRead& env);
// The process environment.
std::optional<std::string> process_env(const char* name);

}  // namespace tidepost::diagnostics::analytics

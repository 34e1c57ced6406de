// The lenient reading of the handling routes' request bodies: a body that
// is missing, not JSON, names a member twice or gives one of the route's
// members a type it does not take counts as a body without members, and
// the route's own checks answer.
#pragma once

#include "api/http.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace tidepost::labels::handling {

enum class Kind { Text, Boolean, Array };

// The body's object when each listed member is of its kind or null (other
// members are not looked at); an empty object otherwise.
nlohmann::json lenient_body(const api::http::Req& req, std::initializer_list<std::pair<const char*, Kind>> members);

// The member as a text or boolean; none when it is absent or null.
std::optional<std::string> text_of(const nlohmann::json& body, const char* name);
std::optional<bool> boolean_of(const nlohmann::json& body, const char* name);

// A reason as the page sends it: trimmed of white space, cut to 2000 characters.
std::string prepared_reason(const std::optional<std::string>& reason);

}  // namespace tidepost::labels::handling

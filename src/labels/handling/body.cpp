/*
 * Reduces a request body to either a usable JSON object or an empty one and reads optional members
 * out of it, so the routes need no parse error path of their own.
 */
#include "labels/handling/body.hpp"

#include "core/util.hpp"

namespace tidepost::labels::handling {

nlohmann::json lenient_body(const api::http::Req& req, std::initializer_list<std::pair<const char*, Kind>> members) {
    auto body = api::http::read_json(req.body, true);
    if (!body || !body->is_object()) return nlohmann::json::object();
    for (const auto& [name, kind] : members) {
        auto it = body->find(name);
        if (it == body->end() || it->is_null()) continue;
        const bool fits = kind == Kind::Text ? it->is_string() : kind == Kind::Boolean ? it->is_boolean() : it->is_array();
        // One wrong type discards the whole body: {"id": "a", "isRead": 1} loses its id too, and
        // the route answers as if no id had been sent.
        if (!fits) return nlohmann::json::object();
    }
    return std::move(*body);
}

std::optional<std::string> text_of(const nlohmann::json& body, const char* name) {
    if (const auto* t = api::http::text_member(body, name)) return *t;
    return std::nullopt;
}

std::optional<bool> boolean_of(const nlohmann::json& body, const char* name) {
    const auto& v = api::http::member_or_null(body, name);
    if (v.is_boolean()) return v.get<bool>();
    return std::nullopt;
}

std::string prepared_reason(const std::optional<std::string>& reason) {
    return core::util::char_prefix(core::util::trim(reason.value_or("")), 2000);
}

}  // namespace tidepost::labels::handling

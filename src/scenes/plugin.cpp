/*
 * Reads one plug-in, and tries a definition against recent mail without saving it. Both handlers
 * pass the gate, check the id, and answer a plug-in that cannot be found with 404. The preview
 * takes its definition from the body or the stored row, validates it, reads a bounded window of
 * the space's mail and does the matching locally. body_object turns a request body into an object
 * and is called here before the gate.
 */
#include "scenes/plugin.hpp"

#include "core/util.hpp"
#include "scenes/catalog/catalog.hpp"
#include "scenes/catalog/records.hpp"
#include "scenes/definition/match.hpp"
#include "scenes/definition/validate.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace tidepost::scenes::plugin {

using nlohmann::json;
using server::serverdb::Query;

namespace {

api::http::ApiError not_found() { return api::http::ApiError(404, "插件不存在"); }

// The length test admits only the 36-character form, 32 digits and 4 hyphens, so a form without
// hyphens is refused whatever is_uuid accepts.
bool valid_id(std::string_view id) { return id.size() == 36 && core::util::is_uuid(id); }

}  // namespace

std::optional<json> body_object(const api::http::Req& req) {
    // An oversized body gives none before any parsing. Callers must tell that apart from the empty
    // object, which stands for a request without members.
    if (req.body.size() > kMaxBody) return std::nullopt;
    auto body = req.json();
    if (!body || !body->is_object()) return json::object();
    return body;
}

api::http::Result get(const core::state::AppState& state, std::string_view id) {
    auto remote = catalog::admin(state);
    if (!remote) return std::unexpected(remote.error());
    if (!valid_id(id)) return std::unexpected(not_found());
    auto item = catalog::load(*remote, std::string(id));
    if (!item) return std::unexpected(item.error());
    if (!*item) return std::unexpected(not_found());
    return api::http::Resp::json(json{{"item", std::move(**item)}});
}

api::http::Result preview(const core::state::AppState& state, std::string_view id, const api::http::Req& req) {
    auto body = body_object(req);
    if (!body) return std::unexpected(api::http::malformed_body());
    auto remote = catalog::admin(state);
    if (!remote) return std::unexpected(remote.error());
    if (!valid_id(id)) return std::unexpected(not_found());
    const std::string scene_id(id);

    auto scene = catalog::scene_by_id(*remote, scene_id);
    if (!scene) return std::unexpected(scene.error());
    if (!*scene) return std::unexpected(not_found());
    auto switches = catalog::enables(*remote);
    if (!switches) return std::unexpected(switches.error());
    const bool on = catalog::switched_on(catalog::enable_of(*switches, scene_id));
    // The row was looked up by id alone, so access is decided here, from the space's organisation
    // and whether the plug-in is switched on.
    if (!catalog::can_access(**scene, remote->scope.organization_id, on)) return std::unexpected(not_found());

    const json& given = api::http::member_or_null(*body, "definition");
    // An explicit null counts as absent and falls back to the stored definition. The reference
    // points into body or scene, which both outlive it.
    const json& tried = given.is_null() ? api::http::member_or_null(**scene, "definition_json") : given;
    // The false lets a definition without domains be tried; publishing passes true.
    auto definition = definition::validate_definition(tried, false);
    if (!definition) return std::unexpected(api::http::ApiError(400, definition.error()));

    const auto since = std::chrono::system_clock::now() - std::chrono::hours(24 * kPreviewDays);
    Query q = remote->in_team();
    q.param("select", "id,subject,sender_address,received_at")
        .filter("received_at", "gte", core::util::iso_millis(since))
        .filter("deleted_at", "is", "null")
        .order("received_at.desc")
        .param("limit", kPreviewRows);
    auto rows = remote->rows("email_messages", q);
    if (!rows) return std::unexpected(rows.error());

    // The title without values: only the template's own text remains.
    const std::string title = definition::apply_template(
        api::http::text_or_empty(*definition, "titleTemplate"), json::object());
    std::size_t count = 0;
    json samples = json::array();
    for (const auto& row : *rows) {
        const std::string sender = api::http::text_or_empty(row, "sender_address");
        if (!definition::scene_matches(sender, *definition)) continue;
        ++count;
        // Counting goes on after the samples are full: with 12 matches the reply has a count of 12
        // and 8 samples.
        if (samples.size() >= kPreviewSamples) continue;
        const std::string subject = api::http::text_or_empty(row, "subject");
        samples.push_back(json{{"id", api::http::member_or_null(row, "id")},
                               {"subject", api::http::member_or_null(row, "subject")},
                               {"senderAddress", sender},
                               {"title", !title.empty() ? title : !subject.empty() ? subject : "（无主题）"}});
    }
    return api::http::Resp::json(json{{"count", count}, {"samples", std::move(samples)}});
}

}  // namespace tidepost::scenes::plugin

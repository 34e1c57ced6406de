/*
 * Runs one redraft from request to saved row: it picks the prompt, reads the sample mail, derives
 * domains from the senders, has a new draft made, fills its gaps from the stored definition and
 * saves through update_scene. The plug-in row is written only once the merged definition is
 * complete, so an earlier error returns before the save. The follow-up for new samples runs only
 * after the save succeeds.
 */
#include "scenes/redraft.hpp"

#include "core/util.hpp"
#include "scenes/catalog/records.hpp"
#include "scenes/definition/rules.hpp"
#include "scenes/drafting.hpp"
#include "scenes/edit.hpp"
#include "scenes/plugin.hpp"
#include "scenes/samples.hpp"
#include "scenes/switching.hpp"
#include "server/zentrel.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::scenes::redraft {

using api::http::member_or_null;
using nlohmann::json;

api::http::Result redraft(const core::state::AppState& state, std::string_view id, const api::http::Req& req) {
    auto body = plugin::body_object(req);
    if (!body) return std::unexpected(api::http::malformed_body());
    auto own = edit::owned(state, id);
    if (!own) return std::unexpected(own.error());
    const auto& [remote, scene] = *own;
    const std::string scene_id(id);

    std::string prompt;
    // A string in the body wins over the stored prompt; a missing or non-string one falls back to
    // it.
    if (const auto& given = member_or_null(*body, "prompt"); given.is_string()) prompt = std::string(core::util::trim(given.get_ref<const std::string&>()));
    else if (const auto* stored = api::http::text_member(scene, "prompt")) prompt = *stored;

    const auto request = samples::sample_request(*body);
    auto rows = samples::sample_emails(remote, request.email_ids);
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> senders;
    for (const auto& row : *rows) senders.push_back(api::http::text_or_empty(row, "sender_address"));
    senders.insert(senders.end(), request.sender_addresses.begin(), request.sender_addresses.end());
    const auto company = definition::extract_domains(senders).company;

    const json& stored = member_or_null(scene, "definition_json");
    auto drafted = drafting::draft_with(state.gateway.get(), remote, prompt, *rows, request.sender_addresses,
                                        definition::strings(member_or_null(stored, "domains")), scene_id);
    json next = member_or_null(drafted.draft, "definition");
    if (!next.is_object()) next = json::object();
    // The draft's own domains are always replaced: by the company domains of the senders, or by
    // the stored ones when the senders yield none.
    next["domains"] = company.empty() ? member_or_null(stored, "domains") : json(company);
    const json& drafted_senders = member_or_null(next, "senderAddresses");
    // Unlike the domains, sender addresses are taken from the draft if it has any; otherwise the
    // stored list is kept.
    if (definition::strings(drafted_senders).empty())
        next["senderAddresses"] = member_or_null(stored, "senderAddresses").is_array() ? stored["senderAddresses"] : json::array();
    // Overwrites "senders" and "sampleEmailIds" with those of this request, so whatever the draft
    // put there does not count.
    next = samples::with_samples(std::move(next), *rows, request.sender_addresses);

    edit::ScenePatch patch;
    patch.prompt = json(prompt);
    patch.definition = std::move(next);
    auto written = edit::update_scene(remote, scene, patch);
    if (!written) return std::unexpected(written.error());
    switching::after_samples_saved(remote, scene_id);
    json dropped = json::array();
    for (const auto& d : drafted.dropped_public) dropped.push_back(d);
    return api::http::Resp::json(
        json{{"item", catalog::scene_json(remote, *written, nullptr, nullptr)}, {"droppedPublic", std::move(dropped)}});
}

}  // namespace tidepost::scenes::redraft

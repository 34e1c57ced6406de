// Sharing and publishing a custom plug-in of the caller's space: sharing
// with the organisation (POST .../publish-tenant), publishing a numbered
// version to the community catalogue (POST .../publish), what publishing
// would share (GET .../publish-preview) and taking it down (POST
// .../take-down). A plug-in only about bank bills or only about flights may
// not be published: the built-in bill and trip apps take that mail.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::scenes::publish {

api::http::Result publish_tenant(const core::state::AppState& state, std::string_view id);
api::http::Result publish(const core::state::AppState& state, std::string_view id);
api::http::Result take_down(const core::state::AppState& state, std::string_view id);
api::http::Result publish_preview(const core::state::AppState& state, std::string_view id);

// What publishing shares of a plug-in row: "name", "description", "icon" as
// stored and "definition_json", the definition validated with domains
// required and without its saved samples. 400 with the validator's text,
// or with the bill or trip refusal.
std::expected<nlohmann::json, api::http::ApiError> publishable(const nlohmann::json& scene);

// The summary the preview shows of a definition.
nlohmann::json publish_summary(const nlohmann::json& definition);

// The lower-case texts in double quotes inside every "domains: [...]" (the
// key may be quoted) of a provider table's text, in order, repeats kept.
std::vector<std::string> listed_domains(std::string_view source);

// The sender domains of the bill app's banks and the trip app's airlines,
// read once from the embedded provider data.
const std::vector<std::string>& BANK_DOMAINS();
const std::vector<std::string>& CARRIER_DOMAINS();

}  // namespace tidepost::scenes::publish

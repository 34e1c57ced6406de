// Creating and changing one label of the catalogue from the page: the role
// rule for label changes (a member may only apply AI suggestions), the
// checked row written to the server, the audit record of what changed, and
// the reclassification request when the change can move mail between labels.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>

namespace tidepost::labels::writes {

// The role rule of label changes: "team_admin" always; "member" only for a
// change made from an AI suggestion; anyone else never. 403 otherwise, with
// the read-only text for an AI change and the managers' text for a manual one.
std::expected<void, api::http::ApiError> change_allowed(const account::remote::Scope& scope, bool ai_adjust);

// The request body as an object; anything unusable reads as an empty one.
nlohmann::json body_object(const api::http::Req& req);

// The sort order a new label takes: 10 above the largest (never below 0).
std::int64_t next_sort_order(const catalog::Catalog& catalog);

// POST /api/email-labels and PATCH /api/email-labels. `as` is the caller's
// access when the caller has it already; otherwise it is connected here.
api::http::Result create(const core::state::AppState& state, const api::http::Req& req,
                         const account::remote::Remote* as = nullptr);
api::http::Result update(const core::state::AppState& state, const api::http::Req& req,
                         const account::remote::Remote* as = nullptr);

// {key: {"from", "to"}} for each of the nine definition keys whose values
// differ between the two definitions (a missing key counts as null).
nlohmann::json changed_fields(const nlohmann::json& before, const nlohmann::json& after);
// The change records name one of "name", "description", "examples",
// "enabled" or "parentKey": which mail belongs to the label may change.
bool changes_affect_pool(const nlohmann::json& changes);

}  // namespace tidepost::labels::writes

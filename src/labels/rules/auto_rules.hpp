// The team's auto no-action rules on the server (`mail_auto_no_action_rules`)
// as the page manages them: listing, creating (also the shortcut that makes
// a rule from one sender, with its test for an equal rule and the handling
// event it leaves on the e-mail it came from), changing and deleting. Rules
// only affect mail screened later; nothing here touches received mail.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>

namespace tidepost::labels::rules {

// The checked rule fields of a body (an object, or none): "name" (trimmed,
// at most 180 characters), "enabled", "priority" (an integer) and
// "conditions" (stored form, never empty). With `partial` (a change) only
// the members given are checked and set. 400 for the first fault.
std::expected<nlohmann::json, api::http::ApiError> parse_rule(const nlohmann::json* body, bool partial);

// A rule row with its "conditions" in the stored form.
nlohmann::json present(nlohmann::json row);

// GET, POST, PATCH and DELETE /api/alerts/auto-rules.
api::http::Result list(const core::state::AppState& state, const account::remote::Remote* as = nullptr);
api::http::Result create(const core::state::AppState& state, const api::http::Req& req,
                         const account::remote::Remote* as = nullptr);
api::http::Result update(const core::state::AppState& state, const api::http::Req& req,
                         const account::remote::Remote* as = nullptr);
api::http::Result remove(const core::state::AppState& state, const api::http::Req& req,
                         const account::remote::Remote* as = nullptr);

}  // namespace tidepost::labels::rules

// The manager's decision on a label's open rule suggestion: accept it (as
// drafted, or with an edited description and examples) or reject it. The
// server function decides and writes; its reply is read in the shapes the
// server gives it, its refusals become fixed answers, and an accepted rule
// has the team's stored mail sorted again under the label.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace tidepost::guidance::label_design {

// The reply of a decision function unwrapped: `rpc_result` under the name
// called, then, while it has no "ok", the member named after each decision
// function in turn (each once), unwrapped likewise.
nlohmann::json decision_reply(const nlohmann::json& reply, std::string_view called);

// POST /api/email-labels/rule-suggestions/{id}.
api::http::Result review_suggestion(const api::http::Req& req, const core::state::AppState& state, std::string_view id);

}  // namespace tidepost::guidance::label_design

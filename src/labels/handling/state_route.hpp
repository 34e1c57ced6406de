// POST /api/emails/{id}/state: one handling action on one e-mail (or, with
// the scope "matter", on its conversation) through the handling-state
// machine, as the page's detail view asks for it.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <string_view>

namespace tidepost::labels::handling {

// Body {"action", "reason", "scope"} (texts; read leniently). 400 "处理范围只能
// 是整件事或只这一封" for a scope other than "email", "matter" or empty,
// before any server access; otherwise the state machine's answer with
// "success": true, or its error.
api::http::Result change_state(const core::state::AppState& state, std::string_view id, const api::http::Req& req);

}  // namespace tidepost::labels::handling

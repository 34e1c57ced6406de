// Members' IM accounts on the alert settings page: binding one by hand and
// matching them automatically (both through the server workflow that asks
// the IM platform), and removing a member's account of one provider.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

namespace tidepost::integrations {

// PUT, POST and DELETE /api/alerts/accounts.
api::http::Result account_bind(const core::state::AppState& state, const api::http::Req& req);
api::http::Result account_post(const core::state::AppState& state, const api::http::Req& req);
api::http::Result account_unbind(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::integrations

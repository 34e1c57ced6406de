// A workflow's assignment runs (newest first, each with its e-mail and its
// assignee's name) and the handing of an open run to another active member.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <string_view>

namespace tidepost::workflows {

// GET /api/mail-workflows/{id}/runs: {"runs": [...]}; "limit" (1 to 200,
// 50 by default) and "status" ("pending", "done" or "cancelled"; otherwise
// every run that is not merged).
api::http::Result runs(const core::state::AppState& state, std::string_view id, const api::http::Req& req,
                       const account::remote::Remote* as = nullptr);

// POST /api/mail-workflows/{id}/reassign {"runId", "assigneeProfileId",
// "renotify"}: {"run"}. The run changes only while it is still pending.
api::http::Result reassign(const core::state::AppState& state, std::string_view id, const api::http::Req& req,
                           const account::remote::Remote* as = nullptr);

}  // namespace tidepost::workflows

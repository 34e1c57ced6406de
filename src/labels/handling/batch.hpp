// POST /api/emails/batch-state: one handling action over a selection of up
// to 100 e-mails, each decided and written on its own through the state
// machine (never widened to a conversation), with one result per e-mail,
// the counts, one summary sentence, and after "no_action" the ids the
// member may still undo with the deadline.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::labels::handling {

inline constexpr std::size_t kBatchLimit = 100;

// An e-mail of a batch and the error that stopped it.
using Failure = std::pair<std::string, api::http::ApiError>;

// The summary: the action's sentence with the number of successes, then
// the number refused as important, the number that need a scope, and the
// number failed otherwise with the first such message; joined by "，".
std::string batch_notice(std::string_view action, std::size_t succeeded, const std::vector<Failure>& failures);

// Body {"ids", "action", "reason"} (read leniently). 403 for "assign", a
// fixed empty answer for "confirm_sender", 400 for a missing, too long or
// empty selection and then for an action that cannot run in a batch;
// otherwise 200 with every e-mail's result or failure.
api::http::Result batch_state(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::labels::handling

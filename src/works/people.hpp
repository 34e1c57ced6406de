// Two small reads of the works screen: the AI summaries of the e-mails of
// a set of works (asked for after a list page read without them), and the
// members of the active team a work can be assigned to.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tidepost::works {

// The ids parameter: trimmed items that are UUIDs, in order, at most 200.
std::vector<std::string> summary_ids(std::string_view param);

api::http::Result summaries(const core::state::AppState& state, const api::http::Req& req);
api::http::Result assignees(const core::state::AppState& state);

}  // namespace tidepost::works

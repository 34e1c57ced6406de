// GET /api/open/work/{id}: prepares the page to show one work opened from
// outside the works list (a link to it). The works pages read only within
// the active space, so a work of another team of the account switches the
// active space to that team first.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <string_view>

namespace tidepost::works {

// {"workId": the id, or null when it cannot be opened, "switched": whether
// the active space changed}.
api::http::Result open_work(const core::state::AppState& state, std::string_view id);

}  // namespace tidepost::works

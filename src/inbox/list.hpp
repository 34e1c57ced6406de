// GET /api/inbox: one page of the inbox with everything the screen draws:
// the items (conversations folded, grouped by work), totals and paging,
// label and reason counts, statistics, focus, sync health and the meta
// block. The server reads that need no answer of another start at once, in
// the table API client's page lane; those that need the page's rows start
// as soon as the rows are there. The page starts on the time zone and label
// catalogue the last page of the space was built on while they are read
// again, and is built once more when they changed: the handler writes
// nothing, so a page built on an old basis is only dropped.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

namespace tidepost::inbox::list {

api::http::Result get(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::inbox::list

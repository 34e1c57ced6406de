// GET /api/inbox: one page of the inbox with everything the screen draws:
// the items (conversations folded, grouped by work), totals and paging,
// label and reason counts, statistics, focus, sync health and the meta
// block. The server reads run in five blocks of concurrent work, each joined
// before the next begins; the handler writes nothing.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

namespace tidepost::inbox::list {

api::http::Result get(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::inbox::list

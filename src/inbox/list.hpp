// GET /api/inbox: one page of the inbox with everything the screen draws:
// the items (conversations folded, grouped by work), totals and paging,
// label and reason counts, statistics, focus, sync health and the meta
// block. The reads of the page's rows go out first, the other reads that
// need no answer of another right behind them; those that need the page's
// rows start as soon as the rows are there. Where the label counts' call
// counts the selection too, it gives the total as well. The page starts on
// the time zone and label catalogue the last page of the space was built
// on while they are read again, and is built once more when they changed:
// the handler writes nothing, so a page built on an old basis is only
// dropped.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

namespace tidepost::inbox::list {

api::http::Result get(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::inbox::list

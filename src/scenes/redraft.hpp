// POST /api/user-scenes/{id}/redraft: a plug-in of the caller's space drafted
// again by the model from a new requirement or new sample mail, and saved.
// Every member past the entry gate may redraft; the model's answer is
// waited for within the request. The new samples are recorded from the
// team-scoped sample read and queued for claims when the plug-in is on.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <string_view>

namespace tidepost::scenes::redraft {

// 200 {"item": the stored plug-in, "droppedPublic": the personal mailbox
// domains the drafting dropped}; 404 "插件不存在"; 400 with the validator's
// text.
api::http::Result redraft(const core::state::AppState& state, std::string_view id, const api::http::Req& req);

}  // namespace tidepost::scenes::redraft

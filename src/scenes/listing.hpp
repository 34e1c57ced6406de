// The plug-in page's catalogue (GET /api/user-scenes): the plug-ins of the
// active space, the public community catalogue and every other plug-in
// switched on in the space, each in its reply shape with its switch row and
// the version the space runs. Reads only: at most 25 own plug-ins, 200
// public ones, 220 switch rows, the switched-on ones by id and the versions
// in one read; the answer is whole or an error.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

namespace tidepost::scenes::listing {

// 200 {"items": [...]}: own plug-ins (last changed first), then public
// plug-ins of other spaces not listed yet, then plug-ins of other spaces
// switched on here. 403 "只读权限不能创建或启用插件" for a read-only role.
api::http::Result list(const core::state::AppState& state);

}  // namespace tidepost::scenes::listing

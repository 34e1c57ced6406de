// PATCH /api/emails: each member's own read mark of a shared e-mail, kept
// on the server per e-mail and member, set for one e-mail or, with one
// server call, for the member's whole inbox. Any member may set their own
// marks, a read-only one included.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

namespace tidepost::labels::handling {

// Body {"id", "isRead", "markAllRead"} (read leniently). {"success": true}
// after marking everything; {"success": true, "isRead"} after one e-mail;
// 400 "缺少邮件 ID" without an id, 404 "邮件不存在或无权查看" for an e-mail
// outside the caller's space or deleted.
api::http::Result mark_read(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::labels::handling

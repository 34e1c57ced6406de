// POST /api/inbox/read-all: marks the caller's inbox read on the server,
// all of it or one mailbox's, and answers how many e-mails were marked.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tidepost::inbox::read_all {

// The mailbox a read-all body names: its "mailboxId" when that is a
// non-empty text (the body may also be an array of one such object). A body
// that cannot be read (not JSON, another type, a member named twice,
// "mailboxId" neither text nor null) names none, as an absent one does.
std::optional<std::string> mailbox_of(std::string_view body);

api::http::Result post(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::inbox::read_all

// GET /api/inbox/{id}: the view of one e-mail of the inbox — the e-mail as
// an inbox item, its server record, its handling timeline, the other
// e-mails of its conversation and its work, the work itself and what the
// caller may do. Shown only when the e-mail is in the caller's team feed and
// none of its labels hides it from the caller.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <string_view>

namespace tidepost::inbox::detail {

// `lang` is the request's UI language, passed on to the work view.
api::http::Result get(const core::state::AppState& state, std::string_view id, std::string_view lang);

}  // namespace tidepost::inbox::detail

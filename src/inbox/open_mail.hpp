// GET /api/open/mail/{id}: resolves the id a link to one mail carries (a
// mail workflow run or an e-mail) to the e-mail to show, entering the
// e-mail's space first when it is another one the account belongs to.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <string_view>

namespace tidepost::inbox::open_mail {

// {"emailId": id or null, "switched": bool}.
api::http::Result get(const core::state::AppState& state, std::string_view id);

}  // namespace tidepost::inbox::open_mail

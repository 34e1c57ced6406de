// POST /api/mail-workflows/preview: the inputs with which the page judges
// which recent e-mails an unsaved workflow would take (the draft, the
// team's workflows, a sample of e-mails, the catalogue's parents).
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

namespace tidepost::workflows {

api::http::Result preview(const core::state::AppState& state, const api::http::Req& req,
                          const account::remote::Remote* as = nullptr);

}  // namespace tidepost::workflows

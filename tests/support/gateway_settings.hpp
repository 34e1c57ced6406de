// The server's row rules of the personal settings tables as the stand-in
// plays them: a person writes only their own work-reminder preference rows
// (`work_notify_prefs`, `team_work_notify_prefs`) and their own `profiles`
// row; `organization_app_purchases` is unique per organisation and app and
// written only by an owner or administrator of the row's organisation.
// Reads stay open to the organisation's members, as the other programs'
// reads (a work's recipient's reminder hour, names of people) need them.
#pragma once

#include "support/accounts.hpp"
#include "support/gateway.hpp"

namespace tidepost::testsupport {

void serve_settings(Gateway& gw, const Accounts& accounts);

}  // namespace tidepost::testsupport

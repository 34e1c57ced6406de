// The stand-in's in-app notifications as the server keeps them: the table
// `notifications`, whose rows a caller reads, counts and marks read only
// when they are addressed to the caller's own profile (the server's row
// rule), and a helper that writes one row as the server's jobs do.
#pragma once

#include "support/accounts.hpp"
#include "support/gateway.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace tidepost::testsupport {

void serve_notifications(Gateway& gw, const Accounts& accounts);

// One notification row with a new id, unread, created now unless `row`
// says otherwise; `row` gives the rest (profile_id, organization_id,
// team_id, kind, title, body, link). Its id.
std::string add_notification(Gateway& gw, nlohmann::json row);

}  // namespace tidepost::testsupport

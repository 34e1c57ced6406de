// The stand-in's change stream as the server fills it: each stream belongs
// to the profile of the access token that opened it, and every inserted or
// changed row of `works`, `email_messages` and `notifications` goes, as one
// change event, to the streams of the profiles it concerns (a
// notification's addressee; the members of a work's or an e-mail's space).
#pragma once

#include "support/accounts.hpp"
#include "support/gateway.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tidepost::testsupport {

// Installs the stream's owner and the row watch on `gw` (`accounts` must
// outlive it).
void serve_changes(Gateway& gw, const Accounts& accounts);

// The change event of one row of `table` ("works", "email_messages" or
// "notifications") and `op` ("INSERT", "UPDATE"), as the stream sends it;
// none for another table.
std::optional<nlohmann::json> change_event(const std::string& table, const std::string& op, const nlohmann::json& row);

}  // namespace tidepost::testsupport

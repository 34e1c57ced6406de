// The trash's server functions on the gateway stand-in, over its
// `email_messages` table: "list_deleted_emails" (deleted, not purged, newest
// deletion first, at most p_limit), "restore_deleted_email" and
// "purge_deleted_email" (true when the row of the caller's space was in the
// trash and is restored or purged now; false otherwise). Each answers in one
// of the reply shapes the server uses.
#pragma once

#include "support/gateway.hpp"

namespace tidepost::testsupport {

enum class ReplyShape {
    Bare,     // {"emails": [...]} / true
    Named,    // {"list_deleted_emails": {"emails": [...]}} / {"restore_deleted_email": true}
    Listed,   // [{"emails": [...]}] / [true]
};

// The row belongs to the space a server function was called for
// ("p_organization_id", "p_team_id").
bool in_space(const nlohmann::json& row, const nlohmann::json& args);

// `value` as server function `function` answers it in `shape`.
nlohmann::json shaped_reply(ReplyShape shape, const std::string& function, nlohmann::json value);

void serve_trash_functions(Gateway& gateway, ReplyShape shape = ReplyShape::Bare);

}  // namespace tidepost::testsupport

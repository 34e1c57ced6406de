// The mailbox workflows of the gateway stand-in: "desktop-mailbox-credentials"
// answers the space's rows of the table `mailbox_connections` with their
// passwords sealed for the caller's key pair, and "desktop-mailbox-save"
// opens the sealed password and stores (or updates) the space's row of that
// address. Passwords stay in this object's memory, as the server keeps them
// sealed on its side.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tidepost::testsupport {

class Gateway;

class MailboxWorkflows {
public:
    // Installs both workflows on `gateway`. Calls without "space_id" belong
    // to `personal_team_id`; rows get `organization_id`.
    MailboxWorkflows(Gateway& gateway, std::string organization_id, std::string personal_team_id);

    // Adds a row of the table and its password (none: no password saved).
    void add(const nlohmann::json& row, std::optional<std::string> password);
    std::optional<std::string> password(const std::string& mailbox_id) const;

    // The settings member of a row for an IMAP host and port (SMTP fixed).
    static nlohmann::json settings(const std::string& host, std::uint16_t port, bool secure = true);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tidepost::testsupport

// The mailbox workflows of the gateway stand-in: "desktop-mailbox-credentials"
// answers the space's rows of the table `mailbox_connections` with their
// passwords sealed for the caller's key pair, and "desktop-mailbox-save"
// opens the sealed password and stores (or updates) the space's row of that
// address. Passwords stay in this object's memory, as the server keeps them
// sealed on its side. A call whose caller has no such space is answered 401.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tidepost::testsupport {

class Gateway;

// The keys and rules of the mail tables of the server: `mailbox_connections`,
// `email_messages` (the registered mail and its server-side state),
// `email_handling_events`, `email_read_states` and `audit_logs`. Deleting a
// mailbox through the table API deletes its e-mails and every row that
// refers to one of them by `email_message_id`, as the server's keys cascade.
void serve_mail_tables(Gateway& gateway);

struct Call;

class MailboxWorkflows {
public:
    // The space a call speaks for.
    struct Owner {
        std::string organization_id;
        std::string team_id;
        std::string profile_id;  // the caller's profile, where the guard knows it
    };
    // None when the caller is not signed in or may not enter the space asked for.
    using OwnerOf = std::function<std::optional<Owner>(const Call& call)>;

    // Installs both workflows on `gateway`, with the space of each call found by `owner_of`.
    MailboxWorkflows(Gateway& gateway, OwnerOf owner_of);
    // Calls without "space_id" belong to `personal_team_id`; rows get
    // `organization_id`; every caller is let in.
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

// A signed-in team administrator with one mailbox on a real Dovecot: the
// gateway stand-in and the shared state of a signed-in world, the mailbox's
// local row and its cache entry (password included), and helpers to pull
// the INBOX into the local database the way the sync does and to read it.
#pragma once

#include "account/remote.hpp"
#include "core/db.hpp"
#include "mail/mailbox.hpp"
#include "support/dovecot.hpp"
#include "support/signed_in.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tidepost::testsupport {

// The first column of the first row of `sql`: its text, "<null>" or "<no row>".
std::string first_text(core::db::Conn& conn, const std::string& sql);

// A mailbox on `server` for the login `user` (implicit TLS).
mail::MailboxAccess dovecot_access(const Dovecot& server, std::string id, std::string user, std::string password);

inline constexpr const char* kTeam = "0a1b2c3d-0000-4000-8000-00000000aaaa";
inline constexpr const char* kOrg = "org-1";

struct MailWorld : SignedInWorld {
    Dovecot& server;
    std::string user;        // the Dovecot login, also the mailbox address
    std::string mailbox_id;  // server and local id of the mailbox

    // A fresh Dovecot user named after `name`, signed in as "admin@x.com"
    // with team role `role`.
    MailWorld(Dovecot& server, const std::string& name, const std::string& role = "team_admin");

    mail::MailboxAccess access() const;
    account::remote::Remote remote() const;

    // Fetches every INBOX message and stores the new ones (as the sync does);
    // the UIDVALIDITY and the UIDs of the INBOX.
    std::pair<std::uint32_t, std::vector<std::uint32_t>> pull();

    // The first column of the first row, "<null>" or "<no row>".
    std::string one(const std::string& sql) const;
    std::int64_t count(const std::string& sql) const;
};

}  // namespace tidepost::testsupport

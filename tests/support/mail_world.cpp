/*
 * Builds a signed-in world around a fresh Dovecot user and reads its mail. The constructor creates
 * the server user, signs the administrator in, then writes the local mailbox row and the cache
 * entry under the same mailbox id. After that pull() copies the INBOX from the server into the
 * local database, and one() and count() query what was stored there.
 */
#include "support/mail_world.hpp"

#include "core/util.hpp"
#include "mail/sync.hpp"
#include "mail/wire/imap_mailbox.hpp"

#include <fmt/core.h>

#include <atomic>
#include <stdexcept>

namespace tidepost::testsupport {

MailWorld::MailWorld(Dovecot& s, const std::string& name, const std::string& role) : server(s) {
    static std::atomic<int> n{0};
    const int k = ++n;
    user = fmt::format("{}{}@tidepost.test", name, k);
    mailbox_id = fmt::format("mb-{}-{}", name, k);
    // This password must stay equal to the one access() hands out, because the cache entry below
    // is built from access().
    server.add_user({user, "world-secret"});
    server.create_folder(user, "INBOX");

    accounts.add(nlohmann::json{{"email", "admin@x.com"},
                                {"profileId", "profile-admin"},
                                {"name", "管理员"},
                                {"teams", {{{"id", kTeam}, {"organizationId", kOrg}, {"name", "Team"}, {"chainRole", role}}}}});
    if (auto r = sign_in("admin@x.com"); !r) throw std::runtime_error("sign-in failed: " + r.error().message);

    auto conn = state.db.conn();
    // Four values fill five columns: ?3 is bound once and serves as both created_at and
    // updated_at.
    if (!conn || !conn->execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at, team_id) "
                                "VALUES (?1, ?2, ?3, ?3, ?4)",
                                mailbox_id, user, core::util::now_iso(), kTeam))
        throw std::runtime_error("local mailbox row");
    auto a = access();
    state.mailboxes->store("seal-key", {mail::ServerMailbox{mailbox_id, user, "connected", a.password, a.settings.to_value()}});
}

std::string first_text(core::db::Conn& conn, const std::string& sql) {
    auto st = conn.query(sql);
    if (!st) throw std::runtime_error(st.error().text());
    // A step that fails also counts as no row, while a failing query() throws.
    if (!st->step().value_or(false)) return "<no row>";
    return st->is_null(0) ? "<null>" : st->text(0);
}

mail::MailboxAccess dovecot_access(const Dovecot& server, std::string id, std::string user, std::string password) {
    mail::MailboxAccess a;
    a.id = std::move(id);
    a.email = std::move(user);
    a.password = std::move(password);
    a.settings.host = server.host();
    a.settings.port = server.imaps_port();
    a.settings.secure = true;
    a.settings.smtp_host = server.host();
    a.settings.smtp_port = 465;
    return a;
}

mail::MailboxAccess MailWorld::access() const { return dovecot_access(server, mailbox_id, user, "world-secret"); }

account::remote::Remote MailWorld::remote() const {
    auto r = account::remote::connect(state);
    if (!r) throw std::runtime_error("connect: " + r.error().message);
    return *r;
}

std::pair<std::uint32_t, std::vector<std::uint32_t>> MailWorld::pull() {
    auto s = mail::wire::imap::connect(server.config(user));
    if (!s) throw std::runtime_error("imap: " + s.error().full());
    auto v = mail::wire::imap::open_folder(*s, "INBOX");
    auto uids = mail::wire::imap::all_uids(*s);
    if (!v || !uids) throw std::runtime_error("imap fetch");
    auto fetched = mail::wire::imap::fetch_messages(*s, *uids);
    (void)s->logout();
    // Checked only after the logout, so a failed fetch still ends the IMAP session first.
    if (!fetched) throw std::runtime_error("imap fetch");
    // Preparing comes before the transaction opens, so the write lock of an Immediate transaction
    // is not held during that work.
    std::vector<mail::sync::Prepared> prepared;
    for (const auto& m : *fetched) prepared.push_back(mail::sync::prepare(m));
    auto conn = state.db.conn();
    auto tx = core::db::Tx::begin(*conn, core::db::Tx::Mode::Immediate);
    for (const auto& p : prepared)
        if (!mail::sync::store_message(*conn, mailbox_id, *v, p)) throw std::runtime_error("store");
    if (!tx || !tx->commit()) throw std::runtime_error("commit");
    return {*v, *uids};
}

std::string MailWorld::one(const std::string& sql) const {
    auto conn = state.db.conn();
    return first_text(*conn, sql);
}

std::int64_t MailWorld::count(const std::string& sql) const {
    auto conn = state.db.conn();
    auto v = conn->scalar(sql);
    if (!v) throw std::runtime_error(v.error().text());
    // -1 means the query gave no value, which keeps it apart from a real count of 0.
    return v->value_or(-1);
}

}  // namespace tidepost::testsupport

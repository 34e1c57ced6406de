/*
 * Fetches the mailbox list and its sealed passwords from the server, keeps them in the in-memory
 * cache, and makes the local mailbox_connections rows follow that list. A mailbox lookup is
 * answered from the cache when a password is there; otherwise a refresh calls the server, checks
 * that the active space did not change, fills the cache and mirrors the list locally. Saving seals
 * the password to the server's key and returns the server's id, which a separate step ties to a
 * local row. A local row not yet linked is renamed to the server id so its messages stay, and its
 * signature moves to the server.
 */
#include "mail/mailbox_access.hpp"

#include "account/auth.hpp"
#include "account/shell.hpp"
#include "api/http.hpp"
#include "api/timing.hpp"
#include "core/logging.hpp"
#include "core/rt.hpp"
#include "core/state.hpp"
#include "core/util.hpp"
#include "server/seal.hpp"
#include "server/serverdb.hpp"
#include "server/zentrel.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace tidepost::mail::mailbox_access {

namespace {

using nlohmann::json;


// The server status as the local schema accepts it.
std::string local_status(std::string_view status) {
    // Text outside these five values, the empty text included, falls through to "connected", so a
    // new server status cannot reach the local table under its own name.
    for (std::string_view s : {"error", "paused", "pending", "syncing", "connected"})
        if (status == s) return std::string(s);
    return "connected";
}

std::unexpected<api::http::ApiError> db_failure(const core::db::Error& e) { return std::unexpected(api::http::ApiError::from_db(e)); }

constexpr std::string_view kDelete = "DELETE FROM mailbox_connections WHERE id = ?1";
constexpr std::string_view kSetTeam = "UPDATE mailbox_connections SET team_id = ?2 WHERE id = ?1";
// The space is ?4 and the time ?5 here, while kUpdateMirrored has the time at ?5 and the space at
// ?6. Arguments are bound by position at the execute calls, so changing a number here means
// reordering the arguments there.
constexpr std::string_view kUpdateAdopted =
    "UPDATE mailbox_connections SET email = ?2, settings = ?3, status = 'connected', server_linked = 1, team_id = ?4, updated_at = ?5\n"
    "        WHERE id = ?1";
// Unlike the adopting update, the status comes from the server's list, already passed through
// local_status.
constexpr std::string_view kUpdateMirrored =
    "UPDATE mailbox_connections SET email = ?2, settings = ?3, status = ?4, server_linked = 1, team_id = ?6, updated_at = ?5\n"
    "        WHERE id = ?1";

}  // namespace

// A row without a team id belongs to the personal space, as does one carrying that space's own id.
// With scope team "t1", a row with no team matches only when the scope is personal, and a row of
// "t2" does not match either way.
bool in_space(const std::optional<std::string>& team_id, const account::remote::Scope& scope) {
    if (scope.personal) return !team_id || *team_id == scope.team_id;
    return team_id && *team_id == scope.team_id;
}

// The server may send a member as JSON or as a text holding JSON; both come out as the same value.
// Text that does not parse becomes null, which callers have to tell apart from an empty list or
// object.
json json_value(const json& value) {
    if (!value.is_string()) return value;
    return api::http::read_json(value.get_ref<const std::string&>()).value_or(json());
}

// ---------------------------------------------------------------------------
// The server's records.

namespace {

constexpr std::string_view kCredentials = "desktop-mailbox-credentials";
constexpr std::string_view kSave = "desktop-mailbox-save";

// A workflow answer that counts as a success: 2xx, no fault code, "success" exactly true.
bool succeeded(const server::zentrel::Reply& reply) {
    // The comparison is with the JSON boolean, so a "success" of 1 or "true" does not pass. The
    // object check comes before the member lookups because at() on another kind of value would
    // throw.
    return reply.status >= 200 && reply.status <= 299 && !server::zentrel::gateway_fault(reply.body) && reply.body.is_object() &&
           reply.body.contains("success") && reply.body.at("success") == json(true);
}

// The bytes are overwritten first because clear() by itself only sets the length to zero and
// leaves the characters in the buffer.
void wipe(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

// Each request makes its own key pair: the public half travels in the body as "client_key", and
// this object has to live until the sealing or opening for that request is done.
std::expected<server::seal::ClientKey, api::http::ApiError> fresh_key() {
    auto key = server::seal::ClientKey::generate();
    if (!key) return std::unexpected(api::http::ApiError::internal(key.error()));
    return std::move(*key);
}

// Whether an answer fetched while `before` was the remembered space belongs
// to the space that is active now (`after`, `scope`).
bool same_space(const std::optional<std::string>& before, const std::optional<std::string>& after,
                const account::remote::Scope& scope) {
    // With both ids present, before "a", after "a" and scope "a" pass, while "a", "b", "b" fail
    // because the answer was fetched for "a". When neither is remembered, only the personal scope
    // fits. One present and one absent counts as a switch.
    if (before && after) return *before == *after && *after == scope.team_id;
    return !before && !after && scope.personal;
}

// The credentials call, then the space check; stores the answer in the
// cache when it still belongs to the active space.
std::expected<std::pair<Credentials, account::remote::Scope>, api::http::ApiError> load_into_cache(const core::state::AppState& state) {
    // The remembered space is read on both sides of the network calls. Without the first reading,
    // a switch during the fetch would go unnoticed and one space's mailboxes would be stored, and
    // later mirrored, under another.
    auto before = account::shell::active_space_id(state.db);
    auto creds = fetch(state);
    if (!creds) return std::unexpected(std::move(creds.error()));
    auto scope = account::shell::scope(state);
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto after = account::shell::active_space_id(state.db);
    if (!same_space(before, after, *scope)) return std::unexpected(api::http::ApiError(409, "已切换空间，稍后重新同步"));
    // Copies go into the cache because the same credentials are moved into the result on the next
    // line. Nothing is written to the local tables here; refresh does that afterwards.
    if (state.mailboxes) state.mailboxes->store(creds->seal_key, creds->mailboxes);
    return std::pair{std::move(*creds), std::move(*scope)};
}

}  // namespace

// The key must be the one whose public text went out with this request. The result is all or
// nothing as far as the passwords and the list's shape go: an unopened seal, a non-object map, a
// password that is not text or a list that is not an array each fail the whole answer, so callers
// never see a half-read list.
std::expected<Credentials, api::http::ApiError> read_credentials(const json& answer, const server::seal::ClientKey& key) {
    Credentials out;
    out.seal_key = api::http::text_or_empty(answer, "seal_key");
    auto opened = key.open(out.seal_key, server::seal::Purpose::Credentials, api::http::text_or_empty(answer, "sealed"));
    std::map<std::string, std::string> passwords;
    bool readable = false;
    if (opened) {
        auto map = api::http::read_json(*opened).value_or(json());
        // The opened text holds all passwords in the clear and is no longer needed once parsed, so
        // it is wiped before the map is examined.
        wipe(*opened);
        readable = map.is_object();
        // One value that is not text ends the loop and rejects the whole map, even if earlier
        // entries were already copied; those copies are wiped in the failure branch below.
        for (auto it = map.begin(); readable && it != map.end(); ++it) {
            if (!it->is_string()) readable = false;
            else passwords[it.key()] = it->get<std::string>();
        }
        // This runs whether or not the map was accepted, so the parsed copies are wiped on the
        // failure path too.
        if (map.is_object())
            for (auto& v : map)
                if (v.is_string()) wipe(v.get_ref<std::string&>());
    }
    if (!readable) {
        for (auto& [id, pw] : passwords) wipe(pw);
        core::logging::write("[MAILBOX] {} 回的密码解不开", kCredentials);
        return std::unexpected(api::http::ApiError(502, "邮箱凭据解不开，请稍后再试"));
    }

    // A missing "mailboxes" member and unparsable text both become null here and are refused by
    // the array check, whereas a genuine [] goes through and means the space has no mailboxes.
    auto list = json_value(answer.is_object() && answer.contains("mailboxes") ? answer.at("mailboxes") : json());
    if (!list.is_array()) {
        // Never an empty list: the mirror would delete every local mailbox
        // of the space together with its mail.
        for (auto& [id, pw] : passwords) wipe(pw);
        core::logging::write("[MAILBOX] {} 回的邮箱列表读不懂", kCredentials);
        return std::unexpected(api::http::ApiError(502, "tidepost 服务暂时不可用，请稍后再试"));
    }
    for (const auto& item : list) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        // The id joins a mailbox to its password and to its local row, so an entry without a
        // usable one is skipped while the others are kept.
        if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
        mail::ServerMailbox m;
        m.id = id->get<std::string>();
        // Trimming and lower-casing matter because mirror compares this address for equality with
        // the lower-cased local one.
        m.email = core::util::to_lower(core::util::trim(api::http::text_or_empty(item, "email")));
        m.status = api::http::text_or_empty(item, "status");
        // An id missing from the password map leaves the password absent instead of empty, which
        // is what makes access() ask the server again and then report the mailbox as needing a
        // reconnect.
        if (auto pw = passwords.find(m.id); pw != passwords.end()) m.password = pw->second;
        m.settings = item.contains("settings") ? json_value(item.at("settings")) : json();
        out.mailboxes.push_back(std::move(m));
    }
    for (auto& [id, pw] : passwords) wipe(pw);
    return out;
}

// With a mailbox id the request names that one mailbox; without it the body carries just the key.
// Neither form touches the cache or the local tables, so callers decide what to do with the
// answer.
std::expected<Credentials, api::http::ApiError> fetch(const core::state::AppState& state, std::optional<std::string_view> mailbox_id) {
    auto key = fresh_key();
    if (!key) return std::unexpected(std::move(key.error()));
    json body = {{"client_key", key->public_key_text()}};
    if (mailbox_id) body["mailbox_id"] = std::string(*mailbox_id);
    auto reply = account::auth::call_authed_reply(state, kCredentials, std::move(body));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!succeeded(*reply)) return std::unexpected(account::auth::business_error(kCredentials, *reply));
    return read_credentials(reply->body, *key);
}

// Goes to the server on each call and leaves the cache alone. An empty optional covers two cases,
// the mailbox not being listed and being listed without a password; a failed call is an error
// instead.
std::expected<std::optional<std::string>, api::http::ApiError> saved_password(const core::state::AppState& state,
                                                                          std::string_view mailbox_id) {
    auto creds = fetch(state, mailbox_id);
    if (!creds) return std::unexpected(std::move(creds.error()));
    for (const auto& m : creds->mailboxes)
        if (m.id == mailbox_id) return m.password;
    return std::optional<std::string>();
}

// A loaded cache answers without a network call. Otherwise the credentials call runs and fills the
// cache with the mailbox list as well, but the local tables are not mirrored on this path.
std::expected<std::string, api::http::ApiError> seal_key(const core::state::AppState& state) {
    if (state.mailboxes)
        if (auto key = state.mailboxes->seal_key()) return *key;
    auto loaded = load_into_cache(state);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return loaded->first.seal_key;
}

// Gets the server key, seals the password, then sends settings and sealed text in one call and
// returns the mailbox id the server gave. The cache and the local rows are left as they were, so
// the caller still has to adopt the id and refresh.
std::expected<std::string, api::http::ApiError> save(const core::state::AppState& state, std::string_view email,
                                                const mail::ServerSettings& settings, std::string_view password) {
    api::timing::Steps steps("保存邮箱");
    auto server_key = seal_key(state);
    if (!server_key) return std::unexpected(std::move(server_key.error()));
    steps.mark("取服务端公钥");

    auto key = fresh_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // The sealed content is a JSON object with one "password" member, not the bare password. The
    // text is wiped right after sealing, before the result is checked, so the failure path does
    // not keep it.
    std::string plain = core::util::json_text(json{{"password", std::string(password)}});
    auto sealed = key->seal(*server_key, server::seal::Purpose::Save, plain);
    wipe(plain);
    if (!sealed) {
        core::logging::write("[MAILBOX] 封装密码失败：{}", sealed.error());
        return std::unexpected(api::http::ApiError(502, "邮箱接入服务暂时不可用，请稍后再试"));
    }
    steps.mark("封装密码");

    // The stored form uses names such as "smtpHost" and the workflow wants "smtp_host", so the
    // members are renamed one by one. A new setting has to be added here as well, or it will not
    // reach the server.
    auto form = settings.to_value();
    auto member = [&](const char* name) { return form.contains(name) ? form.at(name) : json(); };
    json body = {{"email", std::string(email)},
                 {"host", member("host")},
                 {"port", member("port")},
                 {"secure", member("secure")},
                 {"smtp_host", member("smtpHost")},
                 {"smtp_port", member("smtpPort")},
                 {"smtp_security", member("smtpSecurity")},
                 {"client_key", key->public_key_text()},
                 {"sealed_password", *sealed}};
    // Only a login typed in capitals travels; the server keeps it with the
    // other settings, so every computer logs in with it.
    if (form.contains("login")) body["login"] = form.at("login");
    // So does the receiving server's id, when one is set.
    if (form.contains("authservId")) body["authserv_id"] = form.at("authservId");
    auto reply = account::auth::call_authed_reply(state, kSave, std::move(body));
    steps.mark("desktop-mailbox-save");
    if (!reply) return std::unexpected(std::move(reply.error()));
    // An answer marked as a success but without an id is treated as a failure, since nothing local
    // could be tied to the server's record.
    auto id = api::http::text_or_empty(reply->body, "mailbox_id");
    if (!succeeded(*reply) || id.empty()) return std::unexpected(account::auth::business_error(kSave, *reply));
    steps.mark("返回");
    return id;
}

// The order is fetch, space check, cache, then local mirror. If the mirror fails the caller gets
// an error although the cache already holds the new list, so a later access() can still be served
// from it.
std::expected<std::vector<mail::ServerMailbox>, api::http::ApiError> refresh(const core::state::AppState& state) {
    auto loaded = load_into_cache(state);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto& [creds, scope] = *loaded;
    if (auto m = mirror(state, creds.mailboxes, scope); !m) return std::unexpected(std::move(m.error()));
    return std::move(creds.mailboxes);
}

// A cached mailbox without a password does not count as a hit and causes one refresh. If the
// refreshed entry still has none, the lookup ends with 409 and the text from
// ServerMailbox::access() instead of trying again.
std::expected<mail::MailboxAccess, api::http::ApiError> access(const core::state::AppState& state, std::string_view mailbox_id) {
    // Both the cached and the refreshed path go through this conversion, so unreadable settings or
    // a missing password give the same 409 either way.
    auto ready = [](const mail::ServerMailbox& m) -> std::expected<mail::MailboxAccess, api::http::ApiError> {
        auto a = m.access();
        if (!a) return std::unexpected(api::http::ApiError(409, a.error()));
        return std::move(*a);
    };
    if (state.mailboxes)
        if (auto cached = state.mailboxes->get(mailbox_id); cached && cached->password) return ready(*cached);
    auto list = refresh(state);
    if (!list) return std::unexpected(std::move(list.error()));
    for (const auto& m : *list)
        if (m.id == mailbox_id) return ready(m);
    return std::unexpected(api::http::ApiError(409, "该收件邮箱连接不可用"));
}

// The job gets its own clone of the state and its own copy of the text, because it may run after
// the caller's objects are gone. A failure is only logged, with the given line as its prefix.
void refresh_later(const core::state::AppState& state, std::string_view failure_line) {
    core::rt::spawn_named("mailbox-refresh", [s = state.clone(), line = std::string(failure_line)] {
        if (auto r = refresh(s); !r) core::logging::write("{}{}", line, r.error().message);
        // The wake-up is raised after a failed refresh too, so the sync does not stay asleep
        // because the server could not be reached.
        if (s.sync_wake) s.sync_wake->raise();
    });
}

void report_sync(const core::state::AppState& state, std::string_view mailbox_id, const std::optional<std::string>& error) {
    auto remote = account::remote::connect(state);
    if (!remote) {
        core::logging::write("[SYNC] 邮箱 {} 的同步结果没写到服务端：{}", mailbox_id, remote.error().message);
        return;
    }
    report_sync(*remote, mailbox_id, error);
}

// Best effort: a failed write is logged and not returned, so a sync that already finished is not
// turned into a failure by its report.
void report_sync(const account::remote::Remote& remote, std::string_view mailbox_id, const std::optional<std::string>& error) {
    if (!remote.db) {
        core::logging::write("[SYNC] 邮箱 {} 的同步结果没写到服务端：连不上 tidepost 服务", mailbox_id);
        return;
    }
    const auto now = core::util::now_iso();
    // An error report leaves "last_synced_at" out, so the time of the last good sync is not
    // overwritten. A good report sends null for "last_error" to clear the earlier message.
    json body = error ? json{{"status", "error"}, {"last_error", *error}, {"updated_at", now}}
                      : json{{"status", "connected"}, {"last_synced_at", now}, {"last_error", nullptr}, {"updated_at", now}};
    auto written = remote.update("mailbox_connections", remote.in_team().filter("id", "eq", mailbox_id), body);
    if (!written) core::logging::write("[SYNC] 邮箱 {} 的同步结果没写到服务端：{}", mailbox_id, written.error().message);
}

// ---------------------------------------------------------------------------
// The local mirror.

core::db::Result<std::vector<LocalMailbox>> local_mailboxes(core::db::Conn& conn) {
    // The order matters to mirror, whose search by address takes the first match: among several
    // rows of one address that is the oldest. Unreadable settings become null and do not drop the
    // row.
    auto st = conn.query("SELECT id, email, settings, server_linked, team_id FROM mailbox_connections ORDER BY created_at");
    if (!st) return std::unexpected(st.error());
    std::vector<LocalMailbox> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        LocalMailbox m;
        m.id = st->text(0);
        m.email = core::util::to_lower(st->text(1));
        m.settings = api::http::read_json(st->text(2)).value_or(json());
        m.server_linked = st->int64(3) != 0;
        m.team_id = st->text_opt(4);
        out.push_back(std::move(m));
    }
    return out;
}

// Creation and update time share one value, and the row starts as linked. The team id is written
// even in the personal space, so rows without one do not come from this insert.
core::db::Result<int> insert(core::db::Conn& conn, const mail::ServerMailbox& mailbox, std::string_view status,
                       std::string_view settings_text, std::string_view now, std::string_view team_id) {
    return conn.execute(
        "INSERT INTO mailbox_connections (id, provider, email, status, settings, created_at, updated_at, server_linked, team_id)\n"
        "        VALUES (?1, 'imap', ?2, ?3, ?4, ?5, ?5, 1, ?6)",
        mailbox.id, mailbox.email, status, settings_text, now, team_id);
}

std::expected<void, api::http::ApiError> link(core::db::Conn& conn, std::string_view old_id, std::string_view new_id) {
    // Renaming the parent row must neither cascade nor trip the references
    // while its children are moved after it.
    if (auto off = conn.exec("PRAGMA foreign_keys = OFF"); !off) return db_failure(off.error());
    auto moved = [&]() -> core::db::Result<void> {
        auto tx = core::db::Tx::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        for (std::string_view sql : {"UPDATE mailbox_connections SET id = ?2, server_linked = 1 WHERE id = ?1",
                                     "UPDATE email_messages SET mailbox_id = ?2 WHERE mailbox_id = ?1",
                                     "UPDATE sent_email_messages SET mailbox_id = ?2 WHERE mailbox_id = ?1",
                                     "UPDATE mail_fetch_failures SET mailbox_id = ?2 WHERE mailbox_id = ?1"}) {
            if (auto r = conn.execute(sql, old_id, new_id); !r) return std::unexpected(r.error());
        }
        return tx->commit();
    }();
    // Checking is switched back on before the outcome of the move is looked at, because the
    // connection is used further and a failed move must not leave it without foreign keys. An
    // error here is reported even when the move was committed.
    if (auto on = conn.exec("PRAGMA foreign_keys = ON"); !on) return db_failure(on.error());
    if (!moved) return db_failure(moved.error());
    return {};
}

namespace {

constexpr std::string_view kSignatureColumns = "id,html,images,updated_at";

std::string normalized_address(std::string_view address) { return core::util::lower_full(core::util::trim(address)); }

// The signature as a write asks for it back.
std::optional<wire::signature::SignatureRow> written_row(const account::remote::Rows& rows) {
    if (rows.empty()) return std::nullopt;
    return signature_of(rows.front()).row;
}

// Updates the live row `id` with `change`.
std::expected<wire::signature::SignatureRow, api::http::ApiError> update_signature(
    const account::remote::Remote& remote, std::string_view id, const json& change, std::string_view html,
    const std::vector<wire::signature::StoredImage>& images) {
    // The deleted_at filter keeps a signature deleted since it was read from being changed. In
    // that case no row comes back, and the caller gets the values it tried to store.
    auto rows = remote.update("mailbox_signatures",
                              server::serverdb::Query()
                                  .param("select", kSignatureColumns)
                                  .filter("id", "eq", id)
                                  .filter("deleted_at", "is", "null"),
                              change);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (auto row = written_row(*rows)) return std::move(*row);
    return fallback(html, images);  // the row went meanwhile
}

}  // namespace

StoredSignature signature_of(const json& row) {
    StoredSignature out;
    out.id = api::http::text_or_empty(row, "id");
    out.row.updated_at = api::http::text_or_empty(row, "updated_at");
    // Images are read before the HTML because cleaning the HTML takes the image list. They may
    // arrive as JSON or as text holding JSON; if they cannot be read the list is empty and the
    // HTML is cleaned against that.
    const json& images = api::http::member_or_null(row, "images");
    std::optional<std::vector<wire::signature::StoredImage>> read;
    if (images.is_string()) read = wire::signature::read_images_text(images.get_ref<const std::string&>());
    else read = wire::signature::read_images(images);
    out.row.images = read.value_or(std::vector<wire::signature::StoredImage>{});
    out.row.html = wire::signature::clean_html(api::http::text_or_empty(row, "html"), out.row.images);
    return out;
}

// A signature is found by organization and normalized address, not by mailbox id, so reconnecting
// a mailbox under a new id still finds it. No live row is an empty optional, not an error.
std::expected<std::optional<StoredSignature>, api::http::ApiError> load_signature(const account::remote::Remote& remote,
                                                                             std::string_view address) {
    auto row = remote.row("mailbox_signatures", server::serverdb::Query()
                                                    .param("select", kSignatureColumns)
                                                    .filter("organization_id", "eq", remote.scope.organization_id)
                                                    .filter("mailbox_email", "eq", normalized_address(address))
                                                    .filter("deleted_at", "is", "null"));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<StoredSignature>();
    return std::optional<StoredSignature>(signature_of(**row));
}

wire::signature::SignatureRow fallback(std::string_view html, const std::vector<wire::signature::StoredImage>& images) {
    return wire::signature::SignatureRow{std::string(html), images, core::util::now_iso()};
}

// Reads first, then updates or inserts. If the insert conflicts, the row is read again and
// updated, so of two desktops saving at once the later write stays. The HTML is stored as passed;
// carry_over cleans it before calling.
std::expected<wire::signature::SignatureRow, api::http::ApiError> store_signature(
    const account::remote::Remote& remote, std::string_view address, std::string_view html,
    const std::vector<wire::signature::StoredImage>& images) {
    const std::string email = normalized_address(address);
    const json change = {{"html", html},
                         {"images", wire::signature::images_json(images)},
                         {"updated_by", remote.scope.profile_id},
                         {"updated_at", core::util::now_iso()}};
    auto current = load_signature(remote, email);
    if (!current) return std::unexpected(std::move(current.error()));
    if (*current) return update_signature(remote, (*current)->id, change, html, images);

    json body = change;
    body["organization_id"] = remote.scope.organization_id;
    body["mailbox_email"] = email;
    auto inserted = remote.insert("mailbox_signatures", body);
    if (inserted) {
        if (auto row = written_row(*inserted)) return std::move(*row);
        return fallback(html, images);
    }
    if (!inserted.error().is_conflict()) return std::unexpected(account::remote::db_error(std::move(inserted.error())));
    // another desktop inserted the row between our read and our insert
    auto again = load_signature(remote, email);
    if (!again) return std::unexpected(std::move(again.error()));
    // A conflict with no live row to be found afterwards leaves nothing to update, so the insert's
    // own error is returned instead of trying again.
    if (!*again) return std::unexpected(account::remote::db_error(std::move(inserted.error())));
    return update_signature(remote, (*again)->id, change, html, images);
}

// Moves the signature kept on this computer to the server. The local row is deleted only once the
// server has a signature for the address, so each failure before that keeps it. Failures are
// logged and not returned, which lets linking go on.
void carry_over(const core::state::AppState& state, core::db::Conn& conn, const LocalMailbox& mailbox) {
    auto failed = [&](std::string_view message) {
        core::logging::write("[MAILBOX] 本机邮箱 {} 的备注、签名没传上去：{}", mailbox.email, message);
    };
    auto remote = account::remote::connect(state);
    if (!remote) return failed(remote.error().message);
    // the link happened in this space; a space switched meanwhile waits for the next link
    if (!in_space(mailbox.team_id, remote->scope)) return failed("已切换空间");
    auto st = conn.query("SELECT html, images FROM mail_signatures WHERE email = ?1", mailbox.email);
    if (!st) return failed(st.error().text());
    auto found = st->step();
    if (!found) return failed(found.error().text());
    if (!*found) return;
    const std::string html = st->text(0);
    const std::string images_text = st->text(1);
    // Dropping the statement ends the read on this connection before the server calls, and before
    // the DELETE further down; the texts were copied out above.
    st = core::db::Stmt();

    auto server = load_signature(*remote, mailbox.email);
    if (!server) return failed(server.error().message);
    // A signature already on the server wins: the upload is skipped and the local one is still
    // deleted below.
    if (!*server) {
        // stored by an older version without cleaning: cleaned like a save
        auto images = wire::signature::read_images_text(images_text).value_or(std::vector<wire::signature::StoredImage>{});
        const std::string cleaned = wire::signature::clean_html(html, images);
        auto stored = store_signature(*remote, mailbox.email, cleaned, images);
        if (!stored) return failed(stored.error().message);
    }
    if (auto r = conn.execute("DELETE FROM mail_signatures WHERE email = ?1", mailbox.email); !r) return failed(r.error().text());
}

// No signature and a failed read both give an empty result, so sending a message does not depend
// on the signature service; only the failure leaves a log line.
std::optional<wire::signature::OutgoingSignature> outgoing_signature(const core::state::AppState& state, std::string_view address) {
    auto failed = [](std::string_view message) {
        core::logging::write("[signature] 读取签名失败，本封不带签名：{}", message);
        return std::nullopt;
    };
    auto remote = account::remote::connect(state);
    if (!remote) return failed(remote.error().message);
    auto stored = load_signature(*remote, address);
    if (!stored) return failed(stored.error().message);
    if (!*stored) return std::nullopt;
    return wire::signature::outgoing((*stored)->row);
}

// Expects the complete list of the space, since linked rows missing from it are deleted at the
// end. Each entry is matched by id, then by address within the space, and is inserted otherwise.
// The steps are not in one transaction, so an error midway leaves the earlier ones in place.
std::expected<void, api::http::ApiError> mirror(const core::state::AppState& state, const std::vector<mail::ServerMailbox>& list,
                                           const account::remote::Scope& scope) {
    auto conn = state.db.conn();
    if (!conn) return db_failure(conn.error());
    auto snapshot = local_mailboxes(*conn);
    if (!snapshot) return db_failure(snapshot.error());
    const auto now = core::util::now_iso();

    for (const auto& m : list) {
        const auto settings = core::util::json_text(m.settings);
        const auto status = local_status(m.status);
        auto same_id = std::find_if(snapshot->begin(), snapshot->end(), [&](const LocalMailbox& l) { return l.id == m.id; });
        if (same_id != snapshot->end()) {
            if (auto r = conn->execute(kUpdateMirrored, m.id, m.email, settings, status, now, scope.team_id); !r)
                return db_failure(r.error());
            continue;
        }
        auto same_address = std::find_if(snapshot->begin(), snapshot->end(), [&](const LocalMailbox& l) {
            return l.email == m.email && in_space(l.team_id, scope);
        });
        // An unlinked row of the same address is renamed to the server's id. Local "x1" with the
        // address of server "s9" becomes "s9" with its messages; its settings and status stay as
        // they are until the next mirror finds it by id.
        if (same_address != snapshot->end() && !same_address->server_linked) {
            if (auto r = link(*conn, same_address->id, m.id); !r) return std::unexpected(r.error());
            if (auto r = conn->execute(kSetTeam, m.id, scope.team_id); !r) return db_failure(r.error());
            carry_over(state, *conn, *same_address);
            continue;
        }
        if (same_address != snapshot->end()) {
            // An earlier server record of the same address: it goes, with its messages.
            if (auto r = conn->execute(kDelete, same_address->id); !r) return db_failure(r.error());
        }
        if (auto r = insert(*conn, m, status, settings, now, scope.team_id); !r) return db_failure(r.error());
    }

    std::set<std::string_view> listed;
    for (const auto& m : list) listed.insert(m.id);
    // The sweep goes over the snapshot taken before the changes, so rows inserted above are not
    // candidates. A row renamed above still appears under its old id but unlinked, and is skipped.
    // Unlinked rows and rows of other spaces are kept.
    for (const auto& l : *snapshot) {
        if (!l.server_linked || !in_space(l.team_id, scope) || listed.contains(l.id)) continue;
        if (auto r = conn->execute(kDelete, l.id); !r) return db_failure(r.error());
    }
    return {};
}

// Ties a mailbox the server has accepted to a local row: the row with that id, else one with the
// same address in the space, else a new one. The address is compared as passed, with no trimming
// or lower-casing here.
std::expected<void, api::http::ApiError> adopt_local(const core::state::AppState& state, std::string_view mailbox_id,
                                                std::string_view email, const mail::ServerSettings& settings,
                                                const account::remote::Scope& scope) {
    auto conn = state.db.conn();
    if (!conn) return db_failure(conn.error());
    const auto now = core::util::now_iso();
    const auto settings_text = core::util::json_text(settings.to_value());

    auto found = conn->scalar("SELECT 1 FROM mailbox_connections WHERE id = ?1", mailbox_id);
    if (!found) return db_failure(found.error());
    if (*found) {
        if (auto r = conn->execute(kUpdateAdopted, mailbox_id, email, settings_text, scope.team_id, now); !r)
            return db_failure(r.error());
        return {};
    }

    // Unlinked rows sort first because 0 comes before 1, so a row that can be renamed with its
    // messages is preferred over an older linked one. Only the personal variant also accepts rows
    // without a team id.
    auto st = conn->query(scope.personal ? "SELECT id, server_linked FROM mailbox_connections\n"
                                           "        WHERE email = ?1 AND (team_id IS NULL OR team_id = ?2)\n"
                                           "        ORDER BY server_linked ASC, created_at ASC LIMIT 1"
                                         : "SELECT id, server_linked FROM mailbox_connections\n"
                                           "        WHERE email = ?1 AND team_id = ?2\n"
                                           "        ORDER BY server_linked ASC, created_at ASC LIMIT 1",
                          email, scope.team_id);
    if (!st) return db_failure(st.error());
    auto row = st->step();
    if (!row) return db_failure(row.error());
    if (*row) {
        auto old_id = st->text(0);
        bool linked = st->int64(1) != 0;
        st = core::db::Stmt();  // done reading before writing
        if (!linked) {
            if (auto r = link(*conn, old_id, mailbox_id); !r) return std::unexpected(r.error());
            if (auto r = conn->execute(kUpdateAdopted, mailbox_id, email, settings_text, scope.team_id, now); !r)
                return db_failure(r.error());
            // The record is built with the new id and the current space, because carry_over checks
            // the team against the active space and the renamed row may have had none.
            carry_over(state, *conn, LocalMailbox{std::string(mailbox_id), std::string(email), scope.team_id, json(), true});
            return {};
        }
        // A linked row under another id is an earlier server record of this address; it is removed
        // so that the insert below does not leave two rows for one address.
        if (auto r = conn->execute(kDelete, old_id); !r) return db_failure(r.error());
    }
    // Only id and email are filled in, as insert reads nothing else from the record; status and
    // settings are passed on their own.
    mail::ServerMailbox m;
    m.id = std::string(mailbox_id);
    m.email = std::string(email);
    if (auto r = insert(*conn, m, "connected", settings_text, now, scope.team_id); !r) return db_failure(r.error());
    return {};
}

}  // namespace tidepost::mail::mailbox_access

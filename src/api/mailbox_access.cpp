/*
 * Keeps the local mailbox_connections table in step with the mailboxes a server lists, and
 * converts values between server and local form. mirror takes a whole list for one scope, while
 * adopt_local takes a single mailbox with its settings. Both look for a row with the server id
 * first, then for one with the same address in the same space, and insert a new row last. An
 * unlinked row found by address is renamed through link, so its messages stay attached, while a
 * linked one under another id is deleted and replaced. Database errors come back as ApiError
 * through db_failure.
 */
#include "api/mailbox_access.hpp"

#include "logging.hpp"
#include "state.hpp"
#include "util.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace tidepost::api::mailbox_access {

namespace {

using nlohmann::json;

// One line of JSON text for the settings column. Invalid UTF-8 inside a string becomes U+FFFD;
// with the default handler dump would throw instead.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The server status as the local schema accepts it.
std::string local_status(std::string_view status) {
    // A status outside this list is stored as "connected": "paused" stays "paused", while
    // "disabled" or an empty text becomes "connected".
    for (std::string_view s : {"error", "paused", "pending", "syncing", "connected"})
        if (status == s) return std::string(s);
    return "connected";
}

// Whether a row belongs to the scope. A personal scope also owns rows without a team: with
// scope.team_id "p1", null and "p1" match and "t2" does not. A team scope needs the exact id, so a
// null row stays out. The address query in adopt_local repeats this rule in SQL; change both
// together.
bool in_space(const std::optional<std::string>& team_id, const remote::Scope& scope) {
    if (scope.personal) return !team_id || *team_id == scope.team_id;
    return team_id && *team_id == scope.team_id;
}

std::unexpected<http::ApiError> db_failure(const db::Error& e) { return std::unexpected(http::ApiError::from_db(e)); }

constexpr std::string_view kDelete = "DELETE FROM mailbox_connections WHERE id = ?1";
constexpr std::string_view kSetTeam = "UPDATE mailbox_connections SET team_id = ?2 WHERE id = ?1";
// Here ?4 is the team and ?5 the time, the reverse of kUpdateMirrored, so the argument lists of
// the two statements can't be swapped.
constexpr std::string_view kUpdateAdopted =
    "UPDATE mailbox_connections SET email = ?2, settings = ?3, status = 'connected', server_linked = 1, team_id = ?4, updated_at = ?5\n"
    "        WHERE id = ?1";
// Takes the status as ?4, which moves the team to ?6 although it stands before the time in the
// text.
constexpr std::string_view kUpdateMirrored =
    "UPDATE mailbox_connections SET email = ?2, settings = ?3, status = ?4, server_linked = 1, team_id = ?6, updated_at = ?5\n"
    "        WHERE id = ?1";

}  // namespace

// Accepts a value that may arrive either as JSON or as a string holding JSON text: the string
// {"a":1} gives the object, an object passes unchanged. A string that doesn't parse gives null
// rather than an exception.
json json_value(const json& value) {
    if (!value.is_string()) return value;
    auto parsed = json::parse(value.get_ref<const std::string&>(), nullptr, false);
    return parsed.is_discarded() ? json() : parsed;
}

void report_sync(const state::AppState& state, std::string_view mailbox_id, const std::optional<std::string>& error) {
    auto remote = remote::connect(state);
    if (!remote) {
        logging::write("[SYNC] 邮箱 {} 的同步结果没写到服务端：{}", mailbox_id, remote.error().message);
        return;
    }
    (void)error;
}

// ---------------------------------------------------------------------------
// The local mirror.

db::Result<std::vector<LocalMailbox>> local_mailboxes(db::Conn& conn) {
    // Oldest first, which decides the match in mirror when several rows share an address: its
    // search stops at the first one.
    auto st = conn.query("SELECT id, email, settings, server_linked, team_id FROM mailbox_connections ORDER BY created_at");
    if (!st) return std::unexpected(st.error());
    std::vector<LocalMailbox> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        LocalMailbox m;
        m.id = st->text(0);
        // Lower-cased here because mirror compares addresses with plain ==; the server's address
        // has to be in lower case already to match.
        m.email = util::to_lower(st->text(1));
        m.settings = json::parse(st->text(2), nullptr, false);
        // Unreadable settings become null, so one bad row doesn't keep the rest of the list from
        // loading.
        if (m.settings.is_discarded()) m.settings = nullptr;
        m.server_linked = st->int64(3) != 0;
        m.team_id = st->text_opt(4);
        out.push_back(std::move(m));
    }
    return out;
}

// Adds a row that is linked from the start, with ?5 filling both created_at and updated_at. Only
// the id and email are read from the mailbox; status and settings come as separate arguments, so
// the caller passes them already converted.
db::Result<int> insert(db::Conn& conn, const mail::ServerMailbox& mailbox, std::string_view status,
                       std::string_view settings_text, std::string_view now, std::string_view team_id) {
    return conn.execute(
        "INSERT INTO mailbox_connections (id, provider, email, status, settings, created_at, updated_at, server_linked, team_id)\n"
        "        VALUES (?1, 'imap', ?2, ?3, ?4, ?5, ?5, 1, ?6)",
        mailbox.id, mailbox.email, status, settings_text, now, team_id);
}

// Gives a local row the server's id and moves its received and sent messages along. SQLite ignores
// a change of foreign_keys inside an open transaction, so the caller must not hold one on this
// connection.
std::expected<void, http::ApiError> link(db::Conn& conn, std::string_view old_id, std::string_view new_id) {
    // Renaming the parent row must neither cascade nor trip the references
    // while its children are moved after it.
    if (auto off = conn.exec("PRAGMA foreign_keys = OFF"); !off) return db_failure(off.error());
    auto moved = [&]() -> db::Result<void> {
        auto tx = db::Tx::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        for (std::string_view sql : {"UPDATE mailbox_connections SET id = ?2, server_linked = 1 WHERE id = ?1",
                                     "UPDATE email_messages SET mailbox_id = ?2 WHERE mailbox_id = ?1",
                                     "UPDATE sent_email_messages SET mailbox_id = ?2 WHERE mailbox_id = ?1"}) {
            if (auto r = conn.execute(sql, old_id, new_id); !r) return std::unexpected(r.error());
        }
        return tx->commit();
    }();
    // Runs whether or not the move succeeded, since the setting stays with the connection. If both
    // fail, this error is the one reported.
    if (auto on = conn.exec("PRAGMA foreign_keys = ON"); !on) return db_failure(on.error());
    if (!moved) return db_failure(moved.error());
    return {};
}

void carry_over(const state::AppState&, std::string_view) {}

std::expected<void, http::ApiError> mirror(const state::AppState& state, const std::vector<mail::ServerMailbox>& list,
                                           const remote::Scope& scope) {
    auto conn = state.db.conn();
    if (!conn) return db_failure(conn.error());
    // Read once before any write and not refreshed, so both passes below decide on the state
    // before this run.
    auto snapshot = local_mailboxes(*conn);
    if (!snapshot) return db_failure(snapshot.error());
    const auto now = util::now_iso();

    for (const auto& m : list) {
        const auto settings = compact(m.settings);
        const auto status = local_status(m.status);
        auto same_id = std::find_if(snapshot->begin(), snapshot->end(), [&](const LocalMailbox& l) { return l.id == m.id; });
        // The id match ignores the space, so a mailbox that changed teams is moved to this scope's
        // team here.
        if (same_id != snapshot->end()) {
            if (auto r = conn->execute(kUpdateMirrored, m.id, m.email, settings, status, now, scope.team_id); !r)
                return db_failure(r.error());
            continue;
        }
        auto same_address = std::find_if(snapshot->begin(), snapshot->end(), [&](const LocalMailbox& l) {
            return l.email == m.email && in_space(l.team_id, scope);
        });
        if (same_address != snapshot->end() && !same_address->server_linked) {
            // The row must be renamed first, because kSetTeam looks it up under the new id. Its
            // settings and status stay as they were locally; a later run finds it by id and
            // overwrites them.
            if (auto r = link(*conn, same_address->id, m.id); !r) return std::unexpected(r.error());
            if (auto r = conn->execute(kSetTeam, m.id, scope.team_id); !r) return db_failure(r.error());
            carry_over(state, m.email);
            continue;
        }
        if (same_address != snapshot->end()) {
            // An earlier server record of the same address: it goes, with its messages.
            if (auto r = conn->execute(kDelete, same_address->id); !r) return db_failure(r.error());
        }
        if (auto r = insert(*conn, m, status, settings, now, scope.team_id); !r) return db_failure(r.error());
    }

    // The set holds views into the ids of list, which has to stay unchanged while the set is in
    // use.
    std::set<std::string_view> listed;
    for (const auto& m : list) listed.insert(m.id);
    for (const auto& l : *snapshot) {
        // Spares unlinked rows, rows of other spaces and listed ones. With A listed and A, B
        // linked and C unlinked in this space, B alone is deleted; an empty list removes all the
        // linked rows of the space. A row renamed above is still unlinked in the snapshot, so it
        // is skipped too.
        if (!l.server_linked || !in_space(l.team_id, scope) || listed.contains(l.id)) continue;
        if (auto r = conn->execute(kDelete, l.id); !r) return db_failure(r.error());
    }
    return {};
}

std::expected<void, http::ApiError> adopt_local(const state::AppState& state, std::string_view mailbox_id,
                                                std::string_view email, const mail::ServerSettings& settings,
                                                const remote::Scope& scope) {
    auto conn = state.db.conn();
    if (!conn) return db_failure(conn.error());
    const auto now = util::now_iso();
    const auto settings_text = compact(settings.to_value());

    auto found = conn->scalar("SELECT 1 FROM mailbox_connections WHERE id = ?1", mailbox_id);
    if (!found) return db_failure(found.error());
    // The server id is already present, so updating in place is enough and the address isn't
    // searched.
    if (*found) {
        if (auto r = conn->execute(kUpdateAdopted, mailbox_id, email, settings_text, scope.team_id, now); !r)
            return db_failure(r.error());
        return {};
    }

    // Sorting by server_linked puts 0 before 1, so an unlinked row wins over a linked one even
    // when it is newer; created_at only breaks ties.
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
        st = db::Stmt();  // done reading before writing
        if (!linked) {
            if (auto r = link(*conn, old_id, mailbox_id); !r) return std::unexpected(r.error());
            if (auto r = conn->execute(kUpdateAdopted, mailbox_id, email, settings_text, scope.team_id, now); !r)
                return db_failure(r.error());
            carry_over(state, email);
            return {};
        }
        // A linked row under a different id stands for another server record of this address, so
        // it makes way for the insert below.
        if (auto r = conn->execute(kDelete, old_id); !r) return db_failure(r.error());
    }
    // Just the two fields insert reads are filled; the settings go in as settings_text.
    mail::ServerMailbox m;
    m.id = std::string(mailbox_id);
    m.email = std::string(email);
    if (auto r = insert(*conn, m, "connected", settings_text, now, scope.team_id); !r) return db_failure(r.error());
    return {};
}

}  // namespace tidepost::api::mailbox_access

/*
 * Saves, loads and deletes the guidance_publish_pending row that lets an interrupted publication
 * be completed later. Profile, organization and team together identify the row, and the three
 * contents are stored as JSON text. The publish sequence saves once before its first server write
 * and again when the draft's new revision is known. Settling loads the row, and it is dropped once
 * the sequence has ended.
 */
#include "guidance/versions/pending.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::guidance::versions {

using nlohmann::json;

std::expected<void, core::db::Error> keep_pending(const core::db::Db& store, const account::remote::Scope& scope,
                                                  const Pending& pending) {
    auto conn = store.conn();
    if (!conn) return std::unexpected(conn.error());
    // The conflict branch leaves created_at out, so a second save keeps the time of the first
    // insert while all other values are replaced. The conflict target needs a unique index on
    // these three columns.
    auto done = conn->execute(
        "INSERT INTO guidance_publish_pending (profile_id, organization_id, team_id, draft_id, kept, published, after, "
        "revision, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT (profile_id, organization_id, team_id) DO UPDATE SET draft_id = excluded.draft_id, "
        "kept = excluded.kept, published = excluded.published, after = excluded.after, revision = excluded.revision",
        scope.profile_id, scope.organization_id, scope.team_id, pending.draft_id, pending.kept.to_json().dump(),
        pending.published.to_json().dump(), pending.after.to_json().dump(), pending.revision, core::util::now_iso());
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<std::optional<Pending>, core::db::Error> load_pending(const core::db::Db& store,
                                                                    const account::remote::Scope& scope) {
    auto conn = store.conn();
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->query(
        "SELECT draft_id, kept, published, after, revision FROM guidance_publish_pending "
        "WHERE profile_id = ?1 AND organization_id = ?2 AND team_id = ?3",
        scope.profile_id, scope.organization_id, scope.team_id);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // No row is a success holding an empty optional, which settle_pending takes as nothing to do.
    if (!*row) return std::optional<Pending>();
    // With exceptions switched off, malformed text becomes a discarded JSON value that
    // read_content receives, so the parse itself does not throw. Columns 1 to 3 follow the SELECT
    // order: kept, published, after.
    auto read = [&](int col) { return content::read_content(json::parse(st->text(col), nullptr, false)); };
    return std::optional<Pending>(Pending{st->text(0), read(1), read(2), read(3), st->int64_opt(4)});
}

std::expected<void, core::db::Error> drop_pending(const core::db::Db& store, const account::remote::Scope& scope) {
    auto conn = store.conn();
    if (!conn) return std::unexpected(conn.error());
    auto done = conn->execute(
        "DELETE FROM guidance_publish_pending WHERE profile_id = ?1 AND organization_id = ?2 AND team_id = ?3",
        scope.profile_id, scope.organization_id, scope.team_id);
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace tidepost::guidance::versions

/*
 * Keeps one row per mailbox, UIDVALIDITY and UID in `mail_fetch_failures`. Recording a failure
 * inserts or bumps that row and then reads the count back; listing returns the rows whose
 * `skipped_at` is set. Database errors go back to the caller unchanged.
 */
#include "mail/sync_failures.hpp"

#include "core/util.hpp"

namespace tidepost::mail::sync {

core::db::Result<int> record_fetch_failure(core::db::Conn& conn, std::string_view mailbox_id, std::uint32_t uid_validity,
                                           std::uint32_t uid, std::string_view error, int attempts) {
    const auto now = core::util::now_iso();
    const auto text = core::util::char_prefix(error, 500);
    // With `attempts` at 3, the first failure inserts count 1 without a mark, the second makes it
    // 2, and the third finds `failures + 1` = 3 and sets the mark. In the update `failures` is
    // still the old value, hence the + 1. COALESCE keeps the time of the first mark when more
    // failures follow.
    auto r = conn.execute(
        "INSERT INTO mail_fetch_failures (mailbox_id, uid_validity, uid, failures, last_error, skipped_at, updated_at) "
        "VALUES (?1, ?2, ?3, 1, ?4, CASE WHEN ?6 <= 1 THEN ?5 END, ?5) "
        "ON CONFLICT (mailbox_id, uid_validity, uid) DO UPDATE SET failures = failures + 1, last_error = ?4, updated_at = ?5, "
        "skipped_at = COALESCE(skipped_at, CASE WHEN failures + 1 >= ?6 THEN ?5 END)",
        mailbox_id, static_cast<std::int64_t>(uid_validity), static_cast<std::int64_t>(uid), text, now,
        static_cast<std::int64_t>(attempts));
    if (!r) return std::unexpected(r.error());
    auto n = conn.scalar("SELECT failures FROM mail_fetch_failures WHERE mailbox_id = ?1 AND uid_validity = ?2 AND uid = ?3",
                         mailbox_id, static_cast<std::int64_t>(uid_validity), static_cast<std::int64_t>(uid));
    if (!n) return std::unexpected(n.error());
    return static_cast<int>(n->value_or(0));
}

core::db::Result<std::vector<Skipped>> skipped_messages(core::db::Conn& conn, std::string_view mailbox_id) {
    // Rows marked at the same time come out with the higher UID first.
    auto st = conn.query("SELECT uid_validity, uid, failures, last_error, skipped_at FROM mail_fetch_failures "
                         "WHERE mailbox_id = ?1 AND skipped_at IS NOT NULL ORDER BY skipped_at DESC, uid DESC",
                         mailbox_id);
    if (!st) return std::unexpected(st.error());
    std::vector<Skipped> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back(Skipped{static_cast<std::uint32_t>(st->int64(0)), static_cast<std::uint32_t>(st->int64(1)),
                              static_cast<int>(st->int64(2)), st->text(3), st->text(4)});
    }
    return out;
}

}  // namespace tidepost::mail::sync

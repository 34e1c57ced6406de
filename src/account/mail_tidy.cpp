#include "account/mail_tidy.hpp"

#include "core/util.hpp"

namespace tidepost::account::mail_tidy {

void pause_all(const core::state::AppState& state, std::string_view note) {
    // Best effort by design: the callers are resets that must go on, and a
    // job left running is only a job the runner pauses itself when it finds
    // the space changed.
    auto conn = state.db.conn();
    if (!conn) return;
    (void)conn->execute("UPDATE mail_tidy_jobs SET state = 'paused', note = ?1, updated_at = ?2 WHERE state = 'running'",
                        note, core::util::now_iso());
}

}  // namespace tidepost::account::mail_tidy

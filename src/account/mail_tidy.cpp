#include "account/mail_tidy.hpp"

#include "api/http.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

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

bool relabeling(const core::state::AppState& state, std::string_view team_id) {
    auto conn = state.db.conn();
    if (!conn) return false;
    auto st = conn->query(
        "SELECT steps FROM mail_tidy_jobs WHERE team_id = ?1 AND state = 'running' AND phase IN ('relabel', 'fetch', 'retry')",
        team_id);
    if (!st) return false;
    for (;;) {
        auto row = st->step();
        if (!row || !*row) return false;
        auto steps = api::http::read_json(st->text(0)).value_or(nlohmann::json());
        if (!steps.is_array()) continue;
        for (const auto& step : steps)
            if (step == "relabel") return true;
    }
}

}  // namespace tidepost::account::mail_tidy

// The reclassification round: once per cycle of the processing loop it
// takes the reclassification job of the active space's team when the team
// has left its catalogue alone for five seconds, walks the affected e-mails
// in pages of 15 (at most 300 a round) and lets the classifier decide
// their labels again. Every cursor save and the final delete are guarded
// by the job's updated_at, so a request recorded meanwhile is never lost;
// a failed write or an unreachable classifier ends the round with the
// cursor where the last complete page left it.
#pragma once

#include "account/remote.hpp"
#include "core/db.hpp"
#include "core/state.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::screening::reclassify::round {

inline constexpr std::size_t kPageSize = 15;
inline constexpr std::size_t kRoundLimit = 300;
inline constexpr std::size_t kWorkers = 4;
// How long a team's job must stay untouched before a round takes it.
inline constexpr std::chrono::seconds kQuiet{5};
// The columns of the e-mail rows a round pages through.
inline constexpr std::string_view kRowColumns =
    "id,sender_name,sender_address,subject,ai_summary,body_preview,ai_labels,labels_edited_at,processing_status";

// A due job as the round reads it.
struct Job {
    std::vector<std::string> label_keys;
    std::vector<std::string> subjects;
    bool include_untagged = true;
    std::optional<std::string> cursor;
};

// The team's job when its updated_at is not later than `cutoff`; none when
// there is none or the database fails.
std::optional<Job> due_job(core::db::Conn& conn, std::string_view team_id, std::string_view cutoff);
// The job's updated_at now; none when the row is gone or the database fails.
std::optional<std::string> updated_at(core::db::Conn& conn, std::string_view team_id);

// The next at most 15 e-mails of the job after `cursor`, ascending by id,
// from the untagged, label and subject sources together.
std::expected<std::vector<nlohmann::json>, api::http::ApiError> next_page(const account::remote::Remote& remote,
                                                                          const Job& job,
                                                                          const std::optional<std::string>& cursor);

// Why a round stops before its page is done: a failed label write, or the
// classifier out of reach.
struct Pause {
    std::string message;
};

// Decides one e-mail again and writes its labels when they changed (never
// over labels a person set, never on a deleted e-mail). True when written.
std::expected<bool, Pause> reclassify_one(const core::state::AppState& state, const account::remote::Remote& remote,
                                          const labels::catalog::Catalog& catalog, const nlohmann::json& row);

// One page on at most 4 threads. After the first pause no further e-mail
// of the page is started; `paused` then tells the page is not done.
struct PageResult {
    std::size_t changed = 0;
    bool paused = false;
};
PageResult reclassify_rows(const core::state::AppState& state, const account::remote::Remote& remote,
                           const labels::catalog::Catalog& catalog, const std::vector<nlohmann::json>& rows);

// One round for the active space's team; the processing loop calls it once
// per cycle. Never fails its caller: what goes wrong is logged.
void run(const core::state::AppState& state);

// Hands `run` to the processing loop as its reclassification step.
void install();

}  // namespace tidepost::screening::reclassify::round

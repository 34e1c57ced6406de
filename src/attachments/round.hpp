// The attachment round, the first step of every pass of the processing
// loop: the newest attachments of registered mail this computer has not
// finished are read here, each through its shared server row (registered,
// or claimed from another desktop), a locked PDF is tried with the
// passwords remembered for the space, an unreadable file may go to AI
// vision, and a read text is stored locally and analysed. A round fetches
// at most 30 rows and starts no further e-mail once 10 attachments are
// handled. It is bound to the account and space it started in and writes
// nothing once they changed.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace tidepost::mail::sync { struct Bound; }

namespace tidepost::attachments {

// Rows fetched per round, and the handled count after which no further
// e-mail is started.
inline constexpr std::size_t kRoundRows = 30;
inline constexpr std::size_t kRoundStop = 10;

// The time the round reads (the system clock unless a test sets another).
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The step of the processing loop: gated by the gateway and desktop
// screening, bound to the active space; logs its count or its failure and
// returns nothing.
void run(const core::state::AppState& state, const std::vector<std::string>& mailbox_ids);

// One round for the account and space of `bound`: the number of attachments
// handled, or the failure that ended it (what was written before stays).
std::expected<std::size_t, api::http::ApiError> run_round(const core::state::AppState& state,
                                                          const mail::sync::Bound& bound,
                                                          const std::vector<std::string>& mailbox_ids,
                                                          const Clock& clock = {});

}  // namespace tidepost::attachments

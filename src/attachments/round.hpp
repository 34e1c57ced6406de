// The attachment round, the first step of every pass of the processing
// loop: the newest attachments of registered mail this computer has not
// finished are read here, each through its shared server row (registered,
// or claimed from another desktop), a locked PDF is tried with the
// passwords remembered for the space, an unreadable file may go to AI
// vision, and a read text is stored locally and analysed. A round fetches
// at most 30 rows, starts no further e-mail once 10 attachments are
// handled, reads two files at once and starts none after its reading time. It is bound to the account and space it started in and writes
// nothing once they changed. Also here: the background jobs that run the
// slow AI work the attachment routes start (below).
#pragma once

#include "api/http.hpp"
#include "attachments/rows/context.hpp"
#include "core/state.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::mail::sync { struct Bound; }
namespace tidepost::attachments { struct Work; struct Local; }

namespace tidepost::attachments {

// Rows fetched per round, and the handled count after which no further
// e-mail is started.
inline constexpr std::size_t kRoundRows = 30;
inline constexpr std::size_t kRoundStop = 10;

// How long a round starts reading files: none is started once this has
// passed since the round began (a file started still finishes), and the
// rest wait for the next pass, which is asked for at once and screens what
// came in meanwhile first. So one mail's slow files never hold up the
// screening of other mail for longer than this and one read.
inline constexpr std::chrono::milliseconds kReadingTime{10'000};
// Files read at once within a round: both reader slots.
inline constexpr std::size_t kReadsAtOnce = 2;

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
                                                          const Clock& clock = {},
                                                          std::chrono::milliseconds reading_time = kReadingTime);

// Settles an attachment a password opened: `text` stored here, the row
// marked read with its analysis to come (password no longer required,
// attempts 0), and the local row made a round candidate again, so that a
// round takes the analysis over if this computer stops before it ends.
std::expected<void, api::http::ApiError> settle_opened(const Work& work, const Local& local, std::string_view id,
                                                       std::string_view text);

// Attachments a remembered password may now open: the newest of the
// space's attachments that wait for a password.
inline constexpr std::size_t kReopenRows = 20;

// After a password was remembered: the space's attachments that wait for
// a password and whose content this computer holds are tried again with
// the remembered passwords, and the ones that open are settled like a
// round's (text stored and analysed). `except_id` (the attachment just
// opened by hand) is left out. The number opened, or the failure that
// ended the pass.
std::expected<std::size_t, api::http::ApiError> reopen_waiting(const core::state::AppState& state,
                                                               const mail::sync::Bound& bound,
                                                               std::string_view except_id);

}  // namespace tidepost::attachments

// The slow AI work the attachment routes start and answer before it ends:
// the analysis of a text a password opened, or AI vision followed by that
// analysis. Jobs run on a small pool of four workers, the rest wait in
// order (none is refused); each is bound to the account and space of the
// request that started it and writes nothing once they changed. At quit
// the pool takes no more work and drops what waits; running jobs are
// left to the end of the process, which must not wait for them.
namespace tidepost::attachments::jobs {

inline constexpr std::size_t kWorkers = 4;

// The content to hand to AI vision, under its vision content type.
struct VisionRequest {
    std::string type;
    std::string bytes;
};

struct Job {
    core::state::AppState state;
    mail::sync::Bound bound;
    std::string email_id;  // the server e-mail id
    Local local;
    std::string attachment_id;  // the server attachment row's id
    std::optional<VisionRequest> vision;
    std::optional<std::string> text;
    bool reopen = false;  // then try the remembered passwords on the space's other locked attachments
};

// Binds the work to the caller's account and space and queues it; returns
// at once. A binding that cannot be made, or a pool that quit, is logged
// and the work dropped.
void continue_in_background(const core::state::AppState& state, std::string email_id, Local local,
                            std::string attachment_id, std::optional<VisionRequest> vision,
                            std::optional<std::string> text, bool reopen = false);

// The body of one job: the e-mail read again, then the analysis of the
// text when there is one, else the vision run and its analysis; then,
// after a password was remembered, the space's other attachments waiting
// for one tried again. Failures are logged.
void in_background(const Job& job);

struct Counts {
    std::size_t running = 0;
    std::size_t waiting = 0;
};
Counts counts();

// Takes no more jobs and drops the waiting ones: the number still running.
std::size_t quit();

}  // namespace tidepost::attachments::jobs

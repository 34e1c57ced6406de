// The tidy-up runner: advances the running job of the active team a few
// pages at a time from the processing loop. It owns the phase machine
// (fetch, wait, relabel, analyze, group; or retry), the page results, the
// progress writes and the end of a job; the pages themselves live in
// fetch.cpp, relabel.cpp and group_pages.cpp. A call is bound to the account
// and space it began in: once they changed it writes nothing more, locally
// or to the server. Progress is written as each e-mail completes, together
// with its ledger row, so a job cut off at any instant resumes where it was.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "labels/catalog/catalog.hpp"
#include "mail/sync_fence.hpp"
#include "server/serverdb.hpp"
#include "tidy/ledger.hpp"
#include "tidy/store.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tidepost::tidy::runner {

inline constexpr int kPagesPerCall = 4;
inline constexpr std::size_t kPage = 15;
inline constexpr std::int64_t kStreakPause = 10;
inline constexpr std::size_t kChangedKept = 2000;

inline constexpr std::string_view kZulNote = "连续多封邮件调不通 ZUL，已自动暂停，请检查网络或网关后点继续";

// What one call works with: the binding, the catalogue, and the clock and
// sleep of the wait page (tests put their own in).
struct Ctx {
    const core::state::AppState& state;
    mail::sync::Bound bound;
    labels::catalog::Catalog catalog;
    std::function<std::int64_t()> now_seconds;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds fetch_budget{60'000};  // of one fetch round

    const account::remote::Remote& remote() const { return bound.remote; }
};

struct Continue {
    std::int64_t handled = 0;
};
struct Finished {};
struct Paused {
    std::string note;
};
using PageResult = std::variant<Continue, Finished, Paused, api::http::ApiError>;

// One call from the processing loop: the number of e-mails handled.
std::int64_t run(const core::state::AppState& state);
// The same with a clock and sleep of the caller's.
std::int64_t run_with(const core::state::AppState& state, std::function<std::int64_t()> now_seconds,
                      std::function<void(std::chrono::milliseconds)> sleep);

// One page of the job's current phase; changes the job in memory and writes
// each completed e-mail's progress with its ledger row.
PageResult step_page(Ctx& ctx, store::Job& job);

// Moves the job to the phase after its current one: true when there is
// one, false when the job reached "done". Clears the cursor.
bool next_phase(store::Job& job);

// The next 15 e-mails of the query after `last` (id order), with the columns
// the pages read.
std::expected<std::vector<nlohmann::json>, api::http::ApiError> next_page(const account::remote::Remote& remote,
                                                                          server::serverdb::Query query,
                                                                          std::optional<std::string_view> last);
// The 14 columns of a page row.
inline constexpr std::string_view kRowColumns =
    "id,mailbox_id,sender_name,sender_address,subject,ai_summary,body_preview,ai_labels,labels_edited_at,"
    "processing_status,ai_processed_at,handling_state,state_actor_type,received_at";

// Writes the job's progress with these ledger entries in one transaction,
// while the call's binding holds; false (nothing written) once it went stale
// or the write failed.
bool save(Ctx& ctx, store::Job& job, const std::vector<ledger::Entry>& entries = {});
// `save` without ledger entries; failures are dropped.
void save_progress(Ctx& ctx, store::Job& job);

// Ends the job as done: progress, state, one audit record, the log line.
// Resumable: the audit is marked intended first and, after a restart, sent
// only when the server holds none for the job yet.
void finish(Ctx& ctx, store::Job& job);

// Bumps "failed" (every time); the id joins the failed ids through the
// ledger entry `step` "failed" the caller writes.
void record_failure(store::Job& job);

// Whether the stored state is "running".
bool still_running(core::db::Conn& conn, std::string_view job_id);

// Registers the fetched mail of every job that is not registered yet, each
// with its job's status, under the binding; runs every cycle, whatever the
// job's state, until nothing is left.
void register_fetched(const core::state::AppState& state, const mail::sync::Bound& bound);

// The stale-binding failure a page returns.
api::http::ApiError stale();

}  // namespace tidepost::tidy::runner

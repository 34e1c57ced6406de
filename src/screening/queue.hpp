// The screening queue as this desktop uses it: the server table
// email_ai_jobs holds one row per e-mail that AI screening must look at,
// shared by every desktop of the organisation. Rows are added here, put
// back to a fresh "pending" state, and other features send e-mails back to
// screening through `requeue` (many, with a handling event each) and
// `requeue_email` (one, after its attachments were read). The lease and the
// outcome of one job live with the round. Keeps no state.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::screening::queue {

// Rows and e-mails written per request.
inline constexpr std::size_t kSlice = 100;
// E-mails one `requeue` call takes.
inline constexpr std::size_t kMaxRequeue = 200;

// Adds a pending row for each e-mail id, in one request; when some rows
// exist already (a unique-key clash) the rows are posted one at a time and
// the clashes ignored. Status, attempts and available_at are the server's
// defaults. Another failure is the answer; rows posted before it stay.
std::expected<void, api::http::ApiError> add_jobs(const account::remote::Remote& remote,
                                                  const std::vector<std::string>& email_ids);

// Puts the rows with these ids (decimal texts) back to "pending" with no
// attempts, available now, times and error cleared; in slices of 100, the
// first failed slice ends it. No ids: nothing is sent.
std::expected<void, api::http::ApiError> reset_jobs(const account::remote::Remote& remote,
                                                    const std::vector<std::string>& job_ids);

// Marks the e-mails as waiting for screening and clears their AI error, in
// slices of 100. No ids: nothing is sent.
std::expected<void, api::http::ApiError> mark_pending(const account::remote::Remote& remote,
                                                      const std::vector<std::string>& email_ids);

// Sends up to 200 distinct e-mails back to screening: their rows reset (or
// added), the e-mails marked pending, one "ai_rescreen" handling event each
// carrying {"title", "exampleKeys"?} and the reason (cut to 2000
// characters), then the processing loop woken. Answers how many e-mails
// were requeued; 0 and nothing touched for no ids. A failure leaves what was
// written; calling again is safe (only the events repeat).
std::expected<std::size_t, api::http::ApiError> requeue(const core::state::AppState& state,
                                                        const account::remote::Remote& remote,
                                                        const std::vector<std::string>& email_ids,
                                                        std::string_view title,
                                                        std::optional<std::string_view> reason,
                                                        const std::vector<std::string>& example_keys);

// Sends one e-mail back to screening (its row reset or added, the e-mail
// marked pending, the loop woken); writes no event.
std::expected<void, api::http::ApiError> requeue_email(const core::state::AppState& state,
                                                       const account::remote::Remote& remote,
                                                       std::string_view email_id);

// Whether desktop screening is switched on: the gateway's override when it
// is set, else the server's switch; false without a gateway client.
bool screening_on(const core::state::AppState& state);

// Raises the processing wake-up when screening is switched on. Never fails.
void wake_screening(const core::state::AppState& state);

}  // namespace tidepost::screening::queue

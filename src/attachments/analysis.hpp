// The AI analysis of one attachment whose text is known: one workflow call
// in the context of its e-mail and the team's guidance, the cleaned result
// stored on the attachment's shared server row, the local row marked done,
// and then, when the e-mail was already screened without this text, one
// more screening asked for. A failed analysis is retried on this computer
// after 600 seconds, three times in all; an AI rate limit hands the row
// back to "pending" for any desktop.
#pragma once

#include "attachments/answers.hpp"
#include "attachments/rows/context.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string_view>

namespace tidepost::attachments {

// A failed analysis is not taken again on this computer before this long.
inline constexpr std::chrono::seconds kRetryAfter{600};
// Local failures after which this computer gives an attachment up.
inline constexpr std::int64_t kMaxAnalyses = 3;

// Analyses `text` of the attachment `local` whose server row is
// `server_id`, and stores the result. Success also after a recorded
// failure; the error is an AI rate limit (the row back to "pending") or a
// failed write.
std::expected<void, api::http::ApiError> analyze_and_save(const Work& work, const Local& local, std::string_view server_id,
                                                          std::string_view text);

// After an analysis: when the smart-classification app is on and the
// e-mail's screening ran without this text, claims one re-screen and puts
// the e-mail back into the screening queue. Failures are only logged.
void rescreen_after_analysis(const core::state::AppState& state, const account::remote::Remote& remote,
                             std::string_view email_id);

}  // namespace tidepost::attachments

// One e-mail put to the screening workflow: its local body (cut to 30,000
// characters), its attachment texts, the whole label catalogue and the
// team's guidance text go in; the answer comes back normalised, with the
// labels decided by exact example lines put first. Used by the screening of
// an e-mail ("execute") and by the preview ("preview").
#pragma once

#include "screening/analysis.hpp"
#include "screening/email.hpp"
#include "screening/records.hpp"

#include "core/state.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tidepost::screening::workflow {

inline constexpr std::size_t kBodyLimit = 30'000;

// The local body the AI reads: body_text unless blank, else the preview,
// else empty; uncut. Errors are local database failures.
struct LocalBody {
    std::string text;
    std::optional<std::string> preview;
};
std::expected<LocalBody, api::http::ApiError> local_body(const core::state::AppState& state, std::string_view email_id);

std::expected<analysis::Analysis, api::http::ApiError> analyze(const records::Round& round,
                                                               const core::state::AppState& state,
                                                               const email::Email& email, std::string_view guidance_text,
                                                               std::string_view mode, std::string_view resource_id);

}  // namespace tidepost::screening::workflow

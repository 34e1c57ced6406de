// The screening of one e-mail, the body of one leased job: notices of our
// own platform and copies of a message already screened in the team are
// settled without AI; otherwise the body is made local, the team's guidance
// loaded, the workflow asked, the labels settled (exact example lines, the
// label classifier, or at most one new label the AI proposes per round),
// the handling decided and the result saved. When attachment texts finished
// while it ran, the e-mail is screened once more with them.
#pragma once

#include "core/state.hpp"
#include "guidance/content/compose.hpp"
#include "screening/email.hpp"
#include "screening/records.hpp"

#include <expected>
#include <string_view>

namespace tidepost::screening::screen {

// `started_at`: the job's lease time (RFC 3339). A failure is handed back
// unchanged for the job's retry rules.
std::expected<void, api::http::ApiError> screen(const records::Round& round, const core::state::AppState& state,
                                                std::string_view email_id, std::string_view started_at);

// One AI pass over an e-mail whose body is local: analysis, labels,
// decision, save.
std::expected<void, api::http::ApiError> screen_once(const records::Round& round, const core::state::AppState& state,
                                                     const email::Email& email,
                                                     const guidance::content::Loaded& guidance);

}  // namespace tidepost::screening::screen

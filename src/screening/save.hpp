// The result of a screening written onto the e-mail's server row: the
// analysis columns always, the handling columns only while the e-mail is
// still "triaging" (one conditional PATCH, then the analysis alone when it
// matched nothing), so a person's handling made meanwhile is never undone.
// The AI's labels travel in a PATCH of their own that holds only while
// nobody edited the labels by hand, so labels a person sets while the AI
// call runs are never overwritten either; it comes before the rest, so an
// e-mail that reads "completed" already carries its labels.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "screening/analysis.hpp"
#include "screening/email.hpp"
#include "screening/policy.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::screening::save {

// The analysis write and the handling write (the analysis plus the decision);
// neither carries the labels.
nlohmann::json analysis_columns(const analysis::Analysis& analysis,
                                const policy::Decision& decision, const std::optional<std::string>& version_id,
                                bool personal, std::string_view now);
nlohmann::json handling_columns(nlohmann::json analysis_write, const policy::Decision& decision);

std::expected<void, api::http::ApiError> save_analysis(const account::remote::Remote& remote, const email::Email& email,
                                                       const analysis::Analysis& analysis,
                                                       const policy::Decision& decision,
                                                       const std::optional<std::string>& version_id, bool personal);

// A notice of our own platform: settled "no_action" by the system, no AI.
std::expected<void, api::http::ApiError> save_platform_notice(const account::remote::Remote& remote,
                                                              std::string_view email_id);

}  // namespace tidepost::screening::save

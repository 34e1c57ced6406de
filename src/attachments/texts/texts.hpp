// What screening reads of an e-mail's attachments: the texts of the
// attachments whose reading finished on the server (the local text when
// this computer has one, else the server's), and whether attachment texts
// finished while a screening of the e-mail ran, in which case the late
// re-screen is claimed on the e-mail's server row so that one late
// attachment leads to one more screening across all desktops. Sits below
// screening, which calls it.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::attachments::texts {

// At most this many attachments of an e-mail are handed to the AI.
inline constexpr std::size_t kMaxAttachments = 10;
// An e-mail gets at most this many late re-screens in its life.
inline constexpr std::int64_t kMaxRescreens = 3;

// {"analysis_summary", "extracted_text", "filename", "parsed_by"} of at most
// 10 completed server attachment rows, oldest first; the local text of a
// row wins over the server's. An empty list on a failed server read
// (logged); never fails.
std::vector<nlohmann::json> screening_texts(const core::state::AppState& state, const account::remote::Remote& remote,
                                            std::string_view email_id);

// The facts a re-screen verdict is taken from.
struct Check {
    std::optional<std::string> handling_state;
    std::optional<std::string> actor_type;
    std::optional<std::string> processing_status;
    std::optional<std::string> job_status;
    std::optional<std::chrono::system_clock::time_point> screened_at;
    std::optional<std::chrono::system_clock::time_point> job_started_at;
    std::int64_t rescreens = 0;
    std::optional<std::chrono::system_clock::time_point> latest_attachment;
    bool alert = false;
};

// The facts of one e-mail a re-screen verdict is taken from: its server
// row, its screening job, whether an alert exists, and when its latest
// attachment text completed.
struct RescreenState {
    nlohmann::json email;
    std::optional<nlohmann::json> job;
    bool alert = false;
    std::optional<std::chrono::system_clock::time_point> latest;

    // None when the e-mail is gone; server failures are returned.
    static std::expected<std::optional<RescreenState>, api::http::ApiError> load(const account::remote::Remote& remote,
                                                                              std::string_view email_id);
    Check check() const;
};

// Claims one re-screen on the e-mail's server row: the counter read as
// `rescreens` goes up by one while the e-mail is still "triaging". True
// for the one caller that moved it.
std::expected<bool, api::http::ApiError> claim_rescreen(const account::remote::Remote& remote, std::string_view email_id,
                                                        std::int64_t rescreens);

// "ok" when the e-mail must be screened again; otherwise why not:
// "not_triaging", "not_ai_decided", "has_alert", "screening_running",
// "screening_pending", "not_screened", "already_seen", "limit".
std::string_view should_rescreen(const Check& check);

// After a screening that started at `started_at` (RFC 3339): true when
// attachment texts finished after that, the e-mail is still the AI's to
// decide, and this call claimed the re-screen; false otherwise (also for
// an e-mail that is gone). Server failures are the answer.
std::expected<bool, api::http::ApiError> arrived_during_screening(const account::remote::Remote& remote,
                                                                  std::string_view email_id,
                                                                  std::string_view started_at);

}  // namespace tidepost::attachments::texts

// What a tidy-up of a range with chosen steps would involve, before it
// starts: exact counts of the server's e-mails per step (nine counts at
// once, then the range's oldest and newest arrival), the e-mails that go to
// AI analysis, and a rough duration. Serves GET /api/mail-tidy/estimate, the
// start request's checks and, later, the runner's job total.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "server/serverdb.hpp"
#include "tidy/store.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::tidy::estimate {

// GET /api/mail-tidy/estimate (team managers).
api::http::Result estimate(const core::state::AppState& state, const api::http::Req& req);

// The estimate object {scope, relabel, analyze, group, manual, waiting,
// unavailable, total, emails, aiEmails, long, estimateSeconds, earliest,
// latest}; the first failing server read ends it with its mapped error.
std::expected<nlohmann::json, api::http::ApiError> estimate_for(const core::state::AppState& state,
                                                                const account::remote::Remote& remote,
                                                                const std::vector<std::string>& steps,
                                                                const store::Range& range);

// "received_at" of the first `email_messages` row of the query in that
// order (any JSON value), or null when none.
std::expected<nlohmann::json, api::http::ApiError> edge_time(const account::remote::Remote& remote,
                                                             const server::serverdb::Query& query,
                                                             std::string_view order);

}  // namespace tidepost::tidy::estimate

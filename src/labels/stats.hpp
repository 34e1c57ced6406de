// Read-only views over the catalogue for the page: e-mails per label (over
// a recent window counted here, or over the whole feed counted by the
// server) and the newest e-mails of one label the caller may see.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace tidepost::labels::stats {

// The "days" parameter: 30 when absent, unreadable or not above 0; at most 365.
std::int64_t days_param(const api::http::Req& req);
// The "limit" parameter: 20 when absent or unreadable; 0 gives 1; at most 50.
std::uint64_t limit_param(const api::http::Req& req);
// The window start `days` days before `now`, as RFC 3339 UTC with milliseconds.
std::string since(std::int64_t days, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// GET /api/email-labels/stats and GET /api/email-labels/emails.
api::http::Result stats(const core::state::AppState& state, const api::http::Req& req,
                        const account::remote::Remote* as = nullptr);
api::http::Result emails(const core::state::AppState& state, const api::http::Req& req,
                         const account::remote::Remote* as = nullptr);

}  // namespace tidepost::labels::stats

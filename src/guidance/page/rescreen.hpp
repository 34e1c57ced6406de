// Judging recent AI-handled mail again with chosen items of the active
// guidance: GET /api/ai-guidance/rescreen counts what a re-screen would
// cover, POST puts those e-mails back into the screening queue with the
// chosen item keys, which their next screening applies.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tidepost::guidance::page {

struct Candidates {
    std::uint64_t total = 0;
    std::vector<std::string> ids;  // newest first
};

// The newest 200 candidate ids without those an alert row names.
std::vector<std::string> without_alerted(const std::vector<nlohmann::json>& candidates,
                                         const std::vector<nlohmann::json>& alerts);

// The chosen keys of a re-screen body: the non-empty text items of "keys".
std::vector<std::string> chosen_keys(const nlohmann::json& body);

// The candidates of the caller's team; with `on` false, none without a read.
std::expected<Candidates, api::http::ApiError> rescreen_candidates(const account::remote::Remote& remote, bool on);

api::http::Result rescreen_count(const core::state::AppState& state);
api::http::Result rescreen(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::guidance::page

// Trying guidance on real mail before it reaches new mail: GET
// /api/ai-guidance/test offers recent e-mails of the team, POST screens one
// e-mail twice without saving (the active guidance, the tried one) and
// keeps the run's comparisons as the test summary of the draft, or of one
// draft item under "itemTests". A run holds at most 5 e-mails.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tidepost::screening::preview { struct Preview; }

namespace tidepost::guidance::page {

inline constexpr std::size_t kSearchLimit = 80;
inline constexpr std::size_t kOffered = 20;
inline constexpr std::size_t kSampled = 40;

// The subject search: "%", "*", ",", "\" and "_" removed, trimmed, the
// first 80 characters.
std::string search_text(std::string_view q);

// The offered e-mails of sampled rows (newest first): those the caller may
// see and whose body can still be read, at most 20, as page records.
nlohmann::json offered_emails(const core::state::AppState& state, const std::vector<nlohmann::json>& rows,
                              const labels::catalog::Catalog& catalog, std::string_view profile_id);

// The stored outcome of one side {"actionType", "importance", "labels"}
// and the page's detail (plus "summary" and "destination").
nlohmann::json outcome(const screening::preview::Preview& p);
nlohmann::json detail(const screening::preview::Preview& p);

// The other results of a continued run: the stored results of other
// e-mails (entries without an e-mail id stay); 400 once 5 remain.
std::expected<nlohmann::json, api::http::ApiError> other_results(const nlohmann::json& summary, std::string_view email_id);

api::http::Result test_emails(const core::state::AppState& state, const api::http::Req& req);
api::http::Result test_run(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::guidance::page

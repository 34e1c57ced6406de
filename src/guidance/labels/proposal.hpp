// The first label proposal of a team: its newest mail read by an AI
// workflow that suggests a two-level catalogue (groups of labels with a
// colour, a mail estimate, example subjects and a note), cleaned and sorted
// for the onboarding page. Nothing is saved.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>

namespace tidepost::guidance::label_design {

// The most e-mails handed to the proposal workflow.
inline constexpr std::size_t kProposalSamples = 60;

// One raw suggestion cleaned (a group with its first 10 children, or a
// child); none without a usable name or when the name (in lower case) was
// used before in the proposal, which then takes it.
std::optional<nlohmann::json> read_suggestion(const nlohmann::json& raw, std::set<std::string>& used_names,
                                              std::size_t index, bool is_child);

// The workflow result's first 10 groups cleaned and sorted (recommended
// first, then the larger count; stable), or 502 when none is usable.
std::expected<nlohmann::json, api::http::ApiError> read_suggestions(const nlohmann::json& result);

// POST /api/onboarding/labels/suggest.
api::http::Result suggest(const api::http::Req& req, const core::state::AppState& state);

}  // namespace tidepost::guidance::label_design

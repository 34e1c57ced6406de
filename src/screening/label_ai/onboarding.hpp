// The onboarding label screen's first half: how much of the team's stored
// mail could be sorted into the label catalogue, and the sorting itself in
// steps of 15 of the newest analysed e-mails (at most 300 a run), driven
// by the offset the page sends back.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

namespace tidepost::screening::label_ai {

inline constexpr std::uint64_t kRunLimit = 300;
inline constexpr std::uint64_t kBatch = 15;
inline constexpr std::uint64_t kSampleSubjects = 60;
// The columns of every e-mail handed to classification.
inline constexpr std::string_view kLabelRowColumns =
    "id,sender_name,sender_address,subject,ai_summary,body_preview,ai_labels,labels_edited_at,processing_status,"
    "ai_processed_at";

// The "offset" of a relabel body: a JSON number floored, negatives and
// non-finite values 0, capped at the unsigned 64-bit range; 0 otherwise.
std::uint64_t relabel_offset(const nlohmann::json& body);

// GET /api/onboarding/labels.
api::http::Result relabel_overview(const core::state::AppState& state);
// POST /api/onboarding/labels/relabel.
api::http::Result relabel(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::screening::label_ai

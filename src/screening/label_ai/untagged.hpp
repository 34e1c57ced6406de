// Relabelling of the team's untagged mail, one batch of 15 at a time after
// a cursor the page sends back: over all untagged e-mails, or over those of
// an inbox selection. Each batch classifies the analysed e-mails, sends
// those never analysed back to AI screening (when the organisation still
// has AI credit) and names the e-mails whose outcome is still open, which
// the status route then follows.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace tidepost::screening::label_ai {

inline constexpr std::size_t kFilterLimit = 2000;
inline constexpr std::size_t kAuditFilterLimit = 500;
inline constexpr std::size_t kStatusLimit = 200;

// The groups of a batch's rows, each in row order.
struct Partition {
    std::vector<const nlohmann::json*> analysing;     // "pending" or "processing"
    std::vector<const nlohmann::json*> classifiable;  // analysed before
    std::vector<const nlohmann::json*> unanalysed;    // never analysed successfully
};
Partition partition(const std::vector<nlohmann::json>& rows);

// The ids of a status request: text elements trimmed, empties and repeats
// dropped, UUIDs only, the first 200.
std::vector<std::string> status_ids(const nlohmann::json& body);

// One batch: {"processed", "updated", "unmatched", "queued", "analyzing",
// "skipped", "waitIds", "counts"}.
std::expected<nlohmann::json, api::http::ApiError> relabel_untagged_ids(const core::state::AppState& state,
                                                                        const account::remote::Remote& remote,
                                                                        const std::vector<std::string>& ids);

// POST /api/onboarding/labels/relabel-untagged.
api::http::Result relabel_untagged(const core::state::AppState& state, const api::http::Req& req);
// POST /api/onboarding/labels/relabel-untagged/status.
api::http::Result relabel_status(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::screening::label_ai

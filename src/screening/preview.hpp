// What the AI screening would make of one stored e-mail under a given
// guidance content, saving nothing: no job, no labels, no handling state, no
// classifier step, no proposed labels. The guidance test and the feedback
// previews compare two contents side by side (`preview_pair`); the script
// kit asks for one (`preview_one`).
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "guidance/content/content.hpp"
#include "screening/analysis.hpp"
#include "screening/policy.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::screening::preview {

struct Preview {
    std::vector<std::string> labels;
    std::string summary;
    std::string importance;
    std::string state_label;
    std::string state;
    std::optional<std::string> action_type;
};

using Outcome = std::expected<Preview, api::http::ApiError>;
using Pair = std::array<Outcome, 2>;

// The display text of a handling state.
std::string_view state_label(std::string_view state);

// Previews under `first` and `second` (none: empty guidance), the first on
// a thread of its own. One element failing does not fail the pair; a
// failure to read the e-mail or the round context fails the call.
std::expected<Pair, api::http::ApiError> preview_pair(const core::state::AppState& state,
                                                      const account::remote::Remote& remote, std::string_view email_id,
                                                      const guidance::content::Content* first,
                                                      const guidance::content::Content* second);

// {"analysis", "decision", "outcome"} under `content`.
std::expected<nlohmann::json, api::http::ApiError> preview_one(const core::state::AppState& state,
                                                               const account::remote::Remote& remote,
                                                               std::string_view email_id,
                                                               const guidance::content::Content* content);

// The first failure of a sequence of pairs (element 0 before element 1).
std::optional<api::http::ApiError> first_failure(const std::vector<Pair>& pairs);

}  // namespace tidepost::screening::preview

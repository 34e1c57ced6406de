// The confirmation of a personal proposal (POST
// /api/works/feedback-chat/confirm): the proposal is read again against a
// fresh context, checked against the rules the user saw (and, for a rule
// that makes fewer e-mails become work, the user's consent), published
// through one server function and the e-mail corrected. A handling rule
// becomes a guidance example of the active version (and the draft); a
// labels proposal becomes new label descriptions.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"
#include "feedback/context.hpp"
#include "feedback/proposal.hpp"
#include "guidance/content/content.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace tidepost::feedback {

inline constexpr std::string_view kPublishRule = "publish_personal_guidance_rule";
inline constexpr std::string_view kApplyLabelRule = "apply_personal_label_rule";

// What publishing a handling rule changes in the example lists.
struct Change {
    guidance::content::Examples examples;
    guidance::content::Examples removed;
    std::optional<guidance::content::Example> replaced;
    std::optional<guidance::content::Examples> draft;
    bool unchanged = false;
};

Change rule_change(const guidance::content::Examples& active, const std::optional<guidance::content::Examples>& draft,
                   const guidance::content::Example& added, const std::vector<std::uint64_t>& conflicts);

// The stored content (an empty object unless a non-empty object) with its
// "examples" set to `examples`.
nlohmann::json with_examples(const nlohmann::json& content, const guidance::content::Examples& examples);

std::expected<nlohmann::json, Error> confirm_handling(const core::state::AppState& state,
                                                      const account::remote::Remote& remote, const Context& context,
                                                      const HandlingProposal& proposal);
std::expected<nlohmann::json, Error> confirm_labels(const core::state::AppState& state,
                                                    const account::remote::Remote& remote, const Context& context,
                                                    const LabelsProposal& proposal);

api::http::Result confirm(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::feedback

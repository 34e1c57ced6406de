// The one road of every AI call: which organisation pays, whether it still
// has credit, the request envelope with a request id that makes repeated
// calls recognisable, the gateway workflow call, and the mapping of every
// failure onto the ten AI error codes (with a second table of Chinese and
// English texts for features that answer in the user's language). Keeps no
// state; never retries.
#pragma once

#include "api/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::server::zentrel { class Zentrel; }
namespace tidepost::account::remote { struct Remote; }

namespace tidepost::account::ai {

// One AI feature: its gateway workflow and its feature key.
struct Feature {
    std::string_view workflow;
    std::string_view key;
};

inline constexpr Feature EMAIL_SCREENING{"morvane-email-screening", "email_screening"};
inline constexpr Feature LABEL_RELABEL{"morvane-label-relabel", "label_relabel"};
inline constexpr Feature LABEL_CLASSIFY{"morvane-label-classify", "label_classify"};
inline constexpr Feature LABEL_CATALOG_ADJUST{"morvane-label-catalog-adjust", "label_catalog_adjust"};
inline constexpr Feature LABEL_SUGGESTION{"morvane-label-suggestion", "label_suggestion"};
inline constexpr Feature LABEL_RULE_OPTIMIZE{"morvane-label-rule-optimize", "label_rule_optimize"};
inline constexpr Feature REPLY_DRAFT{"morvane-reply-draft", "reply_draft"};
inline constexpr Feature MAIL_WORKFLOW_SUGGEST{"morvane-mail-workflow-suggest", "mail_workflow_suggest"};
inline constexpr Feature CUSTOM_SCENE_DRAFT{"morvane-custom-scene-draft", "custom_scene_draft"};
inline constexpr Feature CUSTOM_SCENE_PROMPT{"morvane-custom-scene-prompt", "custom_scene_prompt"};
inline constexpr Feature FEEDBACK_CHAT{"morvane-feedback-chat", "feedback_chat"};
// The personal chat has its own workflow but shares the team chat's key.
inline constexpr Feature PERSONAL_FEEDBACK_CHAT{"morvane-personal-feedback-chat", "feedback_chat"};
inline constexpr Feature ATTACHMENT_VISION{"morvane-attachment-vision", "attachment_vision"};
inline constexpr Feature ATTACHMENT_ANALYSIS{"morvane-attachment-analysis", "attachment_analysis"};
inline constexpr Feature CUSTOM_EXTRACTION{"morvane-custom-extraction", "custom_extraction"};
inline constexpr Feature TRIP_EXTRACTION{"morvane-trip-extraction", "trip_extraction"};
inline constexpr Feature BILL_EXTRACTION{"morvane-bill-extraction", "bill_extraction"};

// What one AI call is about.
struct Invocation {
    std::string resource_id;
    std::string team_id;
    std::string mode;           // "execute" or "preview"
    std::string resource_type;  // "email", "email_label", ...
    std::optional<std::string> actor_id;
};

// Calls the feature's workflow for `inv` with `input`, paid by the team's
// organisation. Gives the answer's "data" object, or the AI error (with the
// request id from the moment it exists) or a server data error.
// `request_id`: the caller's own id (every call new); none to compute one
// from the call's content, so that equal calls carry equal ids.
std::expected<nlohmann::json, api::http::ApiError> invoke_with(const server::zentrel::Zentrel& gateway,
                                                         const account::remote::Remote& remote, const Feature& feature,
                                                         const Invocation& inv, const nlohmann::json& input,
                                                         std::optional<std::string> request_id);

// The organisation that pays for the team's AI use: the team must be active
// and belong to the caller's organisation (400 "AI_REQUEST_INVALID" otherwise).
std::expected<std::string, api::http::ApiError> billing_organization(const account::remote::Remote& remote,
                                                                std::string_view team_id);

// Whether the organisation still has AI credit (only a JSON true counts).
std::expected<bool, api::http::ApiError> has_balance(const account::remote::Remote& remote, std::string_view tenant_id);

// The canonical text of a JSON value: object members sorted by key bytes,
// no white space anywhere.
std::string stable_json(const nlohmann::json& value);

// The request id of a call: the caller's id trimmed and cut to 200
// characters when that leaves something; otherwise the feature key, ":" and
// the SHA-256 hex of the canonical call {tenant_id, feature, mode, resource, input}.
std::string request_id(const Feature& feature, std::string_view tenant_id, const Invocation& inv,
                       const nlohmann::json& input, const std::optional<std::string>& caller_id);

// The error of an AI code (an unknown code counts as "AI_SERVICE_UNAVAILABLE"):
// the code's status, the message trimmed and cut to 300 characters, or the
// code's default text when the message is absent or blank. No request id.
api::http::ApiError error(std::string_view code, std::optional<std::string_view> message = std::nullopt);

// The error with the user-language text of its AI code ("en": English,
// otherwise Chinese); an error without a known AI code is returned as it is.
api::http::ApiError api_copy(std::string_view lang, api::http::ApiError err);

}  // namespace tidepost::account::ai

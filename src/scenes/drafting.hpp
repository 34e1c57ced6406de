// AI drafting of custom plug-ins, always backed by the rule draft
// (draft.hpp): a plug-in drafted by the model from a requirement, sample
// e-mails and typed senders ("morvane-custom-scene-draft"), the draft-only
// endpoint that drafts for the editor without saving, and the prompt
// drafting endpoint that asks the model ("morvane-custom-scene-prompt") for
// the one-line requirement of a plug-in from the mail of one label.
//
// The model's answer is outside input: only the members named below are
// read, its definition passes the validator or is replaced whole by the
// rule draft's, and nothing here writes to the server.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "scenes/draft.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::server::zentrel { class Zentrel; }

namespace tidepost::scenes::drafting {

// The body's "prompt" trimmed, when it has 2 to 200 characters; otherwise
// 400 "说明要 2 到 200 个字".
std::expected<std::string, api::http::ApiError> checked_prompt(const nlohmann::json& body);

struct Drafted {
    nlohmann::json draft;                     // {"name", "description", "icon", "definition"}
    std::vector<std::string> dropped_public;  // personal mailbox domains among the senders
};

// Drafts a plug-in with the model. Never fails: without a gateway client
// (`gateway` null), when the call fails (logged "[USER_SCENES]
// 起草没用上模型：…") or when the answer is no object, the rule draft is the
// draft. `fallback_domains` are used when the senders give no company
// domain; `resource_id` names what the call is about ("draft", or the
// plug-in's id). The definition carries no "senders" or "sampleEmailIds".
Drafted draft_with(const server::zentrel::Zentrel* gateway, const account::remote::Remote& remote,
                   std::string_view prompt, const std::vector<nlohmann::json>& samples,
                   const std::vector<std::string>& typed_senders, std::vector<std::string> fallback_domains,
                   const std::string& resource_id);

// The draft made of the model's answer object: its name (2+ characters,
// cut to 40), description (cut to 200), icon (one of the nine names,
// exactly), keywords, done label and the definition members it gives, the
// rest from the rule draft and the input; a candidate definition the
// validator refuses is replaced by the rule draft's whole definition.
nlohmann::json draft_from_model(const nlohmann::json& answer, const draft::DraftInput& input,
                                const nlohmann::json& rule_draft);

// POST /api/user-scenes/draft: 200 {"draft", "droppedPublic"}; writes nothing.
api::http::Result draft_only(const core::state::AppState& state, const api::http::Req& req);

// POST /api/user-scenes/prompt-draft ("labelKey", "requirement",
// "currentPrompt"): 200 {"prompt", "label": {"key", "name"}, "emailCount"}.
// Every call carries its own request id.
api::http::Result prompt_draft(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::scenes::drafting

/*
 * Answers two requests that use a model: one drafts a whole plug-in, the other writes the one-line
 * prompt for it. In the first, draft_with makes the rule draft before calling the model, and
 * draft_from_model lays the acceptable parts of the answer over it, so a model failure still
 * yields a draft. The second has no such substitute and returns an error when the model is absent,
 * fails or answers out of range. Both handlers check rights and input before they load mail, and
 * load mail before they call the model.
 */
#include "scenes/drafting.hpp"

#include "account/ai.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "labels/catalog/catalog.hpp"
#include "scenes/catalog/records.hpp"
#include "scenes/definition/rules.hpp"
#include "scenes/definition/validate.hpp"
#include "scenes/plugin.hpp"
#include "scenes/samples.hpp"
#include "server/zentrel.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::scenes::drafting {

using nlohmann::json;
namespace util = core::util;
namespace def = definition;

namespace {

// Counted in characters. The upper limit also bounds the requirement and the current prompt in
// prompt_draft, which may be empty, so the lower one is not applied to them.
constexpr std::size_t kPromptMin = 2;
constexpr std::size_t kPromptMax = 200;

// A trimmed text member; "" when it is absent or not a text.
std::string trimmed(const json& body, const char* member) {
    return std::string(util::trim(api::http::text_or_empty(body, member)));
}

// Team and profile come from the remote's scope, so a caller chooses nothing but the resource id.
account::ai::Invocation invocation(const account::remote::Remote& remote, std::string resource_id) {
    return account::ai::Invocation{std::move(resource_id), remote.scope.team_id, "execute", "user_scene",
                                   remote.scope.profile_id};
}

// The invocation layer's own refusal of an answer whose data is no object:
// for drafting that is a model answer to ignore, not a failed call.
bool answer_not_object(const api::http::ApiError& e) {
    return e.code == "AI_RESULT_INVALID" && e.message == "AI 服务没有返回有效业务结果";
}

// Returns a copy, since an absent member leaves nothing to refer to. On a value that is no object,
// find gives end() and the result is null.
json member_or_json_null(const json& answer, const char* name) {
    auto it = answer.find(name);
    return it == answer.end() ? json(nullptr) : *it;
}

}  // namespace

std::expected<std::string, api::http::ApiError> checked_prompt(const json& body) {
    std::string prompt = trimmed(body, "prompt");
    const auto n = util::char_length(prompt);
    if (n < kPromptMin || n > kPromptMax) return std::unexpected(api::http::ApiError(400, "说明要 2 到 200 个字"));
    return prompt;
}

// rule_draft has to be shaped like the result of fallback_draft: at() throws when "definition",
// "keywords", "name" or "description" is missing.
json draft_from_model(const json& answer, const draft::DraftInput& input, const json& rule_draft) {
    const json& rule_definition = rule_draft.at("definition");
    // Binding the returned temporary to a const reference keeps it alive to the end of the
    // function.
    const json& keywords_given = member_or_json_null(answer, "keywords");
    // Any array replaces the rule's keywords, even an empty one; any other value keeps them.
    json keywords = keywords_given.is_array() ? json(def::strings(keywords_given)) : rule_definition.at("keywords");
    const auto* done = api::http::text_member(answer, "doneLabel");

    // Domains and sender addresses come from the input and suggestClose is fixed to null, so
    // whatever the model says about these three is not read.
    json candidate = {
        {"domains", input.domains},
        {"senderAddresses", def::keep_sender_addresses(input.sender_addresses)},
        {"keywords", std::move(keywords)},
        {"doneLabel", done ? *done : draft::guess_done_label(input.prompt)},
        {"suggestClose", nullptr},
    };
    // An absent member goes in as null for the validator to judge. It is not filled from the rule
    // draft, whose templates and keys name the rule's own fields, which the model's field list may
    // lack.
    for (const char* member :
         {"fields", "matterKey", "titleTemplate", "nextStepTemplate", "dueDateField", "highlight", "reminders"})
        candidate[member] = member_or_json_null(answer, member);
    auto checked = def::validate_definition(candidate, false);
    json definition = checked ? std::move(*checked) : rule_definition;

    std::string name = rule_draft.at("name").get<std::string>();
    if (const auto* given = api::http::text_member(answer, "name")) {
        // Measured after trimming: " A " has one character left, so the rule draft's name stays.
        const auto t = util::trim(*given);
        if (util::char_length(t) >= 2) name = util::char_prefix(t, 40);
    }
    std::string description = rule_draft.at("description").get<std::string>();
    // An empty text is accepted here, unlike for the name, because a description may have 0
    // characters.
    if (const auto* given = api::http::text_member(answer, "description"))
        description = util::char_prefix(util::trim(*given), 200);
    std::string icon;
    const auto& icons = def::icons();
    if (const auto* given = api::http::text_member(answer, "icon");
        given && std::find(icons.begin(), icons.end(), *given) != icons.end())
        icon = *given;
    else
        icon = draft::guess_icon(input.prompt);
    return json{{"name", std::move(name)},
                {"description", std::move(description)},
                {"icon", std::move(icon)},
                {"definition", std::move(definition)}};
}

Drafted draft_with(const server::zentrel::Zentrel* gateway, const account::remote::Remote& remote,
                   std::string_view prompt, const std::vector<json>& samples,
                   const std::vector<std::string>& typed_senders, std::vector<std::string> fallback_domains,
                   const std::string& resource_id) {
    // prepared.input.prompt is a view of the prompt parameter, so the caller's text has to last
    // through this call. Only dropped_public is moved out below; the input is read again for the
    // request and the merge.
    auto prepared = draft::prepare_draft(prompt, samples, typed_senders, std::move(fallback_domains));
    json rule = draft::fallback_draft(prepared.input);
    // The rule draft is copied, not moved, because draft_from_model still needs it. From here each
    // early return already carries a complete draft.
    Drafted out{rule, std::move(prepared.dropped_public)};
    if (!gateway) return out;
    // The model gets the prompt, subjects and shortened bodies; sender addresses and domains are
    // left out of this input.
    const json input = {{"prompt", prompt}, {"subjects", prepared.input.subjects}, {"bodies", prepared.input.bodies}};
    auto answer = account::ai::invoke_with(*gateway, remote, account::ai::CUSTOM_SCENE_DRAFT,
                                           invocation(remote, resource_id), input, std::nullopt);
    if (!answer) {
        // An answer that is no object falls back without a log line, while other errors are logged
        // first.
        if (!answer_not_object(answer.error()))
            core::logging::write("[USER_SCENES] 起草没用上模型：" + answer.error().message);
        return out;
    }
    if (answer->is_object()) out.draft = draft_from_model(*answer, prepared.input, rule);
    return out;
}

api::http::Result draft_only(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = catalog::admin(state);
    if (!remote) return std::unexpected(remote.error());
    auto body = plugin::body_object(req);
    if (!body) return std::unexpected(api::http::malformed_body());
    auto prompt = checked_prompt(*body);
    if (!prompt) return std::unexpected(prompt.error());
    auto wanted = samples::sample_request(*body);
    auto rows = samples::sample_emails(*remote, wanted.email_ids);
    if (!rows) return std::unexpected(rows.error());
    // These domains become the draft's own when neither the samples nor the typed addresses yield
    // a company domain.
    auto keep = def::strings(api::http::member_or_null(*body, "keepDomains"));
    auto drafted = draft_with(state.gateway.get(), *remote, *prompt, *rows, wanted.sender_addresses,
                              std::move(keep), "draft");
    return api::http::Resp::json(
        json{{"draft", std::move(drafted.draft)}, {"droppedPublic", std::move(drafted.dropped_public)}});
}

api::http::Result prompt_draft(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = catalog::admin(state);
    if (!remote) return std::unexpected(remote.error());
    auto body = plugin::body_object(req);
    if (!body) return std::unexpected(api::http::malformed_body());
    const std::string key = trimmed(*body, "labelKey");
    // A missing, non-text or blank key has become "" by now, so all three get this answer.
    if (key.empty()) return std::unexpected(api::http::ApiError(400, "请选择一个分类"));
    const std::string requirement = trimmed(*body, "requirement");
    if (util::char_length(requirement) > kPromptMax)
        return std::unexpected(api::http::ApiError(400, "要求最多 200 个字"));
    const std::string current = trimmed(*body, "currentPrompt");
    if (util::char_length(current) > kPromptMax)
        return std::unexpected(api::http::ApiError(400, "现有提示词最多 200 个字"));

    auto labels = labels::catalog::load_catalog(*remote);
    if (!labels) return std::unexpected(labels.error());
    // One 404 covers both an unknown label and one hidden from this profile, so the reply does not
    // tell them apart. The catalogue stays in scope because label is used until the response is
    // built.
    const auto* label = samples::visible_label(*labels, key, remote->scope.profile_id);
    if (!label) return std::unexpected(api::http::ApiError(404, "这个分类不存在或你看不到"));
    auto emails = samples::classified_samples(*remote, *labels, key);
    if (!emails) return std::unexpected(emails.error());
    if (emails->empty())
        return std::unexpected(api::http::ApiError(400, "这个分类下还没有邮件，先给几封邮件归类后再生成"));
    // Tested after the input and the samples, so a wrong label or an empty one is reported as such
    // even when no gateway is configured.
    if (!state.gateway) return std::unexpected(api::http::ApiError(503, "AI 服务暂时不可用，请稍后再试"));

    const json input = {
        {"label", {{"name", label->name}, {"description", label->description}, {"examples", label->examples}}},
        {"requirement", requirement},
        {"currentPrompt", current},
        {"lang", req.lang},
        {"emails", *emails},
    };
    // The fresh id makes a repeated request with the same input a separate call; draft_with passes
    // no id.
    auto answer = account::ai::invoke_with(*state.gateway, *remote, account::ai::CUSTOM_SCENE_PROMPT,
                                           invocation(*remote, "prompt"), input,
                                           "custom_scene_prompt:" + util::new_id());
    if (!answer) return std::unexpected(account::ai::api_copy(req.lang, std::move(answer.error())));
    // The answer meets the same limits as checked_prompt, so an accepted prompt can be submitted
    // for drafting. One of 201 characters is refused, not cut.
    const std::string prompt = trimmed(*answer, "prompt");
    const auto n = util::char_length(prompt);
    if (n < kPromptMin || n > kPromptMax)
        return std::unexpected(account::ai::error("AI_RESULT_INVALID", "AI 没有返回 2 到 200 字的提示词"));
    return api::http::Resp::json(json{{"prompt", prompt},
                                      {"label", {{"key", label->key}, {"name", label->name}}},
                                      {"emailCount", emails->size()}});
}

}  // namespace tidepost::scenes::drafting

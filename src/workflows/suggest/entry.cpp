/*
 * Handles a suggestion request from the permission check to the final answer. suggest() obtains
 * the remote account, then validates the label and chat, so a malformed request is refused before
 * the generator is called. The generator's result is passed through unchanged, while its errors go
 * through failure_answer. The chat is validated as a whole: one bad message refuses the request.
 */
#include "workflows/suggest/entry.hpp"

#include "account/ai.hpp"
#include "core/logging.hpp"
#include "core/page_text.hpp"
#include "core/util.hpp"
#include "server/zentrel.hpp"
#include "workflows/records.hpp"
#include "workflows/suggest/context.hpp"
#include "workflows/suggest/generate.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::workflows::suggest {

using nlohmann::json;
using core::page_text::js_trim;

namespace {

constexpr Pair kBadChat{"对话内容无效，一次最多沟通 8 轮", "The conversation is invalid. You can send up to 8 messages."};
constexpr Pair kFailed{"AI 暂时没能生成工作流建议，请稍后再试", "AI could not suggest a workflow right now. Try again later."};


}  // namespace

std::optional<std::vector<json>> read_chat(const json& body) {
    std::vector<json> chat;
    // An absent "messages" means a first request and gives an empty chat; a present null is not an
    // array and is refused.
    if (!body.is_object() || !body.contains("messages")) return chat;
    const auto& messages = body["messages"];
    if (!messages.is_array() || messages.size() > 18) return std::nullopt;
    std::size_t users = 0;
    for (const auto& m : messages) {
        const auto* role = api::http::text_member(m, "role");
        const auto* content = api::http::text_member(m, "content");
        if (!role || (*role != "user" && *role != "assistant") || !content) return std::nullopt;
        const auto text = js_trim(*content);
        if (text.empty()) return std::nullopt;
        users += *role == "user";
        chat.push_back({{"role", *role}, {"content", core::page_text::slice_utf16(text, 500)}});
    }
    // Eight user messages with seven replies between them make 15 and pass; nine user messages
    // fail although the list may hold 18. An empty array passes as no chat.
    if (!chat.empty() && (chat.back()["role"] != "user" || users > 8)) return std::nullopt;
    return chat;
}

api::http::ApiError failure_answer(std::string_view lang, api::http::ApiError e) {
    if (e.code) return account::ai::api_copy(lang, std::move(e));
    // Logged before the message is moved into the answer below.
    core::logging::write("[MAIL_WORKFLOW_SUGGEST] 生成工作流建议失败：{}", core::util::char_prefix(e.message, 300));
    const auto units = core::util::utf16_length(e.message);
    if (units >= 1 && units <= 200) return api::http::ApiError(502, std::move(e.message));
    return fail(lang, 502, kFailed);
}

api::http::Result suggest(const core::state::AppState& state, const api::http::Req& req, const account::remote::Remote* as) {
    auto remote = context(state, req, true, as);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto parsed = req.json();
    // An unreadable body becomes null, which holds no label key and so ends in the same 400 as a
    // missing label.
    const json body = parsed ? std::move(*parsed) : json(nullptr);
    const auto* key = api::http::text_member(body, "labelKey");
    // This is a view, not a copy, so `body` has to live until generate() has returned.
    const auto label_key = key ? js_trim(*key) : std::string_view();
    if (label_key.empty()) return std::unexpected(fail(req.lang, 400, kNoLabel));
    auto chat = read_chat(body);
    if (!chat) return std::unexpected(fail(req.lang, 400, kBadChat));
    // Must come before the gateway is dereferenced in the next call.
    if (!state.gateway) return std::unexpected(api::http::ApiError(502, "连不上 tidepost 服务，请检查网络后重试"));

    auto answer = generate(*state.gateway, *remote, req.lang, body, label_key, *chat);
    if (answer) return answer;
    return std::unexpected(failure_answer(req.lang, std::move(answer.error())));
}

}  // namespace tidepost::workflows::suggest

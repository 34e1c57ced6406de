#include "feedback/team_chat.hpp"

#include "account/ai.hpp"
#include "core/util.hpp"
#include "feedback/team_context.hpp"
#include "feedback/team_proposal.hpp"

namespace tidepost::feedback::team_feedback {

using nlohmann::json;
namespace util = core::util;

std::optional<std::string> team_email_id(const json& body) {
    const auto id = trimmed_text(body, "emailId");
    if (id.size() == 36 && util::is_uuid(id)) return id;
    return std::nullopt;
}

std::expected<ChatTurn, api::http::ApiError> read_chat_turn(const json& body, std::string_view lang) {
    const auto bad = [&](Pair p) { return std::unexpected(api::http::ApiError(400, p.in(lang))); };
    constexpr Pair kDescribe{"先说一下这封哪里不对", "Describe what AI got wrong first"};
    ChatTurn turn;
    auto id = team_email_id(body);
    if (!id) return bad({"请选择要讨论的邮件", "Select an email to discuss"});
    turn.email_id = std::move(*id);
    const auto& messages = api::http::member_or_null(body, "messages");
    if (!messages.is_array()) return bad({"没有收到对话", "No conversation was provided"});
    if (messages.empty()) return bad(kDescribe);
    std::size_t users = 0;
    for (const auto& m : messages) {
        const auto* role = api::http::text_member(m, "role");
        if (!m.is_object() || !role || (*role != "user" && *role != "assistant"))
            return bad({"对话格式不对", "Invalid conversation format"});
        const auto content = trimmed_text(m, "content");
        if (content.empty()) return bad({"对话里有一句是空的", "A message in the conversation is empty"});
        if (*role == "user") ++users;
        turn.messages.push_back({{"role", *role}, {"content", units_prefix(content, kMessageUnits)}});
    }
    if (users == 0) return bad(kDescribe);
    if (users > kMaxUserTurns || turn.messages.size() > kMaxMessages)
        return bad({"这轮对话已经够长了，直接改方案再确认，或关掉重开",
                    "This conversation is long enough. Edit and confirm the proposal, or close it and start again."});
    return turn;
}

api::http::Result chat(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (!remote->scope.can_act())
        return std::unexpected(api::http::ApiError(
            403, Pair{"只读权限不能和 AI 讨论这封邮件", "Read-only members cannot discuss this email with AI"}.in(req.lang)));
    const json body = req.json().value_or(json());
    auto turn = read_chat_turn(body, req.lang);
    if (!turn) return std::unexpected(std::move(turn.error()));
    auto loaded = load_chat(*remote, turn->email_id);
    if (!loaded) return std::unexpected(failure(req.lang, std::move(loaded.error()), kChatFailed));
    if (std::holds_alternative<NotFound>(*loaded)) return std::unexpected(api::http::ApiError(404, kEmailNotFound.in(req.lang)));
    const Chat& context = std::get<Chat>(*loaded);
    if (!state.gateway) return std::unexpected(failure(req.lang, account::ai::error("AI_SERVICE_UNAVAILABLE"), kChatFailed));
    const json input = {{"chat", context.input()},
                        {"messages", turn->messages},
                        {"instruction_contract",
                         {{"classification", "classificationInstruction"},
                          {"importance_action", "importanceActionInstruction"},
                          {"workflow", "workflowInstruction"},
                          {"mixed_must_split", true}}}};
    account::ai::Invocation inv{context.email_id, remote->scope.team_id, "execute", "email", remote->scope.profile_id};
    auto data = account::ai::invoke_with(*state.gateway, *remote, account::ai::FEEDBACK_CHAT, inv, input, std::nullopt);
    if (!data) return std::unexpected(failure(req.lang, std::move(data.error()), kChatFailed));
    json answer = read_reply(*data, context, infer_issue_type(turn->messages));
    json flows = json::array();
    for (const auto& f : context.flows)
        if (f.enabled) flows.push_back(f.view());
    answer["flows"] = std::move(flows);
    answer["canManageTeam"] = remote->scope.team_role == "team_admin";
    answer["canManageTenant"] = remote->scope.can_manage_tenant();
    return api::http::Resp::json(std::move(answer));
}

}  // namespace tidepost::feedback::team_feedback

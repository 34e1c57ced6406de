/*
 * Runs one chat turn as a chain of steps, each returning its error at once, so the gateway is
 * called only for a caller who may act, with an accepted turn and an e-mail that was found. The
 * loaded context is used three times: as model input, as the reference read_reply checks the
 * answer against, and as the source of the rules sent back.
 */
#include "feedback/team_chat.hpp"

#include "account/ai.hpp"
#include "core/util.hpp"
#include "feedback/team_context.hpp"
#include "feedback/team_proposal.hpp"

namespace tidepost::feedback::team_feedback {

using nlohmann::json;
namespace util = core::util;

api::http::Result chat(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (!remote->scope.can_act())
        return std::unexpected(api::http::ApiError(
            403, Pair{"只读权限不能和 AI 讨论这封邮件", "Read-only members cannot discuss this email with AI"}.in(req.lang)));
    // A body that does not parse becomes JSON null, which leaves the refusal and its wording to
    // read_chat_turn.
    const json body = req.json().value_or(json());
    auto turn = read_chat_turn(body, req.lang);
    if (!turn) return std::unexpected(std::move(turn.error()));
    auto loaded = load_chat(*remote, turn->email_id);
    if (!loaded) return std::unexpected(failure(req.lang, std::move(loaded.error()), kChatFailed));
    if (std::holds_alternative<NotFound>(*loaded)) return std::unexpected(api::http::ApiError(404, kEmailNotFound.in(req.lang)));
    // A reference into `loaded`, which must therefore stay alive and unmoved until the answer is
    // built.
    const Chat& context = std::get<Chat>(*loaded);
    // Tested after the load, so an unknown e-mail answers 404 even when no gateway is configured.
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
    // Starts as an array rather than null, so a team with no enabled rule still sends an empty
    // list.
    json flows = json::array();
    for (const auto& f : context.flows)
        if (f.enabled) flows.push_back(f.view());
    answer["flows"] = std::move(flows);
    answer["canManageTeam"] = remote->scope.team_role == "team_admin";
    answer["canManageTenant"] = remote->scope.can_manage_tenant();
    return api::http::Resp::json(std::move(answer));
}

}  // namespace tidepost::feedback::team_feedback

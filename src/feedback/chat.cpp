/*
 * Runs one chat turn and supplies the member gate and the opening steps that other feedback
 * requests use. A chat request is parsed, the account connected, membership checked and the
 * context loaded, in that order, and the first step that fails ends it. The turn then comes from
 * the AI workflow or from opening_turn, and both leave through the same merge with the context's
 * view.
 */
#include "feedback/chat.hpp"

#include "account/ai.hpp"
#include "feedback/proposal.hpp"

namespace tidepost::feedback {

using nlohmann::json;

// A personal scope passes without asking can_act; any other scope has to be able to act.
std::expected<void, Error> require_member(const account::remote::Scope& scope, std::string_view lang, Pair text) {
    if (scope.personal || scope.can_act()) return {};
    return std::unexpected(Error(403, text.in(lang)));
}

std::expected<Opened, Error> open_request(const core::state::AppState& state, const api::http::Req& req, Pair read_only) {
    // An unreadable body becomes null instead of failing here, which leaves the verdict to
    // read_email_id.
    json body = req.json().value_or(json());
    auto id = read_email_id(body, req.lang);
    if (!id) return std::unexpected(std::move(id.error()));
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (auto ok = require_member(remote->scope, req.lang, read_only); !ok) return std::unexpected(ok.error());
    return Opened{std::move(body), std::move(*id), std::move(*remote)};
}

api::http::Result chat(const core::state::AppState& state, const api::http::Req& req) {
    const json body = req.json().value_or(json());
    auto request = read_chat_request(body, req.lang);
    if (!request) return std::unexpected(std::move(request.error()));
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (auto ok = require_member(remote->scope, req.lang, kReadOnlyChat); !ok) return std::unexpected(ok.error());
    auto context = context_of(state, *remote, request->email_id, req.lang, kChatFailed);
    if (!context) return std::unexpected(std::move(context.error()));
    json turn;
    if (request->from_user) {
        // The gateway is required only once the user has written something, so the opening turn is
        // still answered where none is set up.
        if (!state.gateway) return std::unexpected(account::ai::error("AI_SERVICE_UNAVAILABLE"));
        const json input = {{"chat", context->chat_input()},
                            {"messages", request->messages},
                            {"issue", request->issue ? json(*request->issue) : json()},
                            {"lang", req.lang}};
        account::ai::Invocation inv{request->email_id, remote->scope.team_id, "execute", "email",
                                    remote->scope.profile_id};
        auto result = account::ai::invoke_with(*state.gateway, *remote, account::ai::PERSONAL_FEEDBACK_CHAT, inv, input,
                                               std::nullopt);
        if (!result) return std::unexpected(failed(std::move(result.error()), req.lang, kChatFailed));
        turn = read_turn(*result, *context);
    } else {
        turn = opening_turn(*context, request->issue);
    }
    return api::http::Resp::json(merged(std::move(turn), context->view()));
}

}  // namespace tidepost::feedback

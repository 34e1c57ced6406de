/*
 * Each handler packs its request into a JSON envelope, sends it through forward and returns the
 * reply through answer, so an ordinary refusal such as a 404 reaches the page with its own status
 * and body. forward alone sorts replies into answers and errors, and may rebuild the shell between
 * two calls. The handlers touch the remembered space and the cache only after a reply confirms the
 * change: the current team was archived, or an invitation was accepted.
 */
#include "account/teams.hpp"

#include "account/auth.hpp"
#include "account/shell.hpp"
#include "api/route.hpp"
#include "core/logging.hpp"
#include "server/zentrel.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::account::teams {

namespace {

using json = nlohmann::json;

bool code_is(const server::zentrel::Reply& r, std::string_view code) {
    const auto* c = api::http::text_member(r.body, "code");
    return c && *c == code;
}

// The request body when it is a JSON object, otherwise {}.
json object_body(const api::http::Req& req) {
    // A missing, unreadable or non-object body becomes {}, leaving it to the workflow to refuse
    // absent fields.
    auto v = req.json();
    return v && v->is_object() ? std::move(*v) : json::object();
}

api::http::Result answer(server::zentrel::Reply reply) { return api::http::Resp::json(std::move(reply.body), reply.status); }

}  // namespace

std::expected<server::zentrel::Reply, api::http::ApiError> forward(const core::state::AppState& state, std::string_view workflow,
                                                      json body) {
    // body is passed without a move because the second call below may need it whole; only that
    // call gives it up.
    auto reply = account::auth::call_authed_reply(state, workflow, body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The server no longer lets us into the remembered space (removed from
    // the team, team archived elsewhere): the shell rebuild lets the server
    // pick a space and fixes the space file, then the operation runs there.
    // Once only: a second refusal is an answer, not a loop.
    if (code_is(*reply, "SPACE_FORBIDDEN") && account::shell::active_space_id(state.db)) {
        // If the rebuild fails, its error is returned and the operation is not repeated.
        if (auto rebuilt = account::shell::shell(state); !rebuilt) return std::unexpected(std::move(rebuilt.error()));
        reply = account::auth::call_authed_reply(state, workflow, std::move(body));
        if (!reply) return std::unexpected(std::move(reply.error()));
    }
    // Checked before the status test, so these codes give a 403 whatever status they came with. A
    // first SPACE_FORBIDDEN with no remembered space also lands here, without a retry.
    if (code_is(*reply, "NO_WORKSPACE") || code_is(*reply, "SPACE_FORBIDDEN")) {
        const auto* e = api::http::text_member(reply->body, "error");
        return std::unexpected(api::http::ApiError(403, e ? *e : std::string("你不能进入这个空间")));
    }
    if (reply->status < 200 || reply->status >= 500 || !reply->body.is_object() || code_is(*reply, "SESSION_INVALID") ||
        code_is(*reply, "AUTH_UNAVAILABLE"))
        return std::unexpected(account::auth::business_error(workflow, *reply));
    return std::move(*reply);
}

api::http::Result teams(const core::state::AppState& state, const api::http::Req& req) {
    json body;
    if (req.method == "DELETE") {
        // DELETE takes its ids from the query, not the body; an absent id is sent as an empty
        // string.
        body = {{"method", "DELETE"},
                {"body", {{"teamId", req.query("teamId").value_or("")}, {"profileId", req.query("profileId").value_or("")}}}};
    } else if (req.method == "GET") {
        body = {{"method", "GET"}, {"body", json::object()}};
    } else {
        body = {{"method", req.method}, {"body", object_body(req)}};
    }
    auto reply = forward(state, "desktop-teams", std::move(body));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (req.method == "DELETE") {
        if (api::http::member_or_null(reply->body, "archivedCurrentTeam") == true) {
            // The active team is gone: forget it and everything cached for
            // it; the page's next shell fetch lets the server pick a space.
            account::shell::save_active_space_id(state.db, std::nullopt);
            // The cache goes before the reset because space_reset wakes the sync and runs the
            // entered handler, which should not find the archived team's account.
            account::shell::clear_cache(state);
            account::shell::space_reset(state);
        }
    }
    return answer(std::move(*reply));
}

api::http::Result invite(const core::state::AppState& state, const api::http::Req& req) {
    auto reply = forward(state, "desktop-team-invite", {{"body", object_body(req)}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return answer(std::move(*reply));
}

api::http::Result invitations(const core::state::AppState& state, const api::http::Req& req) {
    auto reply = forward(state, "desktop-invitations", {{"method", "GET"}, {"lang", req.lang}});
    if (!reply) {
        // Only errors of 500 and up turn into an empty list; a lower one, such as the 403 for a
        // refused space, still reaches the page.
        if (reply.error().status >= 500) {
            core::logging::write("[INVITATIONS] 查询待接受的邀请失败：{}", reply.error().message);
            return api::http::Resp::json({{"invitations", json::array()}});
        }
        return std::unexpected(std::move(reply.error()));
    }
    return answer(std::move(*reply));
}

api::http::Result accept_invitation(const core::state::AppState& state, const api::http::Req& req) {
    auto reply = forward(state, "desktop-invitations", {{"method", "POST"}, {"body", object_body(req)}, {"lang", req.lang}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status == 200 && api::http::member_or_null(reply->body, "success") == true) {
        // The id is copied out before it is erased from the reply, so the page never sees it. If
        // it is empty or not a UUID, enter_joined_space keeps the previously remembered space.
        std::string team = api::http::text_or_empty(reply->body, "teamId");
        reply->body.erase("teamId");
        account::shell::enter_joined_space(state, team);
        account::auth::ensure_own_workspace_later(state);
    }
    return answer(std::move(*reply));
}


}  // namespace tidepost::account::teams

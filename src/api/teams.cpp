/*
 * Answers the page's team requests by passing them to server workflows and handing the workflow's
 * status and body back. Every handler goes through forward, which sends the call, recovers once
 * from a refused space and sorts replies into answers and errors. The handlers build the envelope
 * for it and, after a confirmed delete or join, bring the local space state into line. install
 * ties them to their route names.
 */
#include "api/teams.hpp"

#include "api/auth.hpp"
#include "api/route.hpp"
#include "api/shell.hpp"
#include "logging.hpp"
#include "zentrel.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::api::teams {

namespace {

using json = nlohmann::json;

bool code_is(const zentrel::Reply& r, std::string_view code) {
    const auto* c = http::text_member(r.body, "code");
    return c && *c == code;
}

// The request body when it is a JSON object, otherwise {}.
json object_body(const http::Req& req) {
    auto v = req.json();
    return v && v->is_object() ? std::move(*v) : json::object();
}

http::Result answer(zentrel::Reply reply) { return http::Resp::json(std::move(reply.body), reply.status); }

}  // namespace

std::expected<zentrel::Reply, http::ApiError> forward(const state::AppState& state, std::string_view workflow,
                                                      json body) {
    // Passed without a move, since the retry below sends the same body again.
    auto reply = auth::call_authed_reply(state, workflow, body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The server no longer lets us into the remembered space (removed from
    // the team, team archived elsewhere): the shell rebuild lets the server
    // pick a space and fixes the space file, then the operation runs there.
    // Once only: a second refusal is an answer, not a loop.
    if (code_is(*reply, "SPACE_FORBIDDEN") && shell::active_space_id(state.db)) {
        if (auto rebuilt = shell::shell(state); !rebuilt) return std::unexpected(std::move(rebuilt.error()));
        reply = auth::call_authed_reply(state, workflow, std::move(body));
        if (!reply) return std::unexpected(std::move(reply.error()));
    }
    // Both codes become a 403 whatever status the reply had, with the server's own text when it
    // has one. SPACE_FORBIDDEN gets here from the second try, or from the first when no space was
    // remembered.
    if (code_is(*reply, "NO_WORKSPACE") || code_is(*reply, "SPACE_FORBIDDEN")) {
        const auto* e = http::text_member(reply->body, "error");
        return std::unexpected(http::ApiError(403, e ? *e : std::string("你不能进入这个空间")));
    }
    // Statuses 200 to 499 count as answers: a 409 with a JSON object reaches the page with its own
    // status and body. The two session and auth codes are errors at any status.
    if (reply->status < 200 || reply->status >= 500 || !reply->body.is_object() || code_is(*reply, "SESSION_INVALID") ||
        code_is(*reply, "AUTH_UNAVAILABLE"))
        return std::unexpected(auth::business_error(workflow, *reply));
    return std::move(*reply);
}

http::Result teams(const state::AppState& state, const http::Req& req) {
    json body;
    // DELETE takes its ids from the query string, a missing one sent as empty text; methods other
    // than GET pass on the request body.
    if (req.method == "DELETE") {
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
        // The flag in the body decides, because forward lets 4xx replies through as well. A
        // missing flag reads as null and changes nothing here.
        if (http::member_or_null(reply->body, "archivedCurrentTeam") == true) {
            // The active team is gone: forget it and everything cached for
            // it; the page's next shell fetch lets the server pick a space.
            shell::save_active_space_id(state.db, std::nullopt);
            shell::clear_cache(state);
            shell::space_reset(state);
        }
    }
    return answer(std::move(*reply));
}

http::Result invite(const state::AppState& state, const http::Req& req) {
    auto reply = forward(state, "desktop-team-invite", {{"body", object_body(req)}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return answer(std::move(*reply));
}

http::Result invitations(const state::AppState& state, const http::Req& req) {
    auto reply = forward(state, "desktop-invitations", {{"method", "GET"}, {"lang", req.lang}});
    if (!reply) {
        // A failure of 500 or above is logged and shown as an empty list; a lower one, such as the
        // 403 from forward, goes back to the caller.
        if (reply.error().status >= 500) {
            logging::write("[INVITATIONS] 查询待接受的邀请失败：{}", reply.error().message);
            return http::Resp::json({{"invitations", json::array()}});
        }
        return std::unexpected(std::move(reply.error()));
    }
    return answer(std::move(*reply));
}

http::Result accept_invitation(const state::AppState& state, const http::Req& req) {
    auto reply = forward(state, "desktop-invitations", {{"method", "POST"}, {"body", object_body(req)}, {"lang", req.lang}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    // forward may return a 4xx reply, so both the 200 and the success flag are needed before the
    // active space changes.
    if (reply->status == 200 && http::member_or_null(reply->body, "success") == true) {
        // The id is copied out first, since the erase destroys it; the page gets the reply without
        // "teamId".
        std::string team = http::text_or_empty(reply->body, "teamId");
        reply->body.erase("teamId");
        shell::enter_joined_space(state, team);
        auth::ensure_own_workspace_later(state);
    }
    return answer(std::move(*reply));
}

void install() {
    set_handler("teams::teams", [](Call& c) { return teams(c.state, c.req); });
    set_handler("teams::invite", [](Call& c) { return invite(c.state, c.req); });
    set_handler("teams::invitations", [](Call& c) { return invitations(c.state, c.req); });
    set_handler("teams::accept_invitation", [](Call& c) { return accept_invitation(c.state, c.req); });
}

}  // namespace tidepost::api::teams

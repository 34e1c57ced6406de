/*
 * Checks the scope, connects, runs the single-e-mail path of the state machine and adds the
 * success flag to its answer.
 */
#include "labels/handling/state_route.hpp"

#include "account/remote.hpp"
#include "labels/handling/body.hpp"
#include "labels/handling/machine.hpp"

namespace tidepost::labels::handling {

api::http::Result change_state(const core::state::AppState& state, std::string_view id, const api::http::Req& req) {
    const auto body = lenient_body(req, {{"action", Kind::Text}, {"reason", Kind::Text}, {"scope", Kind::Text}});
    std::optional<Scope> scope;
    // An empty scope counts as none, which differs from "email": the conversation is still looked
    // up, though only this e-mail is written.
    if (auto s = text_of(body, "scope"); s && !s->empty()) {
        if (*s == "email") scope = Scope::Email;
        else if (*s == "matter") scope = Scope::Matter;
        else return std::unexpected(api::http::ApiError(400, "处理范围只能是整件事或只这一封"));
    }
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    // A missing action becomes an empty text, which the machine refuses as unsupported, but only
    // after the e-mail was found.
    auto result = act(state, *remote, id, text_of(body, "action").value_or(""), prepared_reason(text_of(body, "reason")),
                      scope, false);
    if (!result) return std::unexpected(result.error());
    auto out = result->to_json();
    out["success"] = true;
    return api::http::Resp::json(std::move(out));
}

}  // namespace tidepost::labels::handling

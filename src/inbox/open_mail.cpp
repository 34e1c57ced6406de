/*
 * Looks the id up among workflow runs first and among undeleted e-mails second, then lets one
 * shared ending decide whether the account has to change space. An id that leads nowhere is
 * answered with a null e-mail id, while failed reads are passed on as errors.
 */
#include "inbox/open_mail.hpp"

#include "account/remote.hpp"
#include "account/shell.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::inbox::open_mail {

namespace {

using nlohmann::json;

api::http::Resp answer(json email_id, bool switched) {
    return api::http::Resp::json({{"emailId", std::move(email_id)}, {"switched", switched}});
}

}  // namespace

api::http::Result get(const core::state::AppState& state, std::string_view id) {
    if (!account::shell::is_uuid(id)) return answer(nullptr, false);
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());

    server::serverdb::Query runs;
    runs.param("select", "email_id,organization_id,team_id").filter("id", "eq", id);
    auto found = remote->row("mail_workflow_runs", runs);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
        server::serverdb::Query emails;
        emails.param("select", "id,organization_id,team_id").filter("id", "eq", id).filter("deleted_at", "is", "null");
        found = remote->row("email_messages", emails);
        if (!found) return std::unexpected(found.error());
        // A run row names its e-mail in email_id; an e-mail row gets its own id copied there, so
        // the checks below serve both.
        if (*found) (**found)["email_id"] = api::http::member_or_null(**found, "id");
    }
    if (!*found) return answer(nullptr, false);
    const auto* email_id = api::http::text_member(**found, "email_id");
    const auto* team_id = api::http::text_member(**found, "team_id");
    if (!email_id || !team_id) return answer(nullptr, false);
    // Compared without regard to case, so a different spelling of the current team's id does not
    // enter the space again.
    if (core::util::ascii_iequal(*team_id, remote->scope.team_id)) return answer(*email_id, false);
    auto entered = account::shell::enter_space(state, *team_id);
    if (!entered) {
        // A refused entry looks the same to the caller as an unknown id.
        if (entered.error().status == 403) return answer(nullptr, false);
        return std::unexpected(entered.error());
    }
    return answer(*email_id, true);
}

}  // namespace tidepost::inbox::open_mail

/*
 * Reads an optional mailbox from the body, has the server mark the mail read within the caller's
 * organisation, team and profile, and reports the count. The marking itself is left to one remote
 * call.
 */
#include "inbox/read_all.hpp"

#include "account/remote.hpp"
#include "core/util.hpp"
#include "server/serverdb.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::inbox::read_all {

using nlohmann::json;

std::optional<std::string> mailbox_of(std::string_view body) {
    auto parsed = core::util::parse_json_strict(body);
    if (!parsed) return std::nullopt;
    const json* object = &*parsed;
    // An array of exactly one element is unwrapped; an empty or longer one fails the object test
    // below.
    if (object->is_array() && object->size() == 1) object = &(*object)[0];
    if (!object->is_object()) return std::nullopt;
    const auto* id = api::http::text_member(*object, "mailboxId");
    if (!id || id->empty()) return std::nullopt;
    return *id;
}

api::http::Result post(const core::state::AppState& state, const api::http::Req& req) {
    const auto mailbox = mailbox_of(req.body);
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    const auto& scope = remote->scope;
    const json args = {{"p_organization_id", scope.organization_id},
                       {"p_team_id", scope.team_id},
                       {"p_profile_id", scope.profile_id},
                       {"p_mailbox_id", mailbox ? json(*mailbox) : json(nullptr)}};
    auto reply = remote->rpc("mark_inbox_read", args);
    if (!reply) return std::unexpected(reply.error());
    const json value = server::serverdb::rpc_result(*reply, "mark_inbox_read");
    // Stays 0 when the reply is not a whole number or is negative: 7 gives 7, while -1 or null
    // gives 0.
    std::uint64_t marked = 0;
    if (value.is_number_unsigned()) marked = value.get<std::uint64_t>();
    else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) marked = value.get<std::int64_t>();
    return api::http::Resp::json({{"success", true}, {"marked", marked}});
}

}  // namespace tidepost::inbox::read_all

#include "works/open.hpp"

#include "account/remote.hpp"
#include "account/shell.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::works {

using nlohmann::json;

api::http::Result open_work(const core::state::AppState& state, std::string_view id) {
    const auto closed = [] { return api::http::Resp::json(json{{"workId", nullptr}, {"switched", false}}); };
    if (id.size() != 36 || !core::util::is_uuid(id)) return closed();
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    server::serverdb::Query q;
    q.param("select", "id,team_id").filter("id", "eq", id).param("limit", std::uint64_t{1});
    auto row = remote->row("works", q);
    if (!row) return std::unexpected(row.error());
    if (!*row) return closed();
    const auto* team = api::http::text_member(**row, "team_id");
    if (!team) return closed();
    if (core::util::ascii_iequal(*team, remote->scope.team_id))
        return api::http::Resp::json(json{{"workId", id}, {"switched", false}});
    auto entered = account::shell::enter_space(state, *team);
    if (entered) return api::http::Resp::json(json{{"workId", id}, {"switched", true}});
    if (entered.error().status == 403) return closed();
    return std::unexpected(entered.error());
}

}  // namespace tidepost::works

#include "support/gateway_notifications.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::testsupport {

using nlohmann::json;

void serve_notifications(Gateway& gw, const Accounts& accounts) {
    gw.declare("notifications",
               "id uuid, profile_id text, organization_id text, team_id uuid, kind text, title text, body text, "
               "link text, read_at timestamptz, created_at timestamptz");
    gw.row_rule("notifications", [&accounts](const Logged& request) -> Gateway::RowTest {
        Call caller;
        if (auto auth = request.header("Authorization"); auth && auth->starts_with("Bearer "))
            caller.token = auth->substr(7);
        auto member = accounts.member_of(caller);
        if (!member) return [](const json&) { return false; };
        return [profile = member->profile_id](const json& row) {
            auto p = row.find("profile_id");
            return p != row.end() && p->is_string() && p->get_ref<const std::string&>() == profile;
        };
    });
}

std::string add_notification(Gateway& gw, json row) {
    if (!row.contains("id")) row["id"] = core::util::new_id();
    if (!row.contains("created_at")) row["created_at"] = core::util::now_iso();
    if (!row.contains("read_at")) row["read_at"] = nullptr;
    auto id = row["id"].get<std::string>();
    gw.seed("notifications", {std::move(row)});
    return id;
}

}  // namespace tidepost::testsupport

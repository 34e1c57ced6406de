#include "works/people.hpp"

#include "account/remote.hpp"
#include "core/util.hpp"
#include "works/record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::works {

using nlohmann::json;
using server::serverdb::Query;

std::vector<std::string> summary_ids(std::string_view param) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= param.size() && out.size() < 200) {
        auto comma = param.find(',', start);
        auto item = core::util::trim(param.substr(start, comma == std::string_view::npos ? param.npos : comma - start));
        if (item.size() == 36 && core::util::is_uuid(item)) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

api::http::Result summaries(const core::state::AppState& state, const api::http::Req& req) {
    auto ids = summary_ids(req.query("ids").value_or(""));
    if (ids.empty()) return api::http::Resp::json(json{{"summaries", json::object()}});
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    auto found = summaries_of(*remote, ids);
    if (!found) return std::unexpected(found.error());
    return api::http::Resp::json(json{{"summaries", *found}});
}

api::http::Result assignees(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    if (remote->scope.personal) return api::http::Resp::json(json{{"members", json::array()}});
    Query q;
    q.param("select", "profile_id,role").filter("team_id", "eq", remote->scope.team_id).filter("status", "eq", "active");
    q.param("limit", std::uint64_t{1000});
    auto members = remote->rows("team_members", q);
    if (!members) return std::unexpected(members.error());
    std::vector<std::string> ids;
    for (const auto& m : *members)
        if (const auto* id = api::http::text_member(m, "profile_id")) ids.push_back(*id);
    std::map<std::string, json> profiles;
    if (!ids.empty()) {
        Query p;
        p.param("select", "id,display_name,email").param("limit", std::uint64_t{1000});
        auto rows = remote->rows_in("profiles", "id", ids, p);
        if (!rows) return std::unexpected(rows.error());
        for (auto& r : *rows)
            if (const auto* id = api::http::text_member(r, "id")) profiles[*id] = std::move(r);
    }
    std::vector<json> items;
    for (const auto& m : *members) {
        const auto* id = api::http::text_member(m, "profile_id");
        if (!id) continue;
        auto profile = profiles.find(*id);
        items.push_back(json{{"id", *id},
                             {"name", profile == profiles.end() ? std::string() : profile_label(profile->second)},
                             {"role", api::http::member_or_null(m, "role")},
                             {"me", *id == remote->scope.profile_id}});
    }
    std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
        return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
    });
    return api::http::Resp::json(json{{"members", std::move(items)}});
}

}  // namespace tidepost::works

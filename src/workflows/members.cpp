/*
 * Builds the member list in two rounds of parallel reads and joins the answers in memory by
 * profile id. The first round takes active memberships from the team and from the organisation and
 * merges them into one id list and one role per id. The second round asks for profiles, mail
 * accounts and bindings of those ids. Records are made from the profile rows, so a membership
 * without a profile row yields no record. The single-profile check is a query of its own and
 * shares nothing with the list.
 */
#include "workflows/members.hpp"

#include "integrations/readers/readers.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

namespace tidepost::workflows {

using nlohmann::json;
using api::http::member_or_null;
using account::remote::Rows;
using account::remote::Task;
using server::serverdb::Query;

namespace {

// A non-empty text, or nothing.
const std::string* non_empty(const json& row, const char* name) {
    const auto* s = api::http::text_member(row, name);
    return s && !s->empty() ? s : nullptr;
}

}  // namespace

std::expected<std::vector<json>, api::http::ApiError> load_members(const account::remote::Remote& remote,
                                                                 const std::vector<json>& im_apps) {
    const auto& scope = remote.scope;
    std::vector<Task<Rows>> first;
    // The team read goes first and the organisation read second; the merge below walks the answers
    // in that order, which decides whose role wins.
    first.push_back([&]() {
        Query q;
        q.param("select", "profile_id,role")
            .filter("team_id", "eq", scope.team_id)
            .filter("status", "eq", "active")
            .param("limit", std::uint64_t{1000});
        return remote.rows("team_members", q);
    });
    // The role filter keeps ordinary organisation members out; they get in only through a team
    // row.
    first.push_back([&]() {
        Query q;
        q.param("select", "profile_id,role")
            .filter("organization_id", "eq", scope.organization_id)
            .filter("status", "eq", "active")
            .is_in("role", {"owner", "admin"})
            .param("limit", std::uint64_t{1000});
        return remote.rows("organization_members", q);
    });
    auto memberships = account::remote::parallel(std::move(first));
    if (!memberships) return std::unexpected(std::move(memberships.error()));
    if (memberships->size() != 2) return std::unexpected(api::http::ApiError(500, "读取成员出错"));

    // `ids` holds each profile once in the order first met, while `roles` keeps the role met last.
    // Someone who is "member" in the team and "admin" in the organisation gives one id and the
    // role "admin".
    std::vector<std::string> ids;
    std::map<std::string, json> roles;
    for (const auto& rows : *memberships)
        for (const auto& row : rows) {
            const auto* id = api::http::text_member(row, "profile_id");
            if (!id) continue;
            // Must come before the assignment below, which creates the map entry and would make
            // every id look already listed.
            if (!roles.contains(*id)) ids.push_back(*id);
            roles[*id] = member_or_null(row, "role");
        }
    // With nobody to look up, the second round is skipped and the answer is an empty list, not an
    // error.
    if (ids.empty()) return std::vector<json>{};

    // the people's rows, asked for by their ids in chunks of 100
    auto by_ids = [&](const char* table, const char* column, const char* select, std::uint64_t limit, bool in_organisation) {
        // The helper's own parameters are copied because the task runs after the helper has
        // returned. `ids`, `scope` and `remote` are held by reference and have to stay alive and
        // unchanged until `parallel` is done.
        return Task<Rows>([&, table, column, select, limit, in_organisation]() {
            Query q;
            q.param("select", select);
            if (in_organisation) q.filter("organization_id", "eq", scope.organization_id);
            q.param("limit", limit);
            return remote.rows_in(table, column, ids, q);
        });
    };
    // The order of these pushes fixes the meaning of indexes 0, 1 and 2 further down; the size
    // check guards that indexing.
    std::vector<Task<Rows>> second;
    second.push_back(by_ids("profiles", "id", "id,display_name,email,identity_subject", 1000, false));
    second.push_back(by_ids("mail_alert_member_accounts", "profile_id",
                            "profile_id,provider,app_key,matched_by,matched_value,source", 5000, true));
    second.push_back(by_ids("mail_alert_member_bindings", "profile_id", "profile_id,cairn_user_id", 1000, true));
    auto people = account::remote::parallel(std::move(second));
    if (!people) return std::unexpected(std::move(people.error()));
    if (people->size() != 3) return std::unexpected(api::http::ApiError(500, "读取成员出错"));
    const auto& profiles = (*people)[0];

    auto accounts = integrations::readers::public_accounts((*people)[1], im_apps);
    // Either of two signs marks a profile as bound: a binding row with a non-empty
    // `cairn_user_id`, or an identity subject that starts with "cairn:".
    std::set<std::string> cairn;
    for (const auto& row : (*people)[2]) {
        const auto* id = api::http::text_member(row, "profile_id");
        if (id && non_empty(row, "cairn_user_id")) cairn.insert(*id);
    }
    for (const auto& row : profiles) {
        const auto* id = api::http::text_member(row, "id");
        const auto* subject = api::http::text_member(row, "identity_subject");
        if (id && subject && subject->starts_with("cairn:")) cairn.insert(*id);
    }

    std::vector<json> out;
    for (const auto& row : profiles) {
        const auto* id = api::http::text_member(row, "id");
        if (!id) continue;
        // The display name is preferred, then the e-mail, then this general word, so the name is
        // never empty.
        std::string name = "成员";
        if (const auto* n = non_empty(row, "display_name")) name = *n;
        else if (const auto* e = non_empty(row, "email")) name = *e;
        auto role = roles.find(*id);
        json account = json::object();
        // A profile without an entry keeps the empty object, so "accounts" is present in each
        // record. The entry is moved out and then erased, so it is used once.
        if (auto it = accounts.find(*id); it != accounts.end()) {
            account = std::move(it->second);
            accounts.erase(it);
        }
        out.push_back({{"id", *id},
                       {"name", name},
                       {"email", member_or_null(row, "email")},
                       {"role", role == roles.end() || role->second.is_null() ? json("member") : role->second},
                       {"cairnBound", cairn.contains(*id)},
                       {"accounts", std::move(account)}});
    }
    return out;
}

// A failed read comes back as an error and not as false, so the caller can tell "not a member"
// from "could not be checked".
std::expected<bool, api::http::ApiError> is_active_member(const account::remote::Remote& remote,
                                                          std::string_view profile_id) {
    Query q;
    q.param("select", "profile_id")
        .filter("team_id", "eq", remote.scope.team_id)
        .filter("profile_id", "eq", profile_id)
        .filter("status", "eq", "active");
    auto row = remote.row("team_members", q);
    if (!row) return std::unexpected(std::move(row.error()));
    return row->has_value();
}

}  // namespace tidepost::workflows

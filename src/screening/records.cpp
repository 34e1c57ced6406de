/*
 * Reads from the server what a screening round works with. Round::load gathers the team's kind,
 * label catalogue, no-action rules and archive switch into one value, so later decisions use the
 * same snapshot. A failed team, catalogue or rules request fails the load, while the sender
 * address and the archive switch fall back to the policy's defaults. find_email and app_enabled
 * are separate lookups that need no loaded Round, and Proposals keeps its one piece of state
 * behind a mutex.
 */
#include "screening/records.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::screening::records {

namespace {

using nlohmann::json;
using server::serverdb::Query;

constexpr std::uint64_t kMaxRules = 200;

}  // namespace

// The first name offered takes the only place; after that just the same name passes, whatever its
// case. After "Travel", "travel" is admitted and "Invoices" is not. The lock keeps two threads
// from both finding the place free.
bool Proposals::admit(std::string_view name) {
    std::lock_guard lock(mu_);
    if (!taken_) {
        taken_ = core::util::to_lower(name);
        return true;
    }
    return *taken_ == core::util::to_lower(name);
}

std::expected<Round, api::http::ApiError> Round::load(std::shared_ptr<server::zentrel::Zentrel> gateway,
                                                      const account::remote::Remote& remote) {
    Round round;
    round.gateway = std::move(gateway);
    round.remote = remote;

    Query team;
    team.param("select", "space_kind").filter("id", "eq", remote.scope.team_id);
    auto team_row = remote.row("teams", team);
    if (!team_row) return std::unexpected(std::move(team_row.error()));
    // A team row that is not found counts as not personal; only a failed request ends the load.
    round.personal = *team_row && api::http::member_or_null(**team_row, "space_kind") == "personal";

    auto catalog = labels::catalog::load_catalog(remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    round.catalog = std::move(*catalog);

    Query sender;
    sender.param("select", "from_email").filter("singleton_key", "eq", "default");
    // A failure here is only logged, and a missing or blank address leaves platform_sender as it
    // was.
    if (auto row = remote.row("platform_smtp_configurations", sender); !row) {
        core::logging::write("[AI] 读取平台发信地址失败：{}", row.error().message);
    } else if (*row) {
        if (const auto* from = api::http::text_member(**row, "from_email")) {
            auto address = core::util::to_lower(core::util::trim(*from));
            if (!address.empty()) round.policy.platform_sender = std::move(address);
        }
    }

    Query rules;
    rules.param("select", "id,name,conditions,priority,created_at")
        .filter("team_id", "eq", remote.scope.team_id)
        .filter("enabled", "eq", true)
        .order("priority.asc,created_at.asc")
        .param("limit", kMaxRules);
    auto rule_rows = remote.rows("mail_auto_no_action_rules", rules);
    if (!rule_rows) return std::unexpected(std::move(rule_rows.error()));
    // The rules keep the order of the query, lowest priority number first and the older one first
    // among equals. A rule without a name is kept under an empty one.
    for (const auto& r : *rule_rows) {
        const auto* name = api::http::text_member(r, "name");
        round.policy.rules.push_back(
            {name ? *name : std::string(), labels::rules::Conditions::from_value(api::http::member_or_null(r, "conditions"))});
    }

    Query archive;
    archive.param("select", "ai_auto_archive").filter("team_id", "eq", remote.scope.team_id);
    if (auto row = remote.row("mail_alert_configurations", archive); row && *row) {
        const auto& v = api::http::member_or_null(**row, "ai_auto_archive");
        // A row whose value is not a boolean, such as null, switches archiving on. Without a row,
        // or when the read fails, the policy's default stays.
        round.policy.auto_archive = v.is_boolean() ? v.get<bool>() : true;
    }
    return round;
}

std::expected<json, api::http::ApiError> find_email(const account::remote::Remote& remote, std::string_view email_id) {
    auto q = remote.in_team();
    q.param("select", "id,processing_status,handling_state,action_type,ai_error,ai_labels")
        .filter("id", "eq", email_id)
        .filter("deleted_at", "is", "null");
    auto row = remote.row("email_messages", q);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(api::http::ApiError(404, "未找到该邮件"));
    auto catalog = labels::catalog::load_catalog(remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    // An e-mail this member may not see gets the same 404 and text as one that does not exist, so
    // the caller cannot tell the two apart.
    if (!labels::catalog::email_visible_to(*catalog, api::http::member_or_null(**row, "ai_labels"), remote.scope.profile_id))
        return std::unexpected(api::http::ApiError(404, "未找到该邮件"));
    return std::move(**row);
}

std::expected<bool, api::http::ApiError> app_enabled(const account::remote::Remote& remote) {
    static constexpr std::string_view kFunction = "organization_app_enabled";
    // The key names both organisation and app, so the cached answer for one organisation is not
    // used for another.
    const auto key = fmt::format("organization_app_purchases|{}|{}", remote.scope.organization_id, kAppId);
    auto value = account::remote::cached(remote, key, kAppMemo, [&]() -> std::expected<json, api::http::ApiError> {
        auto reply = remote.rpc(kFunction, json{{"p_organization_id", remote.scope.organization_id}, {"p_app_id", kAppId}});
        if (!reply) return std::unexpected(std::move(reply.error()));
        // Only a literal true counts as enabled; null or another kind of value is stored as false,
        // while a failed call is returned as an error.
        return json(server::serverdb::rpc_result(*reply, kFunction) == true);
    });
    if (!value) return std::unexpected(std::move(value.error()));
    return *value == true;
}

}  // namespace tidepost::screening::records

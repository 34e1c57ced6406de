/*
 * Validates what a write of an assignment rule brings and reads the lists it is checked against.
 * `parse` judges the body alone, without a remote read, and yields `Fields` in which an empty
 * optional means the member was not sent; `check_conditions`, `check_webhooks` and `name_taken`
 * then compare those values with the team's stored data. Failures travel as `ApiError`, so a
 * remote error and a refusal reach the caller the same way. `app_options` serves both the editor's
 * list and the plug-in check, which keeps the two in agreement.
 */
#include "integrations/assign_checks.hpp"

#include "core/page_text.hpp"
#include "core/util.hpp"
#include "labels/catalog/catalog.hpp"
#include "scenes/catalog/catalog.hpp"
#include "workflows/fields.hpp"
#include "workflows/webhooks.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::integrations::team_assign {

using nlohmann::json;
using api::http::member_or_null;
using server::serverdb::Query;

namespace {

api::http::ApiError bad(std::string_view text) { return api::http::ApiError(400, std::string(text)); }

bool holds(const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// Both sides of a name comparison must go through this key, so that " Sales " and "sales" count as
// the same name.
std::string name_key(std::string_view name) { return core::util::lower_full(core::util::trim(name)); }

}  // namespace

std::expected<account::remote::Remote, api::http::ApiError> manage(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // The personal space is tested first, so its caller gets the 400 whatever `team_role` holds.
    if (remote->scope.personal) return std::unexpected(bad("个人空间没有自动指派规则"));
    if (remote->scope.team_role != "team_admin")
        return std::unexpected(api::http::ApiError(403, "只有团队管理者可以执行这个操作"));
    return remote;
}

std::expected<std::optional<std::vector<std::string>>, api::http::ApiError> parse_list(const json& body, const char* key) {
    // Absent gives an empty optional, while a sent [] gives an empty list: a change leaves the
    // column alone for the first and clears it for the second.
    if (!body.is_object() || !body.contains(key)) return std::optional<std::vector<std::string>>{};
    const json& value = body.at(key);
    // The limit counts entries as sent, before duplicates are dropped, so 51 copies of one key are
    // refused; so is null, not being an array.
    if (!value.is_array() || value.size() > 50) return std::unexpected(bad(kNoConditions));
    std::vector<std::string> out;
    for (const auto& e : value) {
        if (!e.is_string()) return std::unexpected(bad(kNoConditions));
        std::string text(core::page_text::js_trim(e.get<std::string>()));
        if (text.empty()) return std::unexpected(bad(kNoConditions));
        // Duplicates are found after trimming, so ["a", " a "] gives one entry, at its first
        // position.
        if (!holds(out, text)) out.push_back(std::move(text));
    }
    return std::optional<std::vector<std::string>>(std::move(out));
}

// With `partial` a missing name or assignee is simply left out of the result; without it both are
// refused, so a caller of the full form may dereference them unchecked. The members are tested in
// a fixed order and the first failure ends the parse.
std::expected<Fields, api::http::ApiError> parse(const json& body, bool partial) {
    Fields f;
    auto has = [&](const char* key) { return body.is_object() && body.contains(key); };

    if (has("name")) {
        const json& v = body.at("name");
        // A value that is not a string becomes empty text and falls into the same refusal. The
        // length is taken after trimming, in UTF-16 units, so a character outside the basic plane
        // counts as two.
        std::string name = v.is_string() ? std::string(core::page_text::js_trim(v.get<std::string>())) : std::string();
        if (name.empty() || core::util::utf16_length(name) > 80) return std::unexpected(bad("名称须为 1～80 个字"));
        f.name = std::move(name);
    } else if (!partial) {
        return std::unexpected(bad("名称须为 1～80 个字"));
    }

    if (has("enabled")) {
        if (!body.at("enabled").is_boolean()) return std::unexpected(bad("enabled 须为布尔值"));
        f.enabled = body.at("enabled").get<bool>();
    }

    auto apps = parse_list(body, "appIds");
    if (!apps) return std::unexpected(std::move(apps.error()));
    f.app_ids = std::move(*apps);
    auto labels = parse_list(body, "labelKeys");
    if (!labels) return std::unexpected(std::move(labels.error()));
    f.label_keys = std::move(*labels);
    // Only a create can be judged here; for a change the sum depends on the stored lists too, so
    // `update` does it.
    if (!partial && (f.app_ids ? f.app_ids->size() : 0) + (f.label_keys ? f.label_keys->size() : 0) == 0)
        return std::unexpected(bad(kNoConditions));

    if (has("priority")) {
        const json& v = body.at("priority");
        std::optional<std::int64_t> p;
        // The unsigned case comes first and is compared before conversion, because 2^63 would turn
        // negative as a signed value. A number such as 5.0 is a float to the parser, matches
        // neither branch and is refused.
        if (v.is_number_unsigned()) {
            if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxPriority)) p = v.get<std::int64_t>();
        } else if (v.is_number_integer()) {
            p = v.get<std::int64_t>();
        }
        if (!p || *p < 0 || *p > kMaxPriority) return std::unexpected(bad("priority 无效"));
        f.priority = *p;
    }

    if (has("assigneeProfileId")) {
        const json& v = body.at("assigneeProfileId");
        if (!v.is_string() || !core::util::is_uuid(v.get<std::string>())) return std::unexpected(bad("负责人无效"));
        f.assignee_profile_id = core::util::ascii_lower(v.get<std::string>());
    } else if (!partial) {
        return std::unexpected(bad("负责人无效"));
    }

    if (has("webhookChannelIds")) {
        const json& v = body.at("webhookChannelIds");
        if (!v.is_array() || v.size() > 10) return std::unexpected(bad(kBadWebhooks));
        std::vector<std::string> ids;
        for (const auto& e : v) {
            if (!e.is_string() || !core::util::is_uuid(e.get<std::string>())) return std::unexpected(bad(kBadWebhooks));
            if (!holds(ids, e.get<std::string>())) ids.push_back(e.get<std::string>());
        }
        f.webhook_channel_ids = std::move(ids);
    }
    return f;
}

std::expected<void, api::http::ApiError> check_conditions(const account::remote::Remote& remote, const Fields& fields,
                                                          const std::vector<std::string>& kept_apps) {
    if (fields.app_ids) {
        auto options = app_options(remote);
        if (!options) return std::unexpected(std::move(options.error()));
        for (const auto& id : *fields.app_ids) {
            // An app already on the rule passes even when it is no longer offered, so an old rule
            // can still be saved; labels have no such exception.
            if (holds(kept_apps, id)) continue;
            const bool offered = std::any_of(options->begin(), options->end(),
                                             [&](const json& o) { return o.value("appId", json()) == json(id); });
            if (!offered) return std::unexpected(bad("插件只能选团队自建、启用着的"));
        }
    }
    if (fields.label_keys && !fields.label_keys->empty()) {
        auto owned = workflows::owns_labels(remote, *fields.label_keys);
        if (!owned) return std::unexpected(std::move(owned.error()));
        if (!*owned) return std::unexpected(bad("分类只能选本团队的"));
    }
    return {};
}

std::expected<void, api::http::ApiError> check_webhooks(const account::remote::Remote& remote,
                                                        const std::vector<std::string>& requested,
                                                        const std::vector<std::string>& kept) {
    auto channels = workflows::generic_channels(remote);
    if (!channels) return std::unexpected(std::move(channels.error()));
    for (const auto& id : requested)
        if (!workflows::usable_channel(*channels, id, kept)) return std::unexpected(bad(kBadWebhooks));
    return {};
}

std::expected<bool, api::http::ApiError> name_taken(const account::remote::Remote& remote, std::string_view name,
                                                    const std::optional<std::string>& except_id) {
    Query q;
    q.param("select", "id,name").filter("team_id", "eq", remote.scope.team_id).param("limit", std::uint64_t{200});
    auto rows = remote.rows("team_work_assign_rules", q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Compared here and not in the query, because the stored names are not in key form.
    const auto wanted = name_key(name);
    for (const auto& r : *rows) {
        // Leaves out the rule being changed, which would otherwise clash with its own name.
        if (except_id && member_or_null(r, "id") == json(*except_id)) continue;
        if (const auto* n = api::http::text_member(r, "name"); n && name_key(*n) == wanted) return true;
    }
    return false;
}

std::expected<Selections, api::http::ApiError> rule_selections(const account::remote::Remote& remote) {
    Query q;
    q.param("select", "rule_id,channel_id")
        .filter("team_id", "eq", remote.scope.team_id)
        .order("created_at.asc")
        .param("limit", std::uint64_t{1000});
    auto rows = remote.rows("team_work_rule_webhook_targets", q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    Selections out;
    for (const auto& r : *rows) {
        const auto* rule = api::http::text_member(r, "rule_id");
        const auto* channel = api::http::text_member(r, "channel_id");
        // The rows come oldest first, so appending keeps that order within each rule. A rule
        // without targets gets no entry, and readers must handle the missing key.
        if (rule && channel) out[*rule].push_back(*channel);
    }
    return out;
}

std::expected<json, api::http::ApiError> app_options(const account::remote::Remote& remote) {
    auto enabled = scenes::catalog::enabled(remote);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    json out = json::array();
    for (const auto& [id, name] : *enabled) out.push_back({{"appId", id}, {"appName", name}});
    return out;
}

std::expected<json, api::http::ApiError> label_options(const account::remote::Remote& remote) {
    auto catalog = labels::catalog::load_catalog(remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    json out = json::array();
    for (const auto& l : *catalog) {
        // Only the label's own flag is tested, so a `parentKey` may name a label that is not in
        // the list.
        if (!l.enabled) continue;
        out.push_back({{"key", l.key}, {"name", l.name}, {"color", l.color},
                       {"parentKey", l.parent_key ? json(*l.parent_key) : json()}});
    }
    return out;
}

}  // namespace tidepost::integrations::team_assign

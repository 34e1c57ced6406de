/*
 * Builds a team's alert workflow settings for the page from stored rows and defaults, and accepts
 * only member bindings as a change. manager_config gathers the rows in two parallel rounds, the
 * second needing the member ids of the first, and public_configuration fills what is absent or
 * malformed. A save compares the page's settings with a newly built view, sends the bindings to a
 * workflow and builds the view again for its answer. Nothing is cached between requests. The alert
 * rules and the Cairn directory have their own handlers, behind the same manager check.
 */
#include "integrations/config.hpp"

#include "core/util.hpp"
#include "integrations/calls.hpp"
#include "integrations/readers/readers.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <map>
#include <string>

namespace tidepost::integrations {

using nlohmann::json;
using api::http::member_or_null;
using server::serverdb::Query;

namespace {

// These are the columns public_configuration reads. One dropped from this list would read as null
// there and quietly show its default instead of the stored value.
constexpr const char* kConfigColumns =
    "enabled,effective_from,min_importance,sla_hours,merge_across_mailboxes,default_owner_profile_id,nudge_start_minute,"
    "nudge_end_minute,im_enabled,im_sender_name,feishu_dm_enabled,dingtalk_dm_enabled,wecom_dm_enabled,"
    "email_fallback_enabled,task_enabled,task_goal_link_id,task_goal_name,task_creator_name,update_window_days,"
    "notify_owner_on_update,dm_min_level,lead_overdue_notify,ai_auto_archive,recommended_dismissed_at";
constexpr const char* kRuleColumns =
    "id,name,description,enabled,priority,conditions,assignee_profile_id,assign_mode,template_key,sla_hours,task_mode,"
    "task_goal_link_id,task_goal_name,group_channel_ids,notify_on_update,stages,force_workflow,created_at";
// The same columns without assign_mode. A column added to one list should be added to the other
// too, unless older servers lack it, or the two reads return rules of different shape.
constexpr const char* kRuleColumnsFallback =
    "id,name,description,enabled,priority,conditions,assignee_profile_id,template_key,sla_hours,task_mode,"
    "task_goal_link_id,task_goal_name,group_channel_ids,notify_on_update,stages,force_workflow,created_at";

// The settings a save may repeat but not change, in the order compared.
constexpr const char* kSettings[] = {
    "enabled",          "minImportance",        "dmMinLevel",      "leadOverdueNotify",     "aiAutoArchive",
    "slaHours",         "mergeAcrossMailboxes", "updateWindowDays", "notifyOwnerOnUpdate",  "defaultOwnerProfileId",
    "nudgeStartMinute", "nudgeEndMinute",       "imEnabled",       "imSenderName",          "feishuDmEnabled",
    "dingtalkDmEnabled", "wecomDmEnabled",      "emailFallbackEnabled", "taskEnabled",      "taskGoalLinkId",
    "taskCreatorName"};

// The text names both cases because a setting edited on the page and one changed by somebody else
// since the page loaded look the same to the comparison in config_save.
constexpr std::string_view kWebOnly =
    "桌面版这里只能绑定 Cairn 花名，工作流设置请到网页版修改；如果别人刚改过设置，请刷新后再试";

// A null `row` stands for a team without a saved configuration, and its columns read as null, so
// the callers' defaults apply. The static null gives that case something lasting to refer to.
const json& column(const json* row, const char* name) {
    static const json null_value;
    return row ? member_or_null(*row, name) : null_value;
}

json text_or(const json* row, const char* name, std::string_view fallback) {
    const auto& v = column(row, name);
    return v.is_string() ? v : json(std::string(fallback));
}

// Only a real boolean counts. Null, 1 or "true" gives the fallback, so a default of true holds
// until false is stored.
bool flag_or(const json* row, const char* name, bool fallback) {
    const auto& v = column(row, name);
    return v.is_boolean() ? v.get<bool>() : fallback;
}

// A number written as an integer that fits 64 bits signed.
std::optional<std::int64_t> integer(const json& v) {
    // is_number_integer also holds for unsigned values, so these are handled first:
    // 9223372036854775808 gives nothing instead of turning negative. A number written as 5.0 is a
    // float and gives nothing either.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// Hours of one alert level: a number, or a decimal text, from 1 to 8760,
// rounded half away from zero.
std::optional<std::int64_t> sla_value(const json& v) {
    double d = 0;
    if (v.is_number()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        std::string_view text = core::util::trim(v.get<std::string>());
        // from_chars accepts no leading plus, so one is dropped. The plus of "+-5" stays and makes
        // the parse fail, instead of the text being read as -5.
        if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        // The whole text has to be used up, so a number with a unit behind it, such as "24h", is
        // refused and not read as 24.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // The range is tested before rounding: 0.6 is refused though it would round to 1, and 8760.4
    // though it would round to 8760. The finite test is needed because from_chars also reads
    // "nan", which passes both comparisons.
    if (!std::isfinite(d) || d < 1.0 || d > 8760.0) return std::nullopt;
    return static_cast<std::int64_t>(std::round(d));
}

}  // namespace

json public_configuration(const json* row, std::string_view team_type, const std::vector<json>& im_apps,
                          const json& organization) {
    const bool cairn = member_or_null(organization, "platform_cairn_enabled") == json(true);
    const bool finance = team_type == "finance";
    const char* importance = finance ? "low" : "high";

    // Teams that are not finance teams get null here. "applied" looks at the stored columns, not
    // at the defaults: a finance team with no saved row is shown "low" and true for two of the
    // three settings, yet "applied" is false.
    json recommended = nullptr;
    if (finance)
        recommended = {{"minImportance", "low"},
                       {"dmMinLevel", "P2"},
                       {"leadOverdueNotify", true},
                       {"minImportanceName", "所有需要处理的邮件"},
                       {"applied", row != nullptr && column(row, "min_importance") == json("low") &&
                                       column(row, "dm_min_level") == json("P2") &&
                                       column(row, "lead_overdue_notify") == json(true)},
                       {"dismissed", !column(row, "recommended_dismissed_at").is_null()}};

    // Each level falls back on its own, so the page gets all four whatever is stored:
    // {"P0":2.5,"P1":0} gives P0 3, P1 24, P2 72 and P3 168.
    json sla = json::object();
    const auto& stored_sla = column(row, "sla_hours");
    const std::pair<const char*, std::int64_t> levels[] = {{"P0", 4}, {"P1", 24}, {"P2", 72}, {"P3", 168}};
    for (const auto& [level, fallback] : levels)
        sla[level] = sla_value(member_or_null(stored_sla, level)).value_or(fallback);

    // A window outside 1 to 90 is replaced and not clamped, so a stored 120 is shown as 14 and not
    // as 90.
    auto window = integer(column(row, "update_window_days"));
    // "aiAutoArchive" keeps three states, with null when no boolean is stored, while
    // "aiAutoArchiveEffective" turns null into the default. The page can so tell a chosen true
    // from a default one.
    const auto& ai_archive = column(row, "ai_auto_archive");
    const auto& effective_from = column(row, "effective_from");

    // The keys of kSettings must appear here under the same names. config_save looks them up in
    // this object, and a renamed key would read as null and make it refuse a page that sends the
    // old name with its value.
    return {{"enabled", flag_or(row, "enabled", false)},
            {"effectiveFrom", effective_from.is_string() ? effective_from : json()},
            {"minImportance", text_or(row, "min_importance", importance)},
            {"recommendedMinImportance", importance},
            {"dmMinLevel", text_or(row, "dm_min_level", "P3")},
            {"leadOverdueNotify", flag_or(row, "lead_overdue_notify", true)},
            {"aiAutoArchive", ai_archive.is_boolean() ? ai_archive : json()},
            {"aiAutoArchiveEffective", flag_or(row, "ai_auto_archive", true)},
            {"aiAutoArchiveDefault", true},
            {"recommended", std::move(recommended)},
            {"slaHours", std::move(sla)},
            {"mergeAcrossMailboxes", flag_or(row, "merge_across_mailboxes", false)},
            {"updateWindowDays", window && *window >= 1 && *window <= 90 ? *window : 14},
            {"notifyOwnerOnUpdate", flag_or(row, "notify_owner_on_update", true)},
            {"defaultOwnerProfileId", text_or(row, "default_owner_profile_id", "")},
            {"nudgeStartMinute", integer(column(row, "nudge_start_minute")).value_or(570)},
            {"nudgeEndMinute", integer(column(row, "nudge_end_minute")).value_or(1140)},
            {"imEnabled", flag_or(row, "im_enabled", false)},
            {"imSenderName", text_or(row, "im_sender_name", "")},
            {"feishuDmEnabled", flag_or(row, "feishu_dm_enabled", false)},
            {"dingtalkDmEnabled", flag_or(row, "dingtalk_dm_enabled", false)},
            {"wecomDmEnabled", flag_or(row, "wecom_dm_enabled", false)},
            {"emailFallbackEnabled", flag_or(row, "email_fallback_enabled", true)},
            {"taskEnabled", flag_or(row, "task_enabled", false)},
            {"taskGoalLinkId", text_or(row, "task_goal_link_id", "")},
            {"taskGoalName", text_or(row, "task_goal_name", "")},
            {"taskCreatorName", text_or(row, "task_creator_name", "")},
            {"platform",
             {{"imConfigured", cairn},
              {"taskConfigured", false},
              {"directoryConfigured", cairn},
              {"cairnAvailable", cairn},
              {"mailAvailable", member_or_null(organization, "platform_mail_enabled") == json(true)},
              {"imApps", readers::im_app_statuses(im_apps)}}},
            {"imReady", cairn && column(row, "im_enabled") == json(true)},
            {"taskReady", false},
            {"publicOriginConfigured", true}};
}

std::expected<json, api::http::ApiError> manager_config(const account::remote::Remote& remote) {
    using Rows = std::vector<json>;
    using Task = account::remote::Task<Rows>;
    const auto& scope = remote.scope;
    // The tasks capture by reference, which holds because `scope` and the locals they use live
    // until parallel has returned its results.
    std::vector<Task> first;
    first.push_back([&] {
        Query q;
        q.param("select", kConfigColumns).filter("team_id", "eq", scope.team_id).param("limit", std::uint64_t{1});
        return remote.rows("mail_alert_configurations", q);
    });
    first.push_back([&] {
        Query q;
        q.param("select", "profile_id,role")
            .filter("team_id", "eq", scope.team_id)
            .filter("status", "eq", "active")
            .param("limit", std::uint64_t{500});
        return remote.rows("team_members", q);
    });
    first.push_back([&] { return readers::list_im_apps(remote); });
    first.push_back([&] {
        Query q;
        q.param("select", "platform_cairn_enabled,platform_mail_enabled")
            .filter("id", "eq", scope.organization_id)
            .param("limit", std::uint64_t{1});
        return remote.rows("organizations", q);
    });
    // Read failures are passed on and not taken as empty rows, since an empty configuration would
    // show the defaults as if they were the team's settings.
    auto batch = account::remote::parallel(std::move(first));
    if (!batch) return std::unexpected(std::move(batch.error()));
    // Guards the fixed indexes below, which follow the order of the pushes above.
    if (batch->size() != 4) return std::unexpected(api::http::ApiError(500, "读取配置出错"));
    const Rows& config_rows = (*batch)[0];
    const Rows& member_rows = (*batch)[1];
    const Rows& im_apps = (*batch)[2];
    // Without an organisation row the value is null, and the platform flags taken from it come out
    // false.
    const json organization = (*batch)[3].empty() ? json() : (*batch)[3].front();

    std::vector<std::string> ids;
    // The map points into the member rows held by `batch`, so `batch` must stay untouched until
    // the member list is built.
    std::map<std::string, const json*> role_of;
    for (const auto& r : member_rows)
        if (const auto* id = api::http::text_member(r, "profile_id")) {
            ids.push_back(*id);
            role_of[*id] = &r;
        }

    // Declared outside the block because binding_of points into `bindings` after it. A team
    // without active members skips the second round and gets an empty member list.
    Rows profiles, bindings, accounts;
    if (!ids.empty()) {
        std::vector<Task> second;
        second.push_back([&] {
            Query q;
            q.param("select", "id,display_name,email,identity_subject");
            return remote.rows_in("profiles", "id", ids, q);
        });
        second.push_back([&] {
            Query q;
            q.param("select", "profile_id,source,display_name,matched_email,is_departed,cairn_user_id")
                .filter("organization_id", "eq", scope.organization_id);
            return remote.rows_in("mail_alert_member_bindings", "profile_id", ids, q);
        });
        second.push_back([&] {
            Query q;
            q.param("select", "profile_id,provider,app_key,matched_by,matched_value,source")
                .filter("organization_id", "eq", scope.organization_id);
            return remote.rows_in("mail_alert_member_accounts", "profile_id", ids, q);
        });
        auto more = account::remote::parallel(std::move(second));
        if (!more) return std::unexpected(std::move(more.error()));
        if (more->size() != 3) return std::unexpected(api::http::ApiError(500, "读取成员出错"));
        profiles = std::move((*more)[0]);
        bindings = std::move((*more)[1]);
        accounts = std::move((*more)[2]);
    }

    // If a profile has more than one binding row, the last one read wins. The pointers stay valid
    // only while `bindings` is not changed.
    std::map<std::string, const json*> binding_of;
    for (const auto& b : bindings)
        if (const auto* id = api::http::text_member(b, "profile_id")) binding_of[*id] = &b;
    const auto grouped = readers::public_accounts(accounts, im_apps);

    json members = json::array();
    // The list follows the profiles, not the memberships, so an active member whose profile row
    // did not come back is left out.
    for (const auto& p : profiles) {
        const auto* id = api::http::text_member(p, "id");
        if (!id) continue;
        const auto* subject = api::http::text_member(p, "identity_subject");
        const bool cairn_identity = subject && subject->starts_with("cairn:");
        // The contains test matters because operator[] on a map would insert a null entry for
        // every profile without a binding.
        const json* binding = binding_of.contains(*id) ? binding_of[*id] : nullptr;
        const json* member = role_of.contains(*id) ? role_of[*id] : nullptr;
        const auto* role = member ? api::http::text_member(*member, "role") : nullptr;

        // A binding takes precedence over the sign-in identity. A source of "manual" gives
        // "manual", otherwise a non-empty matched email gives "email" and anything else "name". A
        // "cairn:" identity without a binding gives "identity", and a member with neither keeps
        // null.
        json matched_by = nullptr;
        if (binding) {
            const auto* email = api::http::text_member(*binding, "matched_email");
            matched_by = member_or_null(*binding, "source") == json("manual") ? "manual"
                         : email && !email->empty()                          ? "email"
                                                                              : "name";
        } else if (cairn_identity) {
            matched_by = "identity";
        }
        // The name and the link are separate: a binding with a display name but no user id shows
        // its "cairnName", yet "cairnLinked" is true only if the member signs in with a Cairn
        // identity.
        const auto* cairn_user = binding ? api::http::text_member(*binding, "cairn_user_id") : nullptr;
        const auto* cairn_name = binding ? api::http::text_member(*binding, "display_name") : nullptr;
        auto accounts_of = grouped.find(*id);
        members.push_back({{"id", *id},
                           {"display_name", member_or_null(p, "display_name")},
                           {"email", member_or_null(p, "email")},
                           {"role", role ? *role : std::string("member")},
                           {"cairnName", cairn_name ? *cairn_name : std::string()},
                           {"cairnLinked", cairn_identity || (cairn_user && !cairn_user->empty())},
                           {"matchedBy", std::move(matched_by)},
                           {"isDeparted", binding && member_or_null(*binding, "is_departed") == json(true)},
                           {"accounts", accounts_of != grouped.end() ? accounts_of->second : json::object()}});
    }

    const json* config_row = config_rows.empty() ? nullptr : &config_rows.front();
    return json{{"readOnly", false},
                {"teamType", scope.team_type},
                {"configuration", public_configuration(config_row, scope.team_type, im_apps, organization)},
                {"members", std::move(members)},
                {"health", nullptr}};
}

// The library's own comparison takes 4 and 4.0 as equal; here they differ, at any depth. Signed
// against unsigned has to be allowed because the view's hours are built from signed 64-bit values,
// while a parsed 4 in the page's body is unsigned.
bool same_json(const json& a, const json& b) {
    if (a.type() != b.type()) {
        // an integer read as signed or unsigned is the same integer
        const bool ints = a.is_number_integer() && b.is_number_integer();
        return ints && a == b;
    }
    switch (a.type()) {
        case json::value_t::object: {
            // With equal sizes, finding each key of `a` in `b` proves that the key sets match, so
            // no second pass is needed. A key holding null is not the same as an absent key.
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !same_json(it.value(), *other)) return false;
            }
            return true;
        }
        case json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same_json(a[i], b[i])) return false;
            return true;
        }
        default:
            return a == b;
    }
}

api::http::Result config(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // Other members get this short answer and not a 403, so the page can still open. No settings
    // or member rows are read for them.
    if (remote->scope.team_role != "team_admin")
        return api::http::Resp::json({{"readOnly", true}, {"teamType", remote->scope.team_type}});
    auto view = manager_config(*remote);
    if (!view) return std::unexpected(std::move(view.error()));
    return api::http::Resp::json(std::move(*view));
}

api::http::Result config_save(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = manager(state, "只有团队管理者可以修改工作流配置");
    if (!remote) return std::unexpected(std::move(remote.error()));
    const json body = body_json(req);
    auto view = manager_config(*remote);
    if (!view) return std::unexpected(std::move(view.error()));
    const json& current = (*view)["configuration"];
    // The settings are checked before any workflow is called, so a refused save changes nothing. A
    // key the page leaves out is not compared, and repeating the current value passes:
    // "updateWindowDays" 14 is accepted when 14 is what the view shows, even if it is only the
    // default.
    if (body.is_object())
        for (const char* key : kSettings)
            if (auto it = body.find(key); it != body.end() && !same_json(*it, member_or_null(current, key)))
                return std::unexpected(api::http::ApiError(400, std::string(kWebOnly)));
    const json& bindings = member_or_null(body, "bindings");
    // Reaching this point without a list of bindings means that nothing differs, so the save
    // succeeds without a call. An empty list is still a list and does go to the workflow.
    if (!bindings.is_array())
        return api::http::Resp::json({{"success", true}, {"bindingErrors", json::array()}, {"configuration", current}});

    // The body is built anew from the action and the bindings, so none of the page's other members
    // reach the workflow.
    auto answer = run(state, "desktop-cairn", {{"action", "bind"}, {"bindings", bindings}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status >= 400)
        return std::unexpected(
            api::http::ApiError(error_status(answer->status), answer_error(answer->body, "保存失败，请稍后重试", true)));
    // `view` was built before the bindings were sent, so the answer takes its configuration from a
    // second read.
    auto fresh = manager_config(*remote);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    return api::http::Resp::json({{"success", true},
                                  {"bindingErrors", member_or_null(answer->body, "bindingErrors")},
                                  {"configuration", std::move((*fresh)["configuration"])}});
}

api::http::Result config_action(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = manager(state, "只有团队管理者可以执行该操作");
    if (!remote) return std::unexpected(std::move(remote.error()));
    // A missing or unreadable body comes through as null, has no action and is refused here like
    // an unsupported one.
    if (member_or_null(body_json(req), "action") != json("autoBind"))
        return std::unexpected(api::http::ApiError(400, "桌面版暂不支持这个操作，请到网页版的工作流设置里操作"));
    auto answer = run(state, "desktop-cairn", {{"action", "autoBind"}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status >= 400)
        return std::unexpected(
            api::http::ApiError(error_status(answer->status), answer_error(answer->body, "自动匹配失败，请稍后重试", true)));
    json out = answer->body.is_object() ? std::move(answer->body) : json::object();
    // `run` has taken "success" out of the answer, so it is put back for the page. An answer that
    // is not an object is replaced by an empty one first, because a member cannot be set on an
    // array or a text.
    out["success"] = true;
    return api::http::Resp::json(std::move(out), answer->status < 100 ? 200 : answer->status);
}

api::http::Result rules(const core::state::AppState& state) {
    auto remote = manager(state, "工作流设置只有团队管理者能看；成员请看“谁负责哪类邮件”");
    if (!remote) return std::unexpected(std::move(remote.error()));
    // Both attempts share this query, so filters, order and limit are the same and only the
    // columns differ.
    auto read = [&](const char* columns) {
        Query q;
        q.param("select", columns)
            .filter("organization_id", "eq", remote->scope.organization_id)
            .filter("team_id", "eq", remote->scope.team_id)
            .order("priority.asc,created_at.asc")
            .param("limit", std::uint64_t{500});
        return remote->rows("mail_alert_rules", q);
    };
    auto rows = read(kRuleColumns);
    // a server without the newer column still lists its rules
    if (!rows) rows = read(kRuleColumnsFallback);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& r : *rows) {
        // Setting a member by name on an array or a text would throw, so such a row is passed on
        // as it came.
        if (!r.is_object()) continue;
        // Both lists are set to empty for each rule, so the page can loop over them without
        // testing for absence.
        r["webhookTargets"] = json::array();
        r["privateWebhooks"] = json::array();
    }
    return api::http::Resp::json({{"rules", std::move(*rows)}, {"canManageTeam", true}});
}

api::http::Result directory(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = manager(state, "只有团队管理者可以查询 Cairn 目录");
    if (!remote) return std::unexpected(std::move(remote.error()));
    // Query values that are absent go out as empty texts, so the workflow gets both members with
    // each call. Nothing else from the request is passed on.
    return forward(state, "desktop-cairn",
                   {{"action", "directory"}, {"type", req.query("type").value_or("")}, {"q", req.query("q").value_or("")}});
}

}  // namespace tidepost::integrations

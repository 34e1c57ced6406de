/*
 * Reads and changes one person's work-reminder preferences. get and update both start with open,
 * which connects, picks the personal or the team table and builds the view for the page. update
 * then checks the wanted channel against that view, lays the given fields over the stored ones,
 * writes the row and answers with a view read afresh. Nothing is kept between requests, and a
 * failed read ends the request with its error, except for the time zone, which has a fallback.
 */
#include "feed/work_notify.hpp"

#include "core/util.hpp"
#include "mail/sync_fence.hpp"
#include "works/reminders.hpp"
#include "works/replan.hpp"
#include "works/summary.hpp"

#include <date/tz.h>

#include <array>

namespace tidepost::feed::work_notify {

using account::remote::Remote;
using api::http::ApiError;
using api::http::member_or_null;
using nlohmann::json;
using server::serverdb::Query;

namespace {

// The values a preference may hold. A new one also needs a rule in via_allowed, which refuses a
// name it has no rule for.
constexpr std::array<std::string_view, 6> kChannels = {"auto", "cairn", "wecom", "email", "feishu", "dingtalk"};
// Each name serves both as the provider value in the tables and as the key in the view, which is
// how via_allowed finds a provider's state.
constexpr std::array<const char*, 3> kImProviders = {"feishu", "dingtalk", "wecom"};

bool known_channel(std::string_view name) {
    for (auto c : kChannels)
        if (c == name) return true;
    return false;
}

bool non_empty_text(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

struct Scope {
    std::string_view table;
    bool team = false;
};

std::expected<Scope, ApiError> scope_of(const api::http::Req& req, const Remote& remote) {
    auto it = req.query_params.find("scope");
    // Without the parameter the current space decides; with it, someone in a team space can still
    // open the personal preferences. An empty value is not the same as none and gives the 400.
    if (it == req.query_params.end()) {
        if (remote.scope.personal) return Scope{kPersonalTable, false};
        return Scope{kTeamTable, true};
    }
    auto asked = core::util::trim(it->second);
    if (asked == "team") return Scope{kTeamTable, true};
    if (asked == "personal") return Scope{kPersonalTable, false};
    return std::unexpected(ApiError(400, "scope 只能是 personal 或 team"));
}

// {"configured", "enabled", "bound"} of one IM provider.
json im_state(const char* provider, const account::remote::Rows& apps, const account::remote::Rows& accounts) {
    const json* app = nullptr;
    // The first row of the provider wins; app points into the list, which has to outlive it.
    for (const auto& a : apps)
        if (member_or_null(a, "provider") == provider) {
            app = &a;
            break;
        }
    bool bound = false;
    // An account counts only for the app set up now: with app key k2, one linked under k1 leaves
    // bound false. DingTalk accounts are matched by provider alone, as are those of a provider
    // without an app row.
    const bool by_key = std::string_view(provider) != "dingtalk" && app;
    for (const auto& acc : accounts) {
        if (member_or_null(acc, "provider") != provider || !non_empty_text(member_or_null(acc, "external_user_id")))
            continue;
        if (by_key && member_or_null(acc, "app_key") != member_or_null(*app, "app_key")) continue;
        bound = true;
        break;
    }
    return {{"configured", app != nullptr},
            {"enabled", app != nullptr && member_or_null(*app, "enabled") == true},
            {"bound", bound}};
}

}  // namespace

Query mine(const Remote& remote) {
    Query q;
    // update passes this as its only condition, so without either filter the write would reach
    // rows that are not the caller's own in this organization.
    q.filter("organization_id", "eq", remote.scope.organization_id).filter("profile_id", "eq", remote.scope.profile_id);
    return q;
}

Prefs prefs_of(const json& row) {
    Prefs p;
    if (!row.is_object()) return p;
    // Tells a stored row from mere defaults; update chooses between changing and inserting by it.
    p.exists = true;
    // Only a stored false turns this off; a null or missing value counts as on.
    p.in_app = member_or_null(row, "in_app") != false;
    if (const auto* via = api::http::text_member(row, "notify_via"); via && known_channel(*via)) p.notify_via = *via;
    // A value outside 0 to 23 is ignored and the default stays: 0 is taken, 24 is not.
    if (auto h = core::util::json_int64(member_or_null(row, "remind_hour")); h && *h >= 0 && *h < 24)
        p.remind_hour = static_cast<int>(*h);
    return p;
}

std::expected<Prefs, ApiError> read_prefs(const Remote& remote, std::string_view table) {
    auto q = mine(remote);
    q.param("select", "in_app,notify_via,remind_hour");
    auto row = remote.row(table, q);
    if (!row) return std::unexpected(std::move(row.error()));
    // Having no row is no error: null gives the defaults with exists unset.
    return prefs_of(*row ? **row : json());
}

std::expected<json, ApiError> load_view(const Remote& remote, std::string_view table, bool team) {
    auto prefs = read_prefs(remote, table);
    if (!prefs) return std::unexpected(std::move(prefs.error()));
    const auto& s = remote.scope;

    Query org;
    org.param("select", "platform_cairn_enabled,platform_mail_enabled").filter("id", "eq", s.organization_id);
    auto organization = remote.row("organizations", org);
    if (!organization) return std::unexpected(std::move(organization.error()));

    Query apps_q;
    apps_q.param("select", "provider,enabled,app_key").filter("organization_id", "eq", s.organization_id).param("limit", 10);
    auto apps = remote.rows("organization_im_apps", apps_q);
    if (!apps) return std::unexpected(std::move(apps.error()));

    Query accounts_q = mine(remote);
    accounts_q.param("select", "provider,app_key,external_user_id").param("limit", 100);
    auto accounts = remote.rows("mail_alert_member_accounts", accounts_q);
    if (!accounts) return std::unexpected(std::move(accounts.error()));

    Query bindings_q = mine(remote);
    bindings_q.param("select", "cairn_user_id").param("limit", 10);
    auto bindings = remote.rows("mail_alert_member_bindings", bindings_q);
    if (!bindings) return std::unexpected(std::move(bindings.error()));

    bool cairn_bound = false;
    for (const auto& b : *bindings)
        if (non_empty_text(member_or_null(b, "cairn_user_id"))) cairn_bound = true;
    // The profile is read only when no binding holds a user id, which saves a request otherwise. A
    // missing profile leaves the person unbound.
    if (!cairn_bound) {
        Query profile_q;
        profile_q.param("select", "identity_subject").filter("id", "eq", s.profile_id);
        auto profile = remote.row("profiles", profile_q);
        if (!profile) return std::unexpected(std::move(profile.error()));
        if (*profile)
            if (const auto* subject = api::http::text_member(**profile, "identity_subject"))
                cairn_bound = subject->starts_with("cairn:");
    }

    std::string zone = "Asia/Shanghai";
    // An error and an empty result both keep the default, so the view has a zone name in either
    // case.
    if (auto tz = works::space_time_zone(remote); tz && *tz) zone = std::string((*tz)->name());

    // A missing organization becomes an empty object, and as the switches are compared with true,
    // a missing or null one counts as off.
    const json org_row = *organization ? **organization : json::object();
    json view = {{"scope", team ? "team" : "personal"},
                 {"inApp", prefs->in_app},
                 {"notifyVia", prefs->notify_via},
                 {"remindHour", prefs->remind_hour},
                 {"timeZone", zone},
                 {"email", s.email ? json(*s.email) : json()},
                 {"platformMail", member_or_null(org_row, "platform_mail_enabled") == true},
                 {"cairn", {{"configured", member_or_null(org_row, "platform_cairn_enabled") == true}, {"bound", cairn_bound}}}};
    for (const char* provider : kImProviders) view[provider] = im_state(provider, *apps, *accounts);
    return view;
}

// Decides from the view alone, so what may be chosen agrees with what the page was shown. An IM
// provider needs all its flags: one that is configured and bound but not enabled is refused.
bool via_allowed(std::string_view channel, const json& view) {
    auto flag = [&](const char* group, const char* name) { return member_or_null(member_or_null(view, group), name) == true; };
    if (channel == "auto") return true;
    if (channel == "email") return member_or_null(view, "platformMail") == true && member_or_null(view, "email").is_string();
    if (channel == "cairn") return flag("cairn", "configured") && flag("cairn", "bound");
    for (const char* provider : kImProviders)
        if (channel == provider) return flag(provider, "configured") && flag(provider, "enabled") && flag(provider, "bound");
    return false;
}

namespace {

// The caller's access, the scope the request asks for and that scope's view.
struct Opened {
    Remote remote;
    Scope scope;
    json view;
};

std::expected<Opened, ApiError> open(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // The scope needs the connected access for its default and is settled before the view, so a
    // wrong one costs none of the view's reads.
    auto scope = scope_of(req, *remote);
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto view = load_view(*remote, scope->table, scope->team);
    if (!view) return std::unexpected(std::move(view.error()));
    return Opened{std::move(*remote), *scope, std::move(*view)};
}

}  // namespace

api::http::Result get(const core::state::AppState& state, const api::http::Req& req) {
    auto opened = open(state, req);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return api::http::Resp::json(std::move(opened->view));
}

api::http::Result update(const core::state::AppState& state, const api::http::Req& req) {
    auto body = req.json();
    if (!body || !body->is_object()) return std::unexpected(ApiError(400, "请求无效"));
    // Read before the access is made: a re-plan started below belongs to the
    // account and space of this request, and a switch meanwhile leaves it stale.
    const auto generation = mail::sync::generation();
    auto opened = open(state, req);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const Remote* remote = &opened->remote;
    const Scope* scope = &opened->scope;
    const json* view = &opened->view;

    std::optional<std::string> via;
    // A missing or null field means no change. All fields are checked before anything is written,
    // so one bad value leaves the whole row as it was.
    if (const auto& v = member_or_null(*body, "notifyVia"); !v.is_null()) {
        if (!v.is_string() || !known_channel(v.get_ref<const std::string&>()))
            return std::unexpected(ApiError(400, "通知方式无效"));
        // A value that is already stored is checked as well: sending "email" back is refused once
        // the platform's mail is off.
        if (!via_allowed(v.get_ref<const std::string&>(), *view)) return std::unexpected(ApiError(400, "这个渠道现在还不能选"));
        via = v.get<std::string>();
    }
    // A new hour starts the re-plan below only if it differs from the stored one and its scope
    // fits the current space: team preferences in a team space, personal ones in a personal space.
    // Changing the personal hour from 9 to 10 in a team space only stores it.
    std::optional<int> hour;
    if (const auto& v = member_or_null(*body, "remindHour"); !v.is_null()) {
        auto h = core::util::json_int64(v);
        if (!h || *h < 0 || *h > 23) return std::unexpected(ApiError(400, "提醒时刻无效"));
        hour = static_cast<int>(*h);
    }
    std::optional<bool> in_app;
    if (const auto& v = member_or_null(*body, "inApp"); !v.is_null()) {
        if (!v.is_boolean()) return std::unexpected(ApiError(400, "站内通知无效"));
        in_app = v.get<bool>();
    }

    // Read again because the view does not tell whether a row exists.
    auto stored = read_prefs(*remote, scope->table);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The row is written whole, with stored values for what was not sent: {"remindHour": 9} over a
    // stored false and "email" writes false, "email" and 9. Without a stored row the defaults fill
    // the gaps.
    json row = {{"organization_id", remote->scope.organization_id},
                {"profile_id", remote->scope.profile_id},
                {"in_app", in_app.value_or(stored->in_app)},
                {"notify_via", via.value_or(stored->notify_via)},
                {"remind_hour", hour.value_or(stored->remind_hour)},
                {"updated_at", core::util::now_iso()}};
    if (stored->exists) {
        auto done = remote->update(scope->table, mine(*remote), row);
        if (!done) return std::unexpected(std::move(done.error()));
    } else {
        auto done = remote->insert(scope->table, row);
        // The insert's error is turned into an API error first, while the update's can be passed
        // on as it is.
        if (!done) return std::unexpected(account::remote::db_error(std::move(done.error())));
    }

    // The answer does not wait for the re-plan: it runs on a thread of its own
    // and is taken up again later when it stops half way.
    if (hour && *hour != stored->remind_hour && scope->team != remote->scope.personal)
        works::replan::start(state, mail::sync::Bound{*remote, generation}, *hour);

    // Loaded again so that the answer shows what the server now holds. An error here does not undo
    // the write.
    auto fresh = load_view(*remote, scope->table, scope->team);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    return api::http::Resp::json(std::move(*fresh));
}

}  // namespace tidepost::feed::work_notify

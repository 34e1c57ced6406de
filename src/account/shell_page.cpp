// The page's shell answer: who is signed in, the spaces, the active one and
// what the user may do there, from a freshly fetched account or from the
// shell cache; and the enabled apps with the AI points, read in their own
// route because they are slower to gather.
#include "account/ai.hpp"
#include "account/apps.hpp"
#include "account/auth.hpp"
#include "account/onboarding.hpp"
#include "account/shell.hpp"
#include "api/route.hpp"
#include "api/timing.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "diagnostics/updater.hpp"
#include "server/session.hpp"

#include <algorithm>
#include <mutex>

namespace tidepost::account::shell {

namespace {

using json = nlohmann::json;

// A null session counts as signed out, so callers need no separate check before asking.
bool signed_in(const core::state::AppState& state) { return state.session && state.session->is_logged_in(); }

bool is_role(const std::optional<std::string>& role, std::string_view want) { return role && *role == want; }

}  // namespace

// Filters for the page only: order and duplicates stay as given, and an unknown id is dropped
// without an error. For example, bills, other, trips gives bills, trips.
std::vector<std::string> desktop_apps(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids)
        if (id == "smart-inbox" || id == "bills" || id == "trips") out.push_back(id);
    return out;
}

// A failed write is logged and otherwise ignored, so extras() still answers with the values it has
// just read.
void save_extras(const core::db::Db& db, const Extras& extras) {
    if (auto w = core::util::write_file_atomic(beside(db, "shell-extras.json"), write_extras(extras)); !w)
        core::logging::write("[SHELL] 保存启用的应用失败：{}", w.error());
}

// Builds the same answer for a fetched and a cached account. Emails keep the account's own order,
// then add mailbox addresses not already listed; the comparison is exact, so two spellings that
// differ in case both stay.
api::http::Result present(const core::state::AppState& state, const Account& account, bool fresh) {
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    auto local = mailbox_emails(*conn);
    if (!local) return std::unexpected(api::http::ApiError::from_db(local.error()));
    std::vector<std::string> emails = account.account_emails;
    for (auto& e : *local)
        if (std::find(emails.begin(), emails.end(), e) == emails.end()) emails.push_back(std::move(e));

    // Everything below describes this one space, so an account without an active space ends here
    // with an error instead of a half-filled answer.
    auto active = account.active();
    if (!active) return std::unexpected(no_space());
    auto ex = extras_of(state.db, account, active->organization_id);

    // Only 1 to 60 seconds is accepted from the account: 30 becomes 30000 ms, while 0, 61 or no
    // value keeps the 5000 ms default.
    std::uint64_t push_ms = 5000;
    if (auto d = account.inbox_push_delay_seconds; d && *d >= 1 && *d <= 60) push_ms = *d * 1000;

    json out = json::object();
    out["user"] = account.user;
    out["accountEmails"] = emails;
    // lists_space() uses the same fallback when it checks a switch. Keep the two alike, or the
    // page could offer a space that the switch then looks for in a different list.
    out["spaces"] = account.spaces.empty() ? account.space_options() : account.spaces;
    out["activeTenantId"] = active->organization_id;
    out["activeTeamId"] = active->id;
    out["activeTeamType"] = active->team_type;
    out["teamWorkflowEnabled"] = false;
    out["aiGuidancePending"] = 0;
    out["aiServiceReady"] = state.gateway != nullptr;
    out["aiPointsAvailable"] = ex.ai_points_available;
    // Progress is looked up only for a fresh account; an answer built from the cache carries null
    // here.
    out["onboarding"] = fresh ? account::onboarding::shell_progress(state, scope_of(account, *active)) : json(nullptr);
    out["canManageTenant"] = is_role(active->tenant_role, "owner") || is_role(active->tenant_role, "admin");
    out["canCreateTeams"] = account.personal_space && is_role(account.personal_space->role, "owner");
    out["canManageBilling"] = is_role(active->tenant_role, "owner");
    out["canManageTeam"] = is_role(active->chain_role, "team_admin");
    // Tenant rights come from tenant_role, team rights from chain_role. In a space that is not
    // personal, a tenant owner without a chain_role gets canManageTenant true but canActInSpace
    // false.
    out["canActInSpace"] = active->space_kind == "personal" || is_role(active->chain_role, "team_admin") ||
                           is_role(active->chain_role, "member");
    out["isPlatformAdmin"] = false;
    out["enabledAppIds"] = desktop_apps(ex.enabled_app_ids);
    out["inboxPushDelayMs"] = push_ms;
    return api::http::Resp::json(std::move(out));
}

api::http::Result shell(const core::state::AppState& state) {
    if (!signed_in(state)) return std::unexpected(account::auth::login_required());
    api::timing::Steps timing("外壳");
    std::optional<Account> account;
    bool fresh = false;
    {
        // Shared, so several shell requests may fetch at once, while refresh() takes the same lock
        // exclusively and waits for them. It covers the fetch and the cache write and is released
        // before the answer is built. Code that already holds this lock must not call shell().
        std::shared_lock lock(SHELL_FETCHING);
        auto fetched = fetch_account(state);
        if (fetched) {
            (void)save_fetched_cache(state.db, *fetched);
            account = std::move(*fetched);
            fresh = true;
        } else if (fetched.error().status == 502) {
            // Only a 502 falls back to the cached account, and fresh stays false. Without a cache
            // the 502 itself is returned.
            core::logging::write("[SHELL] {}", fetched.error().message);
            account = load_cache(state.db);
            if (!account) return std::unexpected(std::move(fetched.error()));
        } else {
            // A 401 also drops the cache, so a later cached=1 request cannot show that account.
            // Other errors leave the cache in place.
            if (fetched.error().status == 401) clear_cache(state);
            return std::unexpected(std::move(fetched.error()));
        }
    }
    timing.mark("desktop-shell 工作流");
    diagnostics::updater::set_min_version(account->min_desktop_version);
    return present(state, *account, fresh);
}

api::http::Result get(const core::state::AppState& state, const api::http::Req& req) {
    // This path answers from the cache without fetching the account, and gives 404 when there is
    // none. Any other value of cached goes through shell().
    if (req.query("cached") == "1") {
        if (!signed_in(state)) return std::unexpected(account::auth::login_required());
        auto cached = load_cache(state.db);
        if (!cached) return std::unexpected(api::http::ApiError(404, "本机还没有外壳缓存"));
        return present(state, *cached, false);
    }
    return shell(state);
}

api::http::Result extras(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // The tasks below capture this reference, so remote has to outlive the parallel() call that
    // runs them.
    const auto& r = *remote;
    std::vector<account::remote::Task<json>> tasks;
    tasks.push_back([&r]() -> std::expected<json, api::http::ApiError> {
        auto ids = account::apps::enabled_ids(r);
        if (!ids) return std::unexpected(std::move(ids.error()));
        return json(*ids);
    });
    tasks.push_back([&r]() -> std::expected<json, api::http::ApiError> {
        auto balance = account::ai::has_balance(r, r.scope.organization_id);
        if (!balance) {
            // A credit check that fails must not hide the AI features; the
            // AI call itself checks again and refuses with its own text.
            core::logging::write("[SHELL] 读 Token 余额失败，按有 Token 算：{}", balance.error().message);
            return json(true);
        }
        return json(*balance);
    });
    auto values = account::remote::parallel(std::move(tasks));
    if (!values) return std::unexpected(std::move(values.error()));
    // Results are read by position, in the order the tasks were pushed: ids at 0, balance at 1. A
    // new task needs this count changed too.
    if (values->size() != 2) return std::unexpected(api::http::ApiError(500, "读启用的应用出错"));

    std::vector<std::string> ids;
    if ((*values)[0].is_array())
        for (const auto& v : (*values)[0])
            if (v.is_string()) ids.push_back(v.get<std::string>());
    const bool points = (*values)[1] == true;
    // The unfiltered ids are stored with their organization; the filter is applied to the answer
    // here and again in present().
    save_extras(state.db, Extras{r.scope.organization_id, ids, points});
    return api::http::Resp::json({{"aiPointsAvailable", points}, {"enabledAppIds", desktop_apps(ids)}});
}


}  // namespace tidepost::account::shell

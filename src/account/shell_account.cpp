// Fetching the account from the gateway, and the accessors that read it:
// member scope, owned organisation, screening switch, enabled apps, name.
#include "account/auth.hpp"
#include "account/shell.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "server/session.hpp"
#include "server/zentrel.hpp"

#include <sys/stat.h>

#include <chrono>

namespace tidepost::account::shell {

std::shared_mutex SHELL_FETCHING;
std::atomic<std::uint8_t> SCREENING_SEEN{0};

namespace {

using json = nlohmann::json;

// The cached account, else a fresh one saved to the cache.
std::expected<Account, api::http::ApiError> cached_or_fetched(const core::state::AppState& state) {
    // A readable cache is used whatever its age; only a missing or damaged one leads to the
    // network. Callers that need a recent answer check cache_age themselves, as server_screening
    // does.
    if (auto cached = load_cache(state.db)) return std::move(*cached);
    auto fetched = fetch_account(state);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    // a space switch made meanwhile cached the account of its space: that one
    if (!save_fetched_cache(state.db, *fetched))
        if (auto cached = load_cache(state.db)) return std::move(*cached);
    // Also reached when the save was refused but no cache can be read: the fetched account then
    // serves this call without being kept.
    return std::move(*fetched);
}


}  // namespace

std::optional<std::int64_t> cache_age(const core::db::Db& db) {
    struct stat st {};
    if (::stat(beside(db, "shell.json").c_str(), &st) != 0) return std::nullopt;
    // the clock's own resolution, which is coarser than nanoseconds in some standard libraries
    auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto now = std::chrono::system_clock::now();
    // A write time ahead of the clock, as after the clock was set back, gives no age rather than a
    // negative one; server_screening then fetches as if there were no cache.
    if (written > now) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
}

// Runs the request at most twice, the second time only after a refused remembered space was
// forgotten. It may change the space file but never writes the shell cache; callers do that,
// normally through save_fetched_cache.
std::expected<Account, api::http::ApiError> fetch_account(const core::state::AppState& state) {
    bool retried = false;
    for (;;) {
        auto reply = account::auth::call_authed_reply(state, "desktop-shell", json{{"skip_extras", true}});
        if (!reply) return std::unexpected(std::move(reply.error()));
        const json& body = reply->body;
        const std::string* code = api::http::text_member(body, "code");
        // A refused remembered space: forget it and ask for the default one,
        // once (should the file resist deletion, the next refusal is final).
        if (code && *code == "SPACE_FORBIDDEN" && !retried && active_space_id(state.db)) {
            core::logging::write("[SHELL] 进不了上次的空间，回到默认的空间");
            remove(beside(state.db, "space"), "当前空间");
            retried = true;
            continue;
        }
        const std::string* msg = api::http::text_member(body, "message");
        std::string message = msg ? *msg : std::string();
        // The object test must come first, because value() throws on any other type. The
        // comparison is strict: the text "true" or the number 1 does not count as success.
        if (body.is_object() && body.value("success", json()) == true) {
            auto data = body.find("data");
            auto account = data == body.end() ? std::expected<Account, std::string>(std::unexpected("缺少 data"))
                                              : read_account(*data);
            // The exact fault goes to the log, while the caller gets a general 502.
            if (!account) {
                core::logging::write("[SHELL] desktop-shell 返回的数据不对：{}", account.error());
                return std::unexpected(api::http::ApiError(502, "tidepost 服务返回的数据不对，请稍后重试"));
            }
            const auto& a = account->active_space;
            // A personal space is not written, since having no space file already stands for it. A
            // team space must be remembered before returning: save_fetched_cache compares against
            // the file and would refuse a team account while nothing is remembered.
            if (!active_space_id(state.db) && a && !a->id.empty() && a->space_kind != "personal")
                save_active_space_id(state.db, a->id);
            return std::move(*account);
        }
        if (code && *code == "SPACE_FORBIDDEN") return std::unexpected(api::http::ApiError(403, message));
        if (code && *code == "NO_WORKSPACE") return std::unexpected(no_space());
        core::logging::write("[SHELL] desktop-shell 返回 {}：{}", code ? "Some(" + json(*code).dump() + ")" : "None", message);
        return std::unexpected(api::http::ApiError(502, "连不上 tidepost 服务，请检查网络后重试"));
    }
}

api::http::ApiError no_space() {
    return api::http::ApiError(403, "这个账号还没有能进的空间：没有个人空间，也没有加入任何团队");
}

// Despite the name, the id can be that of the personal space, since active() falls back to it.
// Lower case lets callers compare it directly with other lowered ids.
std::optional<std::string> cached_active_team_id(const core::state::AppState& state) {
    auto account = load_cache(state.db);
    if (!account) return std::nullopt;
    auto active = account->active();
    if (!active) return std::nullopt;
    return core::util::to_lower(active->id);
}

// Works on `active` as passed in, not on `account.active_space`, so hand it the result of
// active(), with its fallbacks and filled-in role.
account::remote::Scope scope_of(const Account& account, const ActiveSpace& active) {
    account::remote::Scope s;
    s.profile_id = account.profile_id;
    s.organization_id = active.organization_id;
    s.team_id = active.id;
    const std::string* name = api::http::text_member(account.user, "name");
    const std::string* email = api::http::text_member(account.user, "email");
    // An empty name counts as none. The e-mail address comes next, then a fixed word, so a missing
    // profile still gives a scope.
    if (name && !name->empty()) s.display_name = *name;
    else if (email) s.display_name = *email;
    else s.display_name = "我";
    if (email) s.email = *email;
    s.team_role = active.chain_role.value_or("viewer");
    s.personal = active.space_kind == "personal";
    if (s.personal) {
        s.space_name = "我的";
    } else {
        // The name is looked up by exact id, and the first match ends the search. If no entry
        // matches, `space_name` is left as the Scope came.
        auto list = account.spaces.empty() ? account.space_options() : account.spaces;
        for (const auto& entry : list) {
            const std::string* id = api::http::text_member(entry, "id");
            if (!id || *id != active.id) continue;
            const std::string* n = api::http::text_member(entry, "name");
            s.space_name = n ? *n : std::string();
            break;
        }
    }
    s.team_type = active.team_type.empty() ? "general" : active.team_type;
    s.organization_role = active.tenant_role.value_or("");
    return s;
}

std::expected<account::remote::Scope, api::http::ApiError> scope(const core::state::AppState& state) {
    auto account = cached_or_fetched(state);
    if (!account) return std::unexpected(std::move(account.error()));
    auto active = account->active();
    if (!active) return std::unexpected(no_space());
    return scope_of(*account, *active);
}

std::expected<std::optional<std::string>, api::http::ApiError> own_organization(const core::state::AppState& state) {
    auto account = cached_or_fetched(state);
    if (!account) return std::unexpected(std::move(account.error()));
    // The active space's organisation, and only while the user owns it: the
    // personal space says nothing of the organisation the billing works in.
    const auto active = account->active();
    // An empty optional never equals "owner", so an unknown role gives no organisation rather than
    // an assumed ownership.
    if (active && active->tenant_role == "owner" && !active->organization_id.empty())
        return std::optional<std::string>(active->organization_id);
    return std::optional<std::string>();
}

// May block on a network request when the cache is older than five minutes. Signed out it answers
// false at once, without touching the cache or SCREENING_SEEN.
bool server_screening(const core::state::AppState& state) {
    if (!state.session || !state.session->is_logged_in()) return false;
    std::optional<Account> account;
    // cache_age cuts off fractions, so 299 covers everything under 300 seconds: 299.9 gives 299
    // and uses the cache, 300.0 fetches.
    if (auto age = cache_age(state.db); age && *age <= 299) account = load_cache(state.db);
    if (!account) {
        auto fetched = fetch_account(state);
        if (fetched) {
            (void)save_fetched_cache(state.db, *fetched);
            // The fresh answer is used even if save_fetched_cache refused to store it.
            account = std::move(*fetched);
        } else {
            core::logging::write("[SHELL] 取初筛开关失败，用上次的：{}", fetched.error().message);
            // When the fetch fails, the last cached switch holds whatever its age; with no cache
            // the result is false.
            account = load_cache(state.db);
        }
    }
    bool value = account && account->desktop_screening;
    std::uint8_t now = value ? 2 : 1;
    // exchange stores the new value and returns the old in one step, so threads arriving with the
    // same value log it once. Starting from 0, the answers off, off, on give 1, 1, 2 and log the
    // first and the third.
    if (SCREENING_SEEN.exchange(now) != now) core::logging::write("[AI] 服务端的桌面端初筛开关：{}", value ? "开" : "关");
    return value;
}

std::vector<std::string> enabled_app_ids(const core::state::AppState& state) {
    auto account = load_cache(state.db);
    if (!account) return {};
    auto active = account->active();
    // Without an active space the organisation id is empty, but a list carried by the account is
    // still returned, as extras_of looks at that first.
    return extras_of(state.db, *account, active ? active->organization_id : std::string()).enabled_app_ids;
}

void remember_name(const core::state::AppState& state, const std::string& name) {
    auto account = load_cache(state.db);
    if (!account) return;
    // Null means there is no profile yet, so an object is made to hold the name.
    if (account->user.is_null()) account->user = json::object();
    // A profile the server sent as something other than an object has no
    // place for a name; the cache stays as it is.
    if (!account->user.is_object()) return;
    account->user["name"] = name;
    save_cache(state.db, *account);
}

core::db::Result<std::vector<std::string>> mailbox_emails(core::db::Conn& conn) {
    auto st = conn.query("SELECT DISTINCT email FROM mailbox_connections ORDER BY email");
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        // A row result of false marks the end of the rows, unlike the failure handled above.
        if (!*row) break;
        // One row without a text address fails the whole call, so callers never get a list with
        // entries left out.
        auto text = st->text_opt(0);
        if (!text) return std::unexpected(core::db::Error{"邮箱地址不是文字", "", 0});
        out.push_back(std::move(*text));
    }
    return out;
}

}  // namespace tidepost::account::shell

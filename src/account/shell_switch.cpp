// Switching the active space and team, entering a team just joined, the
// page's sign-in check, and the two resets that go with leaving a space or
// the sign-in.
#include "account/mail_tidy.hpp"
#include "account/shell.hpp"
#include "api/timing.hpp"
#include "core/logging.hpp"
#include "core/resets.hpp"
#include "core/unread.hpp"
#include "core/util.hpp"
#include "server/session.hpp"

#include <chrono>
#include <mutex>

namespace tidepost::account::shell {

namespace {

using json = nlohmann::json;

const char* const kCannotEnterSpace = "你不能进入这个空间";
const char* const kCannotEnterTeam = "你不能进入这个团队";

std::mutex g_observer_mu;
std::function<void(std::string_view)> g_observer;

// The handlers may be installed while static objects are still being
// constructed: a function-local value is there before its first use.
std::function<void(const core::state::AppState&)>& entered_slot() {
    static std::function<void(const core::state::AppState&)> slot;
    return slot;
}

void step(std::string_view name) {
    std::function<void(std::string_view)> observer;
    {
        std::lock_guard lock(g_observer_mu);
        observer = g_observer;
    }
    if (observer) observer(name);
}

// The body read as JSON; missing or unreadable counts as null.
json body_json(std::string_view body) {
    auto v = api::http::read_json(body);
    return v ? std::move(*v) : json(nullptr);
}

bool lists_space(const Account& account, const std::string& id) {
    const auto list = account.spaces.empty() ? account.space_options() : account.spaces;
    for (const auto& s : list)
        if (const auto* sid = api::http::text_member(s, "id"); sid && *sid == id) return true;
    return false;
}

// Remembers `id`, or forgets the remembered space when `id` is the
// account's personal space (the server's default needs no file).
void remember(const core::db::Db& db, const Account& account, const std::string& id) {
    if (account.personal_space && account.personal_space->id == id) save_active_space_id(db, std::nullopt);
    else save_active_space_id(db, id);
}

// Remembers `id` and fetches the account so the server confirms it as the
// active space (`confirms`), then caches the account and resets. Whatever
// refuses the switch puts the remembered space back, so the space file
// never names a space the cached account is not in: every later request
// would otherwise be scoped to one space by the file and to another by the
// cache. A space the server does not make active is 403 `refusal`.
std::expected<void, api::http::ApiError> make_active(const core::state::AppState& state, const Account& account,
                                                const std::string& id, const char* refusal,
                                                const std::function<bool(const ActiveSpace&)>& confirms) {
    const auto previous = active_space_id(state.db);
    remember(state.db, account, id);

    auto confirmed = fetch_account(state);
    if (!confirmed) {
        save_active_space_id(state.db, previous);
        return std::unexpected(std::move(confirmed.error()));
    }
    auto active = confirmed->active();
    if (!active || !confirms(*active)) {
        save_active_space_id(state.db, previous);
        return std::unexpected(api::http::ApiError(403, refusal));
    }
    save_cache(state.db, *confirmed);
    space_reset(state);
    return {};
}

}  // namespace

void set_reset_observer(std::function<void(std::string_view)> observer) {
    std::lock_guard lock(g_observer_mu);
    g_observer = std::move(observer);
}

void on_space_entered(std::function<void(const core::state::AppState&)> entered) {
    std::lock_guard lock(g_observer_mu);
    entered_slot() = std::move(entered);
}

void space_entered(const core::state::AppState& state) {
    std::function<void(const core::state::AppState&)> entered;
    {
        std::lock_guard lock(g_observer_mu);
        entered = entered_slot();
    }
    if (entered) entered(state);
}

void space_reset(const core::state::AppState& state) {
    step("tray");
    core::unread::set(0);
    step("tidy");
    account::mail_tidy::pause_all(state, "切换了空间，回到原空间后点继续");
    step("mailboxes");
    // The sync work of the space being left writes nothing from here on.
    core::resets::stop_rounds();
    core::resets::clear_mailboxes(state);
    step("sync");
    if (state.sync_wake) state.sync_wake->raise();
    space_entered(state);
}

void sign_out_reset(const core::state::AppState& state, std::string_view note) {
    step("session");
    if (state.session) state.session->save(std::nullopt);
    step("tray");
    core::unread::set(0);
    step("files");
    clear_cache(state);
    step("mailboxes");
    core::resets::stop_rounds();
    core::resets::clear_mailboxes(state);
    step("watchers");
    core::resets::stop_watchers();
    step("tidy");
    account::mail_tidy::pause_all(state, note);
}

std::expected<void, api::http::ApiError> enter_space(const core::state::AppState& state, std::string_view requested) {
    const std::string id = core::util::to_lower(requested);

    std::optional<Account> account = load_cache(state.db);
    if (!account || !lists_space(*account, id)) {
        auto fetched = fetch_account(state);
        if (!fetched) return std::unexpected(std::move(fetched.error()));
        if (!lists_space(*fetched, id)) return std::unexpected(api::http::ApiError(403, kCannotEnterSpace));
        account = std::move(*fetched);
    }
    return make_active(state, *account, id, kCannotEnterSpace, [&](const ActiveSpace& a) { return a.id == id; });
}

api::http::Result switch_space(const core::state::AppState& state, std::string_view body) {
    const std::string id = core::util::to_lower(core::util::trim(api::http::text_or_empty(body_json(body), "spaceId")));
    if (id.empty()) return std::unexpected(api::http::ApiError(400, "请选择要进入的空间"));
    if (auto r = enter_space(state, id); !r) return std::unexpected(std::move(r.error()));
    return api::http::Resp::json({{"success", true}});
}

api::http::Result switch_team(const core::state::AppState& state, std::string_view body) {
    const auto v = body_json(body);
    const std::string* raw = api::http::text_member(v, "teamId");
    if (!raw || raw->empty()) return std::unexpected(api::http::ApiError(400, "请选择要切换到的团队"));
    if (!is_uuid(*raw)) return std::unexpected(api::http::ApiError(403, kCannotEnterTeam));
    const std::string team = core::util::to_lower(*raw);

    auto current = fetch_account(state);
    if (!current) return std::unexpected(std::move(current.error()));
    auto active_now = current->active();
    if (!active_now) return std::unexpected(no_space());
    const std::string organization = active_now->organization_id;

    auto entered = make_active(state, *current, team, kCannotEnterTeam, [&](const ActiveSpace& a) {
        return a.id == team && a.organization_id == organization;
    });
    if (!entered) {
        // The server's refusal of the team reads as ours.
        if (entered.error().status == 403) return std::unexpected(api::http::ApiError(403, kCannotEnterTeam));
        return std::unexpected(std::move(entered.error()));
    }
    return api::http::Resp::json({{"success", true}});
}

void enter_joined_space(const core::state::AppState& state, std::string_view team_id) {
    const auto previous = active_space_id(state.db);
    clear_cache(state);
    if (is_uuid(team_id)) save_active_space_id(state.db, core::util::to_lower(team_id));
    else if (previous) save_active_space_id(state.db, previous);
    space_reset(state);
}

api::http::Result refresh(const core::state::AppState& state) {
    if (!state.session || !state.session->is_logged_in()) return std::unexpected(api::http::ApiError(401, "未登录"));
    std::unique_lock lock(SHELL_FETCHING);
    const json still_valid = {{"extended", true}, {"refreshed", false}};
    if (auto age = cache_age(state.db); age && *age < 60) return api::http::Resp::json(still_valid);

    api::timing::Steps timing("续期校验");
    auto account = fetch_account(state);
    if (account) {
        (void)save_fetched_cache(state.db, *account);
        return api::http::Resp::json(still_valid);
    }
    const auto status = account.error().status;
    if (status == 401 || status == 403) {
        sign_out_reset(state, "登录已失效，登录后点继续");
        return std::unexpected(api::http::ApiError(401, "账号已停用或没有可用的账户"));
    }
    core::logging::write("[SESSION] 续期时校验成员状态失败：{}", account.error().message);
    return std::unexpected(api::http::ApiError(503, "暂时无法续期"));
}

}  // namespace tidepost::account::shell

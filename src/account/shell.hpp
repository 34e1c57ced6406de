// The account shell: what the gateway workflow "desktop-shell" says about
// the signed-in user (profile, spaces, active space, switches), read
// strictly, fetched in one place (`fetch_account`), and cached in three
// files beside the local database: the shell cache ("shell.json"), the
// enabled apps of an organisation ("shell-extras.json") and the remembered
// active space ("space"). No copy is kept in memory: every reader reads the
// file again, every writer replaces it whole (through a rename). Around them
// the accessors the rest of the program reads: the member scope of the
// active space, the owned organisation, the server's screening switch, the
// enabled apps and the local mailbox addresses.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/db.hpp"
#include "core/state.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::account::shell {

// The personal space.
struct Space {
    std::string id;
    std::string organization_id;
    std::string team_type;
    std::optional<std::string> role;  // the user's role in that organisation
    bool operator==(const Space&) const = default;
};

// The active space.
struct ActiveSpace {
    std::string id;
    std::string organization_id;
    std::string team_type;
    std::string space_kind;                  // "personal" marks the personal space
    std::optional<std::string> chain_role;   // role in the team
    std::optional<std::string> tenant_role;  // role in the organisation
    bool operator==(const ActiveSpace&) const = default;
};

struct Account {
    std::string profile_id;
    nlohmann::json user;                       // kept as the server gave it (null included)
    std::vector<std::string> account_emails;
    std::optional<Space> personal_space;
    std::optional<ActiveSpace> active_space;   // as the server resolved it; read `active()` instead
    std::vector<nlohmann::json> spaces;        // kept as the server gave them
    std::optional<std::vector<std::string>> enabled_app_ids;
    std::optional<bool> ai_points_available;
    std::optional<std::string> min_desktop_version;
    bool desktop_screening = false;
    std::optional<bool> analytics_enabled;
    std::optional<std::uint64_t> inbox_push_delay_seconds;

    // The active space: the server's when it has an id (a personal one
    // takes the personal space's role when it names none), else made from
    // the personal space (as "team_admin"), else none.
    std::optional<ActiveSpace> active() const;
    // The personal space as a one-element list of space options; empty without one.
    std::vector<nlohmann::json> space_options() const;
    bool operator==(const Account&) const = default;
};

// The enabled apps and AI points of one organisation (the extras file).
struct Extras {
    std::string organization_id;
    std::vector<std::string> enabled_app_ids;
    bool ai_points_available = true;
    bool operator==(const Extras&) const = default;
};

// Readers of a parsed value; the error says what is wrong.
std::expected<Account, std::string> read_account(const nlohmann::json& value);
std::expected<Extras, std::string> read_extras(const nlohmann::json& value);
// Readers of a file's text: one value with only white space around it, and
// no member given twice.
std::expected<Account, std::string> parse_account(std::string_view text);
std::expected<Extras, std::string> parse_extras(std::string_view text);
// Compact JSON, members in their fixed order, absent values as null.
std::string write_account(const Account& account);
std::string write_extras(const Extras& extras);

// The tolerant list readers: null and {} give an empty list (none for the
// optional one when null); an array of texts gives the list; else an error.
std::expected<std::vector<std::string>, std::string> list_or_empty_object(const nlohmann::json& value);
std::expected<std::optional<std::vector<std::string>>, std::string> optional_list_or_empty_object(
    const nlohmann::json& value);

// ---- the files beside the database ----

// The file beside the database whose extension is replaced by `ext`
// ("shell.json", "shell-extras.json", "space").
std::filesystem::path beside(const core::db::Db& db, const std::string& ext);

// The shell cache, or none when missing or damaged (nothing logged).
std::optional<Account> load_cache(const core::db::Db& db);
// Hands the analytics switch on, then replaces the shell cache; failures are logged.
void save_cache(const core::db::Db& db, const Account& account);
// The same for an account fetched on the way (not by a space switch): only
// while its active space is the one remembered now, so that an answer
// fetched before a switch never replaces the account the switch cached
// (requests would then be scoped to one space by the space file and to
// another by the cache). Whether it was cached.
bool save_fetched_cache(const core::db::Db& db, const Account& account);
// Writes the extras file; failures are logged.
void save_extras(const core::db::Db& db, const Extras& extras);
// Deletes the shell cache, the extras file and the space file.
void clear_cache(const core::state::AppState& state);
// Deletes one file; a missing file is fine, other failures are logged.
void remove(const std::filesystem::path& path, std::string_view label);

// True for 36 bytes of hyphenated hex groups 8-4-4-4-12 (either case).
bool is_uuid(std::string_view s);
// The remembered active space id (trimmed, case as stored), or none.
std::optional<std::string> active_space_id(const core::db::Db& db);
inline std::optional<std::string> active_space_id(const core::state::AppState& s) { return active_space_id(s.db); }
// Writes `id` as the whole space file; none deletes it.
void save_active_space_id(const core::db::Db& db, const std::optional<std::string>& id);

// The enabled apps and AI points of `account` for `organization_id`: the
// account's own list when it carries one, else the extras file of that
// organisation, else no apps and AI points available.
Extras extras_of(const core::db::Db& db, const Account& account, const std::string& organization_id);

// ---- fetching and accessors ----

// Orders the page's shell fetches (shared) against the refresh (exclusive).
extern std::shared_mutex SHELL_FETCHING;

// The account from "desktop-shell" for the remembered space: forgets a
// refused remembered space and asks once more; remembers the server's
// active team space when none is remembered.
std::expected<Account, api::http::ApiError> fetch_account(const core::state::AppState& state);

// The id of the cached account's active space, lower-cased; never fetches.
std::optional<std::string> cached_active_team_id(const core::state::AppState& state);

// 403: the account has no space at all (no personal space, no team).
api::http::ApiError no_space();

// The member scope of the active space (fetching and caching the account
// when the cache is empty); 403 when the account has no space at all.
std::expected<account::remote::Scope, api::http::ApiError> scope(const core::state::AppState& state);
account::remote::Scope scope_of(const Account& account, const ActiveSpace& active);

// The organisation of the active space when the user's role in that
// organisation is "owner"; none otherwise.
std::expected<std::optional<std::string>, api::http::ApiError> own_organization(const core::state::AppState& state);

// The screening switch last logged: 0 nothing yet, 1 off, 2 on.
extern std::atomic<std::uint8_t> SCREENING_SEEN;
// Whether the server has switched desktop AI screening on; never fails.
bool server_screening(const core::state::AppState& state);

// The enabled app ids of the active organisation, from local files only.
std::vector<std::string> enabled_app_ids(const core::state::AppState& state);

// Keeps a changed display name in the shell cache (nothing without one).
void remember_name(const core::state::AppState& state, const std::string& name);

// The distinct addresses of the local mailbox mirror, ascending.
core::db::Result<std::vector<std::string>> mailbox_emails(core::db::Conn& conn);

// Whole seconds since the shell cache was written, when that lies in the
// past: the age of the last fetch.
std::optional<std::int64_t> cache_age(const core::db::Db& db);

// ---- switching spaces (shell_switch.cpp) ----

// What every change of space resets, in this order: the tray's unread
// count to 0, running tidy-up jobs paused, the mailbox cache emptied, the
// sync loop woken for the new space; then what later subsystems take up
// in the space entered (`on_space_entered`).
void space_reset(const core::state::AppState& state);
// What a refused sign-in resets, in this order: the session's tokens, the
// tray's unread count, the three cache files, the mailbox cache, every IDLE
// watcher, running tidy-up jobs (paused with `note`). The sync loop is not
// woken: signed out it has nothing to do.
void sign_out_reset(const core::state::AppState& state, std::string_view note);
// Sees the name of each reset step just before it runs ("session", "tray",
// "files", "tidy", "mailboxes", "watchers", "sync"); none by default.
void set_reset_observer(std::function<void(std::string_view step)> observer);
// Work of later subsystems to take up in a space once it is active (a
// re-plan of reminders that stopped half way there): run at the end of
// every change of space and after a sign-in, and must return at once.
// Installed with their handlers; none by default.
void on_space_entered(std::function<void(const core::state::AppState&)> entered);
// Runs what `on_space_entered` installed.
void space_entered(const core::state::AppState& state);

// Enters the space `id` (any case): checks that the account lists it,
// remembers it, fetches the account so the server confirms it, caches it
// and resets. 403 "你不能进入这个空间" when it is not allowed or not made
// active (the remembered space is then put back), or the fetch's failure.
std::expected<void, api::http::ApiError> enter_space(const core::state::AppState& state, std::string_view id);
// POST /api/context/space {"spaceId"}.
api::http::Result switch_space(const core::state::AppState& state, std::string_view body);
// POST /api/context/team {"teamId"}: another team of the active organisation.
api::http::Result switch_team(const core::state::AppState& state, std::string_view body);
// Remembers a team just joined (a malformed id keeps the remembered space),
// after deleting the cache files; then resets. Never fails.
void enter_joined_space(const core::state::AppState& state, std::string_view team_id);
// POST /api/cairn-sso/refresh: whether the sign-in is still valid, asking
// the server at most once a minute; a refused sign-in resets as a sign-out.
api::http::Result refresh(const core::state::AppState& state);

// ---- the page's shell answer (shell_page.cpp) ----

// GET /api/desktop/shell: with "cached=1" the shell cache alone, else `shell`.
api::http::Result get(const core::state::AppState& state, const api::http::Req& req);
// The fresh shell: fetched and cached, or the cache when the gateway is out of reach (502).
api::http::Result shell(const core::state::AppState& state);
// The page's shell answer for `account`; `fresh` adds the onboarding progress.
api::http::Result present(const core::state::AppState& state, const Account& account, bool fresh);
// GET /api/desktop/shell/extras: enabled apps and AI points from the server, kept in the extras file.
api::http::Result extras(const core::state::AppState& state);
// The ids of `ids` that are desktop apps ("smart-inbox", "bills", "trips"), in order.
std::vector<std::string> desktop_apps(const std::vector<std::string>& ids);


}  // namespace tidepost::account::shell

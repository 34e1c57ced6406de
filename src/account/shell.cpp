// The account shell's records, their strict readers and writers, and the
// three files beside the database.
#include "account/shell.hpp"

#include "core/hooks.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"

#include <mutex>
#include <system_error>

namespace tidepost::account::shell {

namespace {

using json = nlohmann::json;


// Reads the members of one object by the table of its record.
class Members {
public:
    // Keeps a reference to the object, so a Members must not outlive the json it reads. `record`
    // is the label that opens the error texts and plays no part in the lookup.
    Members(const json& obj, std::string record) : obj_(obj), record_(std::move(record)) {}

    // A null pointer means the member is absent; a member holding null gives a pointer to that
    // null, and the readers below depend on the difference. The pointer leads into the object
    // itself, so it is valid as long as the object is unchanged.
    const json* find(const char* name) const {
        auto it = obj_.find(name);
        return it == obj_.end() ? nullptr : &*it;
    }
    std::string missing(const char* name) const { return fmt::format("{} 缺少 {}", record_, name); }
    std::string wrong(const char* name) const { return fmt::format("{} 的 {} 类型不对", record_, name); }

    // For required members: absent gives the "missing" error and null the "wrong type" one. An
    // empty string passes.
    std::expected<std::string, std::string> text(const char* name) const {
        auto v = find(name);
        if (!v) return std::unexpected(missing(name));
        if (!v->is_string()) return std::unexpected(wrong(name));
        return v->get<std::string>();
    }
    // Absent gives `fallback`; null is not accepted.
    std::expected<std::string, std::string> text_or(const char* name, std::string fallback) const {
        auto v = find(name);
        if (!v) return fallback;
        if (!v->is_string()) return std::unexpected(wrong(name));
        return v->get<std::string>();
    }
    // Absent and null come out alike, as an empty optional, which is what lets a null written by
    // opt_text be read back. Another type is an error, not an empty value.
    std::expected<std::optional<std::string>, std::string> optional_text(const char* name) const {
        auto v = find(name);
        if (!v || v->is_null()) return std::optional<std::string>();
        if (!v->is_string()) return std::unexpected(wrong(name));
        return std::optional<std::string>(v->get<std::string>());
    }
    std::expected<std::optional<bool>, std::string> optional_bool(const char* name) const {
        auto v = find(name);
        if (!v || v->is_null()) return std::optional<bool>();
        if (!v->is_boolean()) return std::unexpected(wrong(name));
        return std::optional<bool>(v->get<bool>());
    }

private:
    const json& obj_;
    std::string record_;
};

// Unwraps an expected into a new local `var`, or leaves the enclosing function with its error
// text. It expands to several statements, so it cannot be the unbraced body of an if, and the
// helper `var_r` stays declared, so a name can be used once per scope. The enclosing function must
// itself return an expected whose error takes that text.
#define TRY(var, expr)                                      \
    auto var##_r = (expr);                                  \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = std::move(*var##_r)

// Members outside this table are ignored, not refused, so a server that adds one does not break
// the reading.
std::expected<Space, std::string> read_space(const json& v) {
    if (!v.is_object()) return std::unexpected(std::string("personalSpace 不是对象"));
    Members m(v, "personalSpace");
    TRY(id, m.text("id"));
    TRY(org, m.text("organizationId"));
    TRY(type, m.text("teamType"));
    TRY(role, m.optional_text("role"));
    return Space{std::move(id), std::move(org), std::move(type), std::move(role)};
}

std::expected<ActiveSpace, std::string> read_active(const json& v) {
    if (!v.is_object()) return std::unexpected(std::string("activeSpace 不是对象"));
    Members m(v, "activeSpace");
    TRY(id, m.text("id"));
    TRY(org, m.text("organizationId"));
    // These two may be absent and then become "", but an explicit null fails, because text_or
    // falls back on absence alone. write_active writes the empty text as "", not null, so a cached
    // record still passes.
    TRY(type, m.text_or("teamType", ""));
    TRY(kind, m.text_or("spaceKind", ""));
    TRY(chain, m.optional_text("chainRole"));
    TRY(tenant, m.optional_text("tenantRole"));
    return ActiveSpace{std::move(id), std::move(org), std::move(type), std::move(kind), std::move(chain),
                       std::move(tenant)};
}

// One item that is not a text fails the whole list; nothing is dropped silently. Callers check
// that the value is an array first.
std::expected<std::vector<std::string>, std::string> texts_of(const json& arr) {
    std::vector<std::string> out;
    out.reserve(arr.size());
    for (auto& e : arr) {
        if (!e.is_string()) return std::unexpected(std::string("列表里有不是文字的项"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

bool empty_object(const json& v) { return v.is_object() && v.empty(); }

// `value_json` is put in as it stands, so it must already be JSON text. The comma test relies on
// `out` starting as "{": at size 1 no member is in yet and none is written, so the first call
// gives {"id":"x" and the second goes on with ,"organizationId":"y".
void add(std::string& out, const char* name, const std::string& value_json) {
    if (out.size() > 1) out += ',';
    out += core::util::json_text(json(name));
    out += ':';
    out += value_json;
}

// An empty optional becomes a bare null, while an optional holding "" becomes a quoted empty text,
// so the two stay apart when read back.
std::string opt_text(const std::optional<std::string>& v) { return v ? core::util::json_text(json(*v)) : "null"; }
std::string opt_bool(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "null"; }

std::string write_space(const Space& s) {
    std::string out = "{";
    add(out, "id", core::util::json_text(json(s.id)));
    add(out, "organizationId", core::util::json_text(json(s.organization_id)));
    add(out, "teamType", core::util::json_text(json(s.team_type)));
    add(out, "role", opt_text(s.role));
    return out + "}";
}

std::string write_active(const ActiveSpace& a) {
    std::string out = "{";
    add(out, "id", core::util::json_text(json(a.id)));
    add(out, "organizationId", core::util::json_text(json(a.organization_id)));
    add(out, "teamType", core::util::json_text(json(a.team_type)));
    add(out, "spaceKind", core::util::json_text(json(a.space_kind)));
    add(out, "chainRole", opt_text(a.chain_role));
    add(out, "tenantRole", opt_text(a.tenant_role));
    return out + "}";
}

std::string write_texts(const std::vector<std::string>& list) { return core::util::json_text(json(list)); }


}  // namespace

// ---- readers ----

std::expected<std::vector<std::string>, std::string> list_or_empty_object(const json& v) {
    if (v.is_null() || empty_object(v)) return std::vector<std::string>();
    if (v.is_array()) return texts_of(v);
    return std::unexpected(std::string("应为列表"));
}

std::expected<std::optional<std::vector<std::string>>, std::string> optional_list_or_empty_object(const json& v) {
    // Null has to stay apart from {}: with no list extras_of turns to the extras file, whereas an
    // empty list is already an answer and stops the search.
    if (v.is_null()) return std::optional<std::vector<std::string>>();
    if (empty_object(v)) return std::optional<std::vector<std::string>>(std::vector<std::string>());
    if (v.is_array()) {
        auto l = texts_of(v);
        if (!l) return std::unexpected(l.error());
        return std::optional<std::vector<std::string>>(std::move(*l));
    }
    return std::unexpected(std::string("应为列表"));
}

// Serves both the gateway's answer and the cache file, so a tighter rule here also makes caches
// already on disk unreadable, and load_cache then reports them as missing. `profileId` and `user`
// are required; other members, when absent, leave the defaults of Account. The first bad member
// ends the reading, and no half-filled account is returned.
std::expected<Account, std::string> read_account(const json& v) {
    if (!v.is_object()) return std::unexpected(std::string("账户不是对象"));
    Members m(v, "账户");
    Account a;
    TRY(profile, m.text("profileId"));
    a.profile_id = std::move(profile);
    // The member must be there, but its value is not checked: null or a non-object is kept, and
    // later users of `user` have to allow for that.
    auto user = m.find("user");
    if (!user) return std::unexpected(m.missing("user"));
    a.user = *user;
    if (auto e = m.find("accountEmails")) {
        auto l = list_or_empty_object(*e);
        if (!l) return std::unexpected("accountEmails " + l.error());
        a.account_emails = std::move(*l);
    }
    if (auto p = m.find("personalSpace"); p && !p->is_null()) {
        TRY(space, read_space(*p));
        a.personal_space = std::move(space);
    }
    if (auto p = m.find("activeSpace"); p && !p->is_null()) {
        TRY(active, read_active(*p));
        a.active_space = std::move(active);
    }
    if (auto s = m.find("spaces")) {
        // The entries are copied without looking inside, so one may lack an id or a name; scope_of
        // skips entries without a text id. Null and {} leave the list empty, and another type is
        // an error.
        if (s->is_array()) a.spaces.assign(s->begin(), s->end());
        else if (!s->is_null() && !empty_object(*s)) return std::unexpected(m.wrong("spaces"));
    }
    if (auto e = m.find("enabledAppIds")) {
        auto l = optional_list_or_empty_object(*e);
        if (!l) return std::unexpected("enabledAppIds " + l.error());
        a.enabled_app_ids = std::move(*l);
    }
    TRY(points, m.optional_bool("aiPointsAvailable"));
    a.ai_points_available = points;
    TRY(min_version, m.optional_text("minDesktopVersion"));
    a.min_desktop_version = std::move(min_version);
    // Unlike the optional switches, null is refused here, since the field has no "unknown" state:
    // absent means false, and write_account writes true or false.
    if (auto s = m.find("desktopScreening")) {
        if (!s->is_boolean()) return std::unexpected(m.wrong("desktopScreening"));
        a.desktop_screening = s->get<bool>();
    }
    TRY(analytics, m.optional_bool("analyticsEnabled"));
    a.analytics_enabled = analytics;
    // The value is stored unsigned, so a signed integer is taken only from 0 up. For example, 30
    // gives 30, while -1 and 1.5 end in the "wrong type" error instead of being wrapped or
    // rounded.
    if (auto d = m.find("inboxPushDelaySeconds"); d && !d->is_null()) {
        if (d->is_number_unsigned()) a.inbox_push_delay_seconds = d->get<std::uint64_t>();
        else if (d->is_number_integer() && d->get<std::int64_t>() >= 0)
            a.inbox_push_delay_seconds = static_cast<std::uint64_t>(d->get<std::int64_t>());
        else return std::unexpected(m.wrong("inboxPushDelaySeconds"));
    }
    return a;
}

// Stricter than read_account: the three members are required, and `enabledAppIds` must be a real
// array, so null or {} is an error here.
std::expected<Extras, std::string> read_extras(const json& v) {
    if (!v.is_object()) return std::unexpected(std::string("启用的应用不是对象"));
    Members m(v, "启用的应用");
    TRY(org, m.text("organizationId"));
    auto ids = m.find("enabledAppIds");
    if (!ids) return std::unexpected(m.missing("enabledAppIds"));
    if (!ids->is_array()) return std::unexpected(m.wrong("enabledAppIds"));
    TRY(list, texts_of(*ids));
    auto points = m.find("aiPointsAvailable");
    if (!points) return std::unexpected(m.missing("aiPointsAvailable"));
    if (!points->is_boolean()) return std::unexpected(m.wrong("aiPointsAvailable"));
    return Extras{std::move(org), std::move(list), points->get<bool>()};
}

std::expected<Account, std::string> parse_account(std::string_view text) {
    auto doc = core::util::parse_json_strict(text);
    if (!doc) return std::unexpected(std::string("不是完整的 JSON，或有重复的成员"));
    return read_account(*doc);
}

std::expected<Extras, std::string> parse_extras(std::string_view text) {
    auto doc = core::util::parse_json_strict(text);
    if (!doc) return std::unexpected(std::string("不是完整的 JSON，或有重复的成员"));
    return read_extras(*doc);
}

// ---- writers ----

std::string write_account(const Account& a) {
    // The member order is that of the add calls; an nlohmann::json object would sort its members
    // by name. Names and types must match read_account, or the next load_cache rejects the file
    // and the account has to be fetched again.
    std::string out = "{";
    add(out, "profileId", core::util::json_text(json(a.profile_id)));
    add(out, "user", core::util::json_text(a.user));
    add(out, "accountEmails", write_texts(a.account_emails));
    add(out, "personalSpace", a.personal_space ? write_space(*a.personal_space) : "null");
    add(out, "activeSpace", a.active_space ? write_active(*a.active_space) : "null");
    std::string spaces = "[";
    for (std::size_t i = 0; i < a.spaces.size(); ++i) {
        if (i) spaces += ',';
        spaces += core::util::json_text(a.spaces[i]);
    }
    add(out, "spaces", spaces + "]");
    // No list is written as null and an empty list as [], which keeps the difference extras_of
    // depends on.
    add(out, "enabledAppIds", a.enabled_app_ids ? write_texts(*a.enabled_app_ids) : "null");
    add(out, "aiPointsAvailable", opt_bool(a.ai_points_available));
    add(out, "minDesktopVersion", opt_text(a.min_desktop_version));
    add(out, "desktopScreening", a.desktop_screening ? "true" : "false");
    add(out, "analyticsEnabled", opt_bool(a.analytics_enabled));
    add(out, "inboxPushDelaySeconds",
        a.inbox_push_delay_seconds ? std::to_string(*a.inbox_push_delay_seconds) : std::string("null"));
    return out + "}";
}

std::string write_extras(const Extras& e) {
    std::string out = "{";
    add(out, "organizationId", core::util::json_text(json(e.organization_id)));
    add(out, "enabledAppIds", write_texts(e.enabled_app_ids));
    add(out, "aiPointsAvailable", e.ai_points_available ? "true" : "false");
    return out + "}";
}

// ---- the active space of an account ----

std::optional<ActiveSpace> Account::active() const {
    // A space with an empty id counts as none, and the personal space takes over. The result is a
    // copy, so the role filled in below does not reach `active_space` or, through write_account,
    // the cache file.
    if (active_space && !active_space->id.empty()) {
        ActiveSpace a = *active_space;
        // A role the server named is never replaced. A team space without one stays without,
        // because the role in the personal space's organisation says nothing about the team's.
        if (!a.tenant_role && a.space_kind == "personal" && personal_space && personal_space->role)
            a.tenant_role = personal_space->role;
        return a;
    }
    if (personal_space)
        return ActiveSpace{personal_space->id, personal_space->organization_id, personal_space->team_type,
                           "personal", "team_admin", personal_space->role};
    return std::nullopt;
}

std::vector<json> Account::space_options() const {
    if (!personal_space) return {};
    return {json{{"id", personal_space->id},
                 {"organizationId", personal_space->organization_id},
                 {"name", "我的"},
                 {"teamType", personal_space->team_type},
                 {"relationship", "personal"}}};
}

// ---- files ----

std::filesystem::path beside(const core::db::Db& db, const std::string& ext) {
    // replace_extension puts in the dot itself, so a database "data/mail.db" with "shell.json"
    // gives "data/mail.shell.json". The files carry the database's stem, and databases with
    // different stems in one folder keep separate caches.
    auto p = db.path();
    p.replace_extension(ext);
    return p;
}

// A file the strict reader refuses is treated like a missing one, so callers need a single
// fallback. Nothing is deleted here; the next successful save replaces it.
std::optional<Account> load_cache(const core::db::Db& db) {
    auto bytes = core::util::read_file(beside(db, "shell.json"));
    if (!bytes) return std::nullopt;
    auto a = parse_account(*bytes);
    if (!a) return std::nullopt;
    return std::move(*a);
}

namespace {

// Orders the writes of the shell cache, so that the check of a fetched
// account against the remembered space and its write go together.
std::mutex g_cache_mu;

// Call with g_cache_mu held. The analytics switch is handed on before the write, so it takes
// effect even when the file cannot be saved.
void write_cache(const core::db::Db& db, const Account& account) {
    core::hooks::remember_switch(account.analytics_enabled);
    if (auto w = core::util::write_file_atomic(beside(db, "shell.json"), write_account(account)); !w)
        core::logging::write("[SHELL] 保存外壳缓存失败：{}", w.error());
}

}  // namespace

// Writes without comparing spaces, so the caller must know that the account is the one to keep.
// g_cache_mu is not recursive: save_cache and save_fetched_cache share write_cache and must not
// call each other.
void save_cache(const core::db::Db& db, const Account& account) {
    std::lock_guard lock(g_cache_mu);
    write_cache(db, account);
}

bool save_fetched_cache(const core::db::Db& db, const Account& account) {
    std::lock_guard lock(g_cache_mu);
    // Read under the lock, so that no other cache write falls between this check and the write
    // below.
    const auto remembered = active_space_id(db);
    // With a space remembered, the account must be active in that same space; ids are compared in
    // lower case because the file keeps the case it was given. With none remembered, an account in
    // its personal space or in no space passes and one in a team space does not.
    const auto active = account.active();
    // no space file: the account's own default, its personal space
    const bool same = remembered ? active && core::util::to_lower(active->id) == core::util::to_lower(*remembered)
                                 : !active || active->space_kind == "personal";
    if (!same) return false;
    write_cache(db, account);
    return true;
}

// The error_code overload reports a failure instead of throwing, so clear_cache goes on to its
// next file when one cannot be deleted.
void remove(const std::filesystem::path& path, std::string_view label) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) core::logging::write("[SHELL] 删除{}失败：{}", label, ec.message());
}

void clear_cache(const core::state::AppState& state) {
    remove(beside(state.db, "shell.json"), "外壳缓存");
    remove(beside(state.db, "shell-extras.json"), "启用的应用");
    remove(beside(state.db, "space"), "当前空间");
}

bool is_uuid(std::string_view s) { return core::util::is_uuid(s); }

// A file that is unreadable, not UTF-8 or not a UUID counts as nothing remembered, which leads
// back to the default space. White space around the id, such as a final newline, does no harm.
std::optional<std::string> active_space_id(const core::db::Db& db) {
    auto bytes = core::util::read_file(beside(db, "space"));
    if (!bytes || !core::util::utf8_valid(*bytes)) return std::nullopt;
    auto s = core::util::trim(*bytes);
    if (!is_uuid(s)) return std::nullopt;
    return std::string(s);
}

// The id is written unchecked, and active_space_id reads anything but a UUID as none, so pass a
// UUID if it is to be remembered.
void save_active_space_id(const core::db::Db& db, const std::optional<std::string>& id) {
    auto path = beside(db, "space");
    if (!id) {
        remove(path, "当前空间");
        return;
    }
    if (auto w = core::util::write_file_atomic(path, *id); !w) core::logging::write("[SHELL] 记当前空间失败：{}", w.error());
}

Extras extras_of(const core::db::Db& db, const Account& account, const std::string& organization_id) {
    // The account's own list wins even when empty, and the extras file is then not opened. Unknown
    // AI points count as available.
    if (account.enabled_app_ids)
        return Extras{organization_id, *account.enabled_app_ids, account.ai_points_available.value_or(true)};
    // The file holds one organisation's answer, so its id must match exactly; without this test
    // the apps of the organisation left behind would show up after a switch.
    if (auto bytes = core::util::read_file(beside(db, "shell-extras.json")))
        if (auto e = parse_extras(*bytes); e && e->organization_id == organization_id) return std::move(*e);
    return Extras{organization_id, {}, true};
}

}  // namespace tidepost::account::shell

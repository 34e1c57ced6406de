/*
 * Answers sign-in, session, shell, team and invitation calls from memory, so tests can run without
 * a real account server. The constructor registers one handler per workflow name on the gateway,
 * plus one RPC, and each of them works on a shared State under its mutex. A call normally starts
 * from a token: `issue` creates it and grants it on the gateway, and `caller` later turns it back
 * into a user record. Teams have no table of their own; each user holds copies, so team-wide
 * changes walk through the users. The public methods seed accounts, invitations and limits, or
 * read back what the handlers have stored, under the same mutex.
 */
#include "support/accounts.hpp"

#include "core/util.hpp"

#include <fmt/core.h>

#include <map>
#include <mutex>
#include <set>

namespace tidepost::testsupport {

using json = nlohmann::json;

// Shared by the public methods and the gateway handlers, which reach it through weak pointers.
// `issue` and `caller` take no lock themselves, because they run inside code that already holds
// `mu`.
struct Accounts::State {
    // Not owned: the gateway must stay alive for as long as handlers or public methods can run.
    // The constructor sets it before it registers the first handler.
    Gateway* gateway = nullptr;
    std::chrono::seconds lifetime{3600};
    // Not recursive. Code that holds it must not call a public method of Accounts, since those
    // lock it again.
    mutable std::mutex mu;
    // Keyed by the record's own email, which is why handlers can go from a User back to its entry
    // with `users[u->email]`. A team exists only as long as some user here holds a record of it.
    std::map<std::string, User> users;
    std::map<std::string, std::string> codes;    // email -> code
    std::map<std::string, std::string> access;   // access token -> email
    std::map<std::string, std::string> refresh;  // refresh token -> email
    std::map<std::string, std::string> last_access;  // email -> access token
    std::map<std::string, std::chrono::system_clock::time_point> signed_in;  // email -> last code sign-in
    // Refresh tokens given up through desktop-session-close, in closing order. Tokens used up by a
    // refresh do not appear here.
    std::vector<std::string> revoked;
    // Counts calls to desktop-own-workspace, including those answered with an invalid session.
    std::size_t own_workspace_answers = 0;
    struct Invitation {
        std::string id;
        std::string email;
        Team team;  // as the invitee will hold it
        bool pending = true;
        // `team` is the first team of the invitation and this holds the rest: an invitation to
        // three teams has two entries here. The team list joins both into `team_ids`.
        std::vector<Team> more;             // further teams of the same invitation
        std::string delivery = "pending";   // "pending", "sent" or "failed"
        bool expired = false;
    };
    std::vector<Invitation> invitations;
    // An organisation without an entry counts as having credit, so tests only need to set the case
    // where it has run out.
    std::map<std::string, bool> credit;  // organisation -> AI credit left
    // An organisation without an entry has no limit, and the team list then reports `chainLimit`
    // as null.
    std::map<std::string, std::size_t> team_limit;  // organisation -> most teams
    std::map<std::string, std::string> descriptions;  // team -> description
    // Shared by token issue and code generation, so the numbers in either series may have gaps.
    std::uint64_t serial = 0;

    // Issues a fresh pair for `email` (lock held).
    json issue(const std::string& email) {
        // The counter goes into the access token, so two tokens issued one after the other differ
        // even if the shortened ids happened to match.
        ++serial;
        std::string at = fmt::format("at-{}-{}", serial, core::util::new_id().substr(0, 8));
        std::string rt = "rt-" + core::util::new_id() + core::util::new_id().substr(0, 4);
        // Earlier access tokens of the same user stay in the map. Whether they still work is
        // decided by the gateway's `live`, not by their presence here.
        access[at] = email;
        last_access[email] = at;
        refresh[rt] = email;
        // `caller` asks the gateway about the token before it looks at the maps, so without this
        // grant the new token would be turned away. The lifetime is the one set at this moment.
        gateway->grant(at, lifetime);
        return {{"success", true}, {"access_token", at}, {"refresh_token", rt}, {"expires_in", lifetime.count()}};
    }

    // The user a workflow call speaks for (lock held).
    const User* caller(const Call& call) const {
        // The call's own token wins, and the body's `access_token` is read only when there is
        // none. The body is tested for being an object because `space_of` and `member_of` pass
        // calls that did not go through `with_state`.
        std::optional<std::string> token = call.token;
        if (!token && call.body.is_object() && call.body.contains("access_token") && call.body["access_token"].is_string())
            token = call.body["access_token"].get<std::string>();
        // Three things must hold: the gateway still has the token live, it was issued here, and
        // its email has a user record. `issue_token` can make a token for an unknown email, and
        // that one fails at the last step.
        if (!token || !gateway->live(*token)) return nullptr;
        auto it = access.find(*token);
        if (it == access.end()) return nullptr;
        auto u = users.find(it->second);
        return u == users.end() ? nullptr : &u->second;
    }
};

namespace {

Answer invalid_session() { return Answer::json({{"error", "SESSION_INVALID"}}, 401); }

std::string lower_trim(const json& v) {
    if (!v.is_string()) return {};
    return core::util::to_lower(core::util::trim(v.get<std::string>()));
}

// `relationship` is worked out from the team role of the record passed in, so it describes that
// record's holder: "team_admin" gives "created", while "member" and "viewer" give "joined".
json team_json(const Accounts::Team& t) {
    return {{"id", t.id}, {"name", t.name}, {"organizationId", t.organization_id}, {"teamType", t.team_type},
            {"relationship", t.chain_role == "team_admin" ? "created" : "joined"}};
}

json active_json(const Accounts::Team& t, const std::string& kind, const std::string& chain,
                 const std::optional<std::string>& tenant) {
    // The chain and tenant roles are those of the user asking. Without a tenant role the key is
    // still present, holding null.
    return {{"id", t.id},
            {"organizationId", t.organization_id},
            {"teamType", t.team_type},
            {"spaceKind", kind},
            {"chainRole", chain},
            {"tenantRole", tenant ? json(*tenant) : json()}};
}

// The personal space as its owner holds it when active.
json personal_active(const Accounts::Team& t) { return active_json(t, "personal", "team_admin", std::string("owner")); }

// A personal space made on the server's side (its ids are new).
Accounts::Team new_personal() {
    // The space and its organisation each get a fresh id, so the new owner shares the organisation
    // with nobody at first. The empty string is the name; `shell_answer` shows a fixed label for
    // personal spaces instead.
    return {core::util::new_id(), core::util::new_id(), "", "general", "team_admin", std::string("owner")};
}

// Picks the active space, then lists every space the user holds. A requested space must be one of
// theirs. Without a request the order is the personal space if it is the default, then the first
// team, then the personal space. Both failure answers lack `data`, and the desktop-shell handler
// relies on that.
json shell_answer(const Accounts::User& u, const json& body) {
    if (!u.personal && u.teams.empty())
        return {{"success", false}, {"code", "NO_WORKSPACE"}, {"message", "no workspace"}};
    json active;
    // A missing, null or otherwise non-string `space_id` counts as no request, and so leads to the
    // default space rather than to SPACE_FORBIDDEN.
    auto space = body.is_object() && body.contains("space_id") && body["space_id"].is_string()
                     ? std::optional<std::string>(body["space_id"].get<std::string>())
                     : std::nullopt;
    if (space) {
        if (u.personal && u.personal->id == *space) {
            active = personal_active(*u.personal);
        } else {
            for (const auto& t : u.teams)
                if (t.id == *space) active = active_json(t, "team", t.chain_role, t.tenant_role);
        }
        // `active` is still null only when neither the personal space nor a team had the requested
        // id, for example after the user was removed from that team.
        if (active.is_null())
            return {{"success", false}, {"code", "SPACE_FORBIDDEN"}, {"message", "你已经不在这个空间了"}};
    } else if (u.personal && u.default_personal) {
        // Entering the personal space is done by forgetting the remembered
        // space, so for such users it is the server's default.
        active = personal_active(*u.personal);
    } else if (!u.teams.empty()) {
        // A user with one team and a personal space that is not the default lands here, in the
        // first team of their list.
        const auto& t = u.teams.front();
        active = active_json(t, "team", t.chain_role, t.tenant_role);
    } else {
        // Reached only with an empty team list, so the check at the top guarantees that `personal`
        // has a value.
        active = personal_active(*u.personal);
    }
    // Every space the user can enter, the personal one first.
    json spaces = json::array();
    if (u.personal)
        spaces.push_back({{"id", u.personal->id}, {"name", "我的"}, {"organizationId", u.personal->organization_id},
                          {"teamType", u.personal->team_type}, {"relationship", "personal"}});
    for (const auto& t : u.teams) spaces.push_back(team_json(t));
    json personal;
    if (u.personal)
        personal = {{"id", u.personal->id},
                    {"organizationId", u.personal->organization_id},
                    {"teamType", u.personal->team_type},
                    {"role", "owner"}};
    json data = {{"profileId", u.profile_id},
                 {"user", {{"name", u.name}, {"email", u.email}}},
                 {"accountEmails", {u.email}},
                 {"personalSpace", personal},
                 {"activeSpace", active},
                 {"spaces", spaces},
                 {"desktopScreening", u.desktop_screening},
                 {"analyticsEnabled", nullptr},
                 {"minDesktopVersion", u.min_desktop_version ? json(*u.min_desktop_version) : json(nullptr)},
                 {"inboxPushDelaySeconds", nullptr}};
    // With `skip_extras` true the two keys are left out altogether, not sent empty. The
    // desktop-shell handler looks for `enabledAppIds` to decide whether to fill it.
    if (!(body.is_object() && body.value("skip_extras", false))) {
        data["enabledAppIds"] = json::array();
        data["aiPointsAvailable"] = true;
    }
    return {{"success", true}, {"data", data}};
}

// The caller's own record of a team, or null.
Accounts::Team* own_team(Accounts::User& u, const std::string& id) {
    // The pointer goes into the user's team vector, so adding or erasing a team of that user makes
    // it invalid. Use it before such a change.
    for (auto& t : u.teams)
        if (t.id == id) return &t;
    return nullptr;
}

// Missing keys fall back to an ordinary member of a "general" team. A `tenantRole` that is absent
// or null leaves the optional unset, which `tenant_role_in` treats as no role stated.
Accounts::Team team_of(const json& j) {
    Accounts::Team t;
    t.id = j.value("id", "");
    t.organization_id = j.value("organizationId", "");
    t.name = j.value("name", "");
    t.team_type = j.value("teamType", "general");
    t.chain_role = j.value("chainRole", "member");
    if (j.contains("tenantRole") && j["tenantRole"].is_string()) t.tenant_role = j["tenantRole"].get<std::string>();
    return t;
}

// The teams of an organisation as its users hold them (one record each), in
// the order first met.
std::vector<Accounts::Team> org_teams(const std::map<std::string, Accounts::User>& users, const std::string& org) {
    // Returns copies, each taken from the first holder in email order, so the roles in them are
    // that holder's and not the caller's. In the seeded cast Alice and Bob both hold the "org-b"
    // team; the result has it once, with Alice's "member" role. Use `own_team` for anybody's
    // actual role. Personal spaces are not included.
    std::vector<Accounts::Team> out;
    std::set<std::string> seen;
    for (const auto& [email, u] : users)
        for (const auto& t : u.teams)
            if (t.organization_id == org && seen.insert(t.id).second) out.push_back(t);
    return out;
}

// A user's role in an organisation: "owner" of the own one, else the role
// a team record of it carries ("member" when none says); empty when the user
// has nothing to do with it.
std::string tenant_role_in(const Accounts::User& u, const std::string& org) {
    if (u.personal && u.personal->organization_id == org) return "owner";
    std::string role;
    for (const auto& t : u.teams)
        if (t.organization_id == org) {
            // A record without a role does not end the search, because a later one may carry it.
            // With two teams of the organisation, the first without a role and the second saying
            // "admin", the answer is "admin"; "member" is returned only if no record states one.
            if (t.tenant_role && !t.tenant_role->empty()) return *t.tenant_role;
            role = "member";
        }
    return role;
}

bool manages_tenant(const std::string& role) { return role == "owner" || role == "admin"; }

// A person's name as the server gives it everywhere: the display name of
// their profile as it stands (one saved in "My info" included); `fallback`
// (the account's name) only while the profile has none.
std::string profile_name(const Gateway& gateway, const std::string& profile_id, const std::string& fallback) {
    for (const auto& p : gateway.select("profiles", {{"id.eq", profile_id}}))
        if (const auto name = text_of(p, "display_name"); !name.empty()) return name;
    return fallback;
}

// The organisation of the space a workflow call speaks for.
std::string org_of_call(const Accounts::User& u, const json& body) {
    // Needs `body` to be an object, which `with_state` ensures. With no id, a user with a personal
    // space gets their own organisation. An id that matches nothing falls back to the first team's
    // organisation, or to an empty string if there are no teams, so this lookup does not prove
    // that the caller may use the space; the handlers check rights separately.
    const auto space = body.value("space_id", json());
    const std::string id = space.is_string() ? space.get<std::string>() : std::string();
    if (u.personal && (id.empty() || id == u.personal->id)) return u.personal->organization_id;
    for (const auto& t : u.teams)
        if (t.id == id) return t.organization_id;
    return u.teams.empty() ? std::string() : u.teams.front().organization_id;
}

}  // namespace

Accounts::Accounts(Gateway& gw) : state_(std::make_shared<State>()) {
    state_->gateway = &gw;
    // The handlers keep only a weak pointer, so the gateway does not hold the State alive after
    // the Accounts object has gone.
    std::weak_ptr<State> weak = state_;
    // Wraps each handler with the common start: a body that is sure to be an object, a live State
    // and the lock. Handlers may therefore call `body.value` directly, and must not call the
    // locking public methods.
    auto with_state = [weak](auto fn) {
        return [weak, fn](const Call& raw) -> Answer {
            Call call = raw;
            // `value` throws on JSON that is not an object. With an empty object in its place, a
            // call without a body runs on the defaults of each handler.
            if (!call.body.is_object()) call.body = json::object();
            auto s = weak.lock();
            if (!s) return Answer::json({{"error", "WORKFLOW_NOT_FOUND"}}, 404);
            // Declared after `s`, so the mutex is released before this reference to the State is
            // dropped. The other way round, the last reference could destroy a mutex that is still
            // locked.
            std::lock_guard lock(s->mu);
            return fn(*s, call);
        };
    };
    gw.on_workflow("desktop-login-code-request", with_state([](State& s, const Call& call) {
        // Read as plain JSON with a null default and checked in `lower_trim`, so a number sent as
        // the email leads to INVALID_EMAIL and not to a conversion exception.
        auto email = lower_trim(call.body.value("email", json()));
        auto lang = call.body.value("lang", "zh");
        if (email.find('@') == std::string::npos)
            return Answer::json({{"error", lang == "en" ? "Enter a valid e-mail address" : "请输入正确的邮箱地址"},
                                 {"code", "INVALID_EMAIL"}},
                                400);
        auto known = s.users.find(email);
        // A seeded user with a fixed code always gets that one. Otherwise the counter gives a
        // repeatable number from 100000 to 999999: serial 1 gives 107919, and serial 114 gives
        // 902766, which wraps to 2766 and so 102766. The added 100000 keeps six digits without
        // leading zeros.
        auto code = known != s.users.end() && known->second.code
                        ? *known->second.code
                        : fmt::format("{:06}", 100000 + (++s.serial * 7919) % 900000);
        // A new request replaces the earlier code, so only the latest one for an address can be
        // used.
        s.codes[email] = code;
        return Answer::json({{"success", true},
                             {"message", lang == "en" ? "We sent a code to " + email : "验证码已发到 " + email}});
    }));
    gw.on_workflow("desktop-login-verify", with_state([](State& s, const Call& call) {
        auto email = lower_trim(call.body.value("email", json()));
        auto code = call.body.value("code", json());
        auto it = s.codes.find(email);
        if (it == s.codes.end() || !code.is_string() || code.get<std::string>() != it->second)
            return Answer::json({{"error", call.body.value("lang", "zh") == "en" ? "The code is wrong or has expired"
                                                                                : "验证码不对或已过期"},
                                 {"code", "INVALID_CODE"}},
                                400);
        // A code works once. This comes after the comparison, so a wrong attempt leaves the code
        // in place for another try.
        s.codes.erase(it);
        if (!s.users.count(email)) {
            // A first sign-in makes the account with its personal space.
            User u;
            u.email = email;
            u.profile_id = core::util::new_id();
            u.personal = new_personal();
            // as on the server: an owner's personal space is the default
            // space, the one the desktop enters by forgetting its space
            u.default_personal = true;
            u.redirect = "/mailboxes?welcome=1";
            s.users[email] = u;
        }
        auto answer = s.issue(email);
        // Recorded only here. Session refresh and `issue_token` also issue tokens but do not touch
        // this time.
        s.signed_in[email] = std::chrono::system_clock::now();
        if (auto r = s.users[email].redirect) answer["redirect"] = *r;
        return Answer::json(answer);
    }));
    gw.on_workflow("desktop-session-refresh", with_state([](State& s, const Call& call) {
        auto rt = call.body.value("refresh_token", "");
        auto it = s.refresh.find(rt);
        if (it == s.refresh.end()) return invalid_session();
        // Copied before the erase, which destroys the map entry that `it` points to.
        auto email = it->second;
        // A refresh token works once: the answer carries its successor, and using the old one
        // again gives an invalid session.
        s.refresh.erase(it);
        return Answer::json(s.issue(email));
    }));
    gw.on_workflow("desktop-session-close", with_state([](State& s, const Call& call) {
        auto rt = call.body.value("refresh_token", "");
        // An unknown or already used token is not recorded, but the call still succeeds, so
        // closing twice adds one entry only. The access token is not touched.
        if (s.refresh.erase(rt)) s.revoked.push_back(rt);
        return Answer::json({{"success", true}});
    }));
    gw.on_workflow("desktop-own-workspace", with_state([](State& s, const Call& call) {
        ++s.own_workspace_answers;
        const User* u = s.caller(call);
        if (!u) return invalid_session();
        // Worked out before the write, because `u` points to the same record and would show the
        // new space afterwards. A second call finds the space and answers `created` false.
        // `default_personal` is left as it was, so a user with teams can still start in the first
        // team.
        bool created = !u->personal;
        if (created) s.users[u->email].personal = new_personal();
        return Answer::json({{"success", true}, {"created", created}});
    }));
    gw.on_workflow("desktop-shell", with_state([](State& s, const Call& call) {
        const User* u = s.caller(call);
        if (!u) return invalid_session();
        json answer = shell_answer(*u, call.body);
        // Null for the NO_WORKSPACE and SPACE_FORBIDDEN answers, which then go out unchanged.
        auto* data = answer.contains("data") ? &answer["data"] : nullptr;
        // the apps the active space's organisation has bought and switched on
        if (data && data->contains("enabledAppIds")) {
            // The organisation is that of the active space, not the user's own. Alice working in
            // the "org-b" team gets the apps bought by "org-b".
            const json org = (*data)["activeSpace"].value("organizationId", json());
            for (const auto& p : s.gateway->rows("organization_app_purchases"))
                if (p.value("organization_id", json()) == org && p.value("enabled", false) == true && p.value("app_id", json()).is_string())
                    (*data)["enabledAppIds"].push_back(p["app_id"]);
        }
        // the user's name is the profile's as it stands (a name saved in "My info" included)
        if (data) (*data)["user"]["name"] = profile_name(*s.gateway, u->profile_id, u->name);
        return Answer::json(answer);
    }));
    gw.on_workflow("desktop-teams", with_state([](State& s, const Call& call) {
        const User* who = s.caller(call);
        if (!who) return invalid_session();
        // `caller` returns a const record; this gets the same one for writing. The key exists, so
        // nothing is inserted, and map references stay valid while other users are changed.
        User& u = s.users[who->email];
        const auto method = call.body.value("method", "");
        // The call's outer body carries `method`, `space_id` and the session, and this inner one
        // carries the arguments of the operation.
        const json body = call.body.value("body", json::object());
        const std::string org = org_of_call(u, call.body);
        const std::string my_role = tenant_role_in(u, org);
        // A snapshot taken before any change. `find` returns pointers into it, and they stay valid
        // while the users' own team vectors are edited further down.
        auto all = org_teams(s.users, org);
        auto find = [&](const std::string& id) -> const Team* {
            for (const auto& t : all)
                if (t.id == id) return &t;
            return nullptr;
        };
        // The team must belong to the organisation of the calling space. Then either an owner or
        // admin role in that organisation, or "team_admin" on the caller's own record of the team,
        // is enough. An unknown id gives false.
        auto manageable = [&](const std::string& id) {
            if (!find(id)) return false;
            if (manages_tenant(my_role)) return true;
            const Team* mine = own_team(u, id);
            return mine && mine->chain_role == "team_admin";
        };
        auto mailboxes_of = [&](const std::string& id) {
            return s.gateway->select("mailbox_connections", {{"team_id.eq", id}});
        };
        if (method == "GET") {
            json list = json::array(), manage = json::array(), enter = json::array(), members = json::array(),
                 tenant = json::array(), invites = json::array(), boxes = json::array();
            for (const auto& t : all) {
                const bool in = own_team(u, t.id) != nullptr;
                // Plain members see just the teams they are in, while owners and admins of the
                // organisation see all of them.
                if (!in && !manages_tenant(my_role)) continue;
                // The caller's own record is preferred, because `relationship` comes from the role
                // in it and the snapshot may hold somebody else's.
                json row = team_json(in ? *own_team(u, t.id) : t);
                row["team_type"] = t.team_type;
                row["description"] = s.descriptions.count(t.id) ? s.descriptions[t.id] : std::string();
                list.push_back(std::move(row));
                if (manageable(t.id)) manage.push_back(t.id);
                // owners belong to every team of their organisation
                if (in || my_role == "owner") enter.push_back(t.id);
                // Profile ids already reported for this team. A person with a user record and a
                // row in the gateway's table is listed once, with the role from the user record.
                std::set<std::string> listed;
                for (auto& [email, other] : s.users)
                    if (const Team* m = own_team(other, t.id)) {
                        members.push_back({{"team_id", t.id}, {"profile_id", other.profile_id}, {"role", m->chain_role}});
                        listed.insert(other.profile_id);
                    }
                // members kept only in the server's member table (a seeded team's colleagues)
                for (const auto& row : s.gateway->select("team_members", {{"team_id.eq", t.id}, {"status.eq", "active"}})) {
                    const auto profile = row.value("profile_id", json());
                    if (profile.is_string() && listed.insert(profile.get<std::string>()).second)
                        members.push_back({{"team_id", t.id}, {"profile_id", profile}, {"role", row.value("role", json())}});
                }
                for (const auto& box : mailboxes_of(t.id))
                    boxes.push_back({{"team_id", t.id}, {"email", box.value("email", "")}, {"status", box.value("status", "")}});
            }
            std::set<std::string> in_tenant;
            for (const auto& [email, other] : s.users) {
                auto role = tenant_role_in(other, org);
                if (!role.empty()) {
                    tenant.push_back({{"profile_id", other.profile_id}, {"name", profile_name(*s.gateway, other.profile_id, other.name)}, {"email", other.email},
                                      {"role", role}, {"status", "active"}});
                    in_tenant.insert(other.profile_id);
                }
            }
            // members kept only in the server's membership table, named from their profiles
            for (const auto& row : s.gateway->select("organization_members", {{"organization_id.eq", org}})) {
                const auto profile = row.value("profile_id", json());
                if (!profile.is_string() || !in_tenant.insert(profile.get<std::string>()).second) continue;
                const auto found = s.gateway->select("profiles", {{"id.eq", profile.get<std::string>()}});
                const json person = found.empty() ? json::object() : found.front();
                const auto name = profile_name(*s.gateway, profile.get<std::string>(), text_of(person, "name"));
                tenant.push_back({{"profile_id", profile}, {"name", name}, {"email", person.value("email", json(""))},
                                  {"role", row.value("role", json())}, {"status", row.value("status", json())}});
            }
            for (const auto& i : s.invitations) {
                // An invitation belongs to the organisation of its first team. Expired ones stay
                // in the list with their flag set, until they are used.
                if (!i.pending || i.team.organization_id != org) continue;
                json ids = json::array({i.team.id});
                for (const auto& t : i.more) ids.push_back(t.id);
                invites.push_back({{"id", i.id}, {"email", i.email}, {"team_ids", ids}, {"expired", i.expired},
                                   {"delivery_status", i.delivery}});
            }
            // The kind is "personal" if the call names the caller's personal space or has no
            // `space_id` key at all.
            const bool personal = u.personal && call.body.value("space_id", json()) == json(u.personal->id);
            auto limit = s.team_limit.find(org);
            return Answer::json({{"success", true},
                                 {"teams", list},
                                 {"activeTeamId", call.body.value("space_id", json())},
                                 {"activeSpaceKind", personal || !call.body.contains("space_id") ? "personal" : "team"},
                                 {"manageableTeamIds", manage},
                                 {"enterableTeamIds", enter},
                                 // only an account's owner makes teams in it
                                 {"canCreateTeams", u.personal.has_value()},
                                 {"canManageTenant", manages_tenant(my_role)},
                                 {"chainLimit", limit == s.team_limit.end() ? json(nullptr) : json(limit->second)},
                                 {"teamMembers", members},
                                 {"tenantMembers", tenant},
                                 {"invitations", invites},
                                 {"mailboxes", boxes}});
        }
        const std::string action = body.is_object() ? body.value("action", "") : std::string();
        // Must come before the general POST branch, which creates a team and would refuse a resend
        // for its missing name.
        if (method == "POST" && action == "resendInvite") {
            const auto id = body.value("invitationId", "");
            for (auto& i : s.invitations)
                if (i.id == id && i.pending && manageable(i.team.id)) {
                    i.delivery = "pending";
                    i.expired = false;
                    return Answer::json({{"success", true}});
                }
            return Answer::refused(404, "邀请不存在或已失效");
        }
        if (method == "POST") {
            std::string name = body.is_object() ? std::string(core::util::trim(body.value("name", std::string()))) : std::string();
            if (name.empty()) return Answer::refused(400, "请填写团队名称");
            // The new team goes into the caller's own organisation, whatever space the call came
            // from, so a user without a personal space has nowhere to put it.
            if (!u.personal) return Answer::refused(403, "只有账户所有者可以创建团队");
            std::string type = body.is_object() ? body.value("teamType", "general") : std::string("general");
            static const std::set<std::string> kNewTypes = {"general", "finance", "development", "operations", "sales"};
            if (!kNewTypes.count(type)) return Answer::refused(400, "请选择团队的业务类型");
            const auto& own_org = u.personal->organization_id;
            // Counts distinct teams, not user records, and leaves out the personal space. With a
            // limit of 2 the seeded "org-a" already has two teams, so 2 >= 2 refuses a third.
            if (auto limit = s.team_limit.find(own_org);
                limit != s.team_limit.end() && org_teams(s.users, own_org).size() >= limit->second)
                return Answer::refused(400, fmt::format("团队数量已达上限（{} 个）", limit->second));
            Team t{core::util::new_id(), own_org, name, type, "team_admin", std::string("owner")};
            u.teams.push_back(t);
            // `body` is known to be an object here, because a non-empty name can only have come
            // from one.
            if (body.contains("description") && body["description"].is_string()) s.descriptions[t.id] = body["description"];
            return Answer::json({{"success", true}, {"teamId", t.id}, {"team", team_json(t)}});
        }
        const auto team_id = body.is_object() ? body.value("teamId", "") : std::string();
        // Guards every operation below. Past this line the team is known to be in `all`, so
        // `*find(team_id)` has something to point to.
        if (!manageable(team_id)) return Answer::refused(403, "只有团队管理者可以执行这个操作");
        if (method == "PATCH" && action == "updateMember") {
            const auto profile = body.value("profileId", "");
            const auto role = body.value("role", "");
            if (role != "team_admin" && role != "member" && role != "viewer") return Answer::refused(400, "请选择团队角色");
            for (auto& [email, other] : s.users) {
                if (other.profile_id != profile) continue;
                const auto theirs = tenant_role_in(other, org);
                // Only people who already belong to the organisation can be given a team role this
                // way; others have to be invited.
                if (theirs.empty()) return Answer::refused(400, "这个人不是账户的成员");
                if (theirs == "auditor" && role != "viewer") return Answer::refused(400, "只读审计成员在团队里只能是只读。");
                if (Team* t = own_team(other, team_id)) {
                    t->chain_role = role;
                } else {
                    // The copy comes from some other holder, so both roles in it are replaced: the
                    // team role by the one asked for, the tenant role by what this person has in
                    // the organisation.
                    Team added = *find(team_id);
                    added.chain_role = role;
                    added.tenant_role = theirs;
                    other.teams.push_back(added);
                }
                return Answer::json({{"success", true}});
            }
            return Answer::refused(404, "找不到这个成员");
        }
        if (method == "PATCH") {
            const Team& current = *find(team_id);
            // Fields that are not sent keep their present value, so a call with only a name leaves
            // the type alone.
            auto name = body.value("name", current.name);
            auto type = body.value("teamType", current.team_type);
            // A type change on a team with mailboxes needs `confirmTypeChange`. The question is
            // returned before anything is written, so a rename sent in the same call waits as
            // well. A plain rename never asks.
            if (type != current.team_type && !mailboxes_of(team_id).empty() && body.value("confirmTypeChange", false) != true)
                return Answer::json({{"success", false},
                                     {"needsConfirm", true},
                                     {"error", "这个团队已接入邮箱，改业务类型后新邮件会按新类型分拣，确认要改吗？"}});
            // Every holder has a separate copy, so all of them must be updated. When Bob renames
            // the "org-b" team, Alice's record changes too; otherwise the name shown would depend
            // on whose copy was read.
            for (auto& [email, other] : s.users)
                if (Team* t = own_team(other, team_id)) {
                    t->name = name;
                    t->team_type = type;
                }
            if (body.contains("description") && body["description"].is_string()) s.descriptions[team_id] = body["description"];
            return Answer::json({{"success", true}});
        }
        if (method == "DELETE") {
            // One method does two jobs: with a `profileId` it removes that person from the team,
            // without one it archives the team by removing it from every user. Only archiving is
            // held back by remaining mailboxes.
            auto member = body.value("profileId", "");
            if (member.empty() && !mailboxes_of(team_id).empty())
                return Answer::refused(400, "团队下还有邮箱，先删除这个团队的邮箱再归档");
            for (auto& [email, other] : s.users)
                if (member.empty() || other.profile_id == member)
                    std::erase_if(other.teams, [&](const Team& t) { return t.id == team_id; });
            if (!member.empty()) return Answer::json({{"success", true}});
            return Answer::json({{"success", true}, {"archivedCurrentTeam", call.body.value("space_id", "") == team_id}});
        }
        return Answer::refused(405, "不支持的操作");
    }));
    gw.on_workflow("desktop-team-invite", with_state([](State& s, const Call& call) {
        const User* who = s.caller(call);
        if (!who) return invalid_session();
        User& u = s.users[who->email];
        const json body = call.body.value("body", json::object());
        const std::string org = org_of_call(u, call.body);
        const std::string my_role = tenant_role_in(u, org);
        // the teams: "chains" [{id, role}], else "teamId", else the calling space
        std::vector<std::pair<std::string, std::string>> chosen;
        // A `chains` array takes precedence over `teamId`, and entries without a string id are
        // dropped. If none is left, the call is refused; it does not fall back to the calling
        // space.
        if (body.is_object() && body.contains("chains") && body["chains"].is_array()) {
            for (const auto& c : body["chains"])
                if (c.is_object() && c.value("id", json()).is_string()) chosen.emplace_back(c["id"], c.value("role", "member"));
        } else {
            auto team_id = body.is_object() ? body.value("teamId", "") : std::string();
            if (team_id.empty()) team_id = call.body.value("space_id", "");
            chosen.emplace_back(team_id, body.is_object() ? body.value("role", "member") : std::string("member"));
        }
        if (chosen.empty()) return Answer::refused(400, "请至少选择一个团队");
        // Collected in full before anything is stored, so one team the caller may not invite to
        // refuses the whole call and leaves no partial invitation.
        std::vector<Team> teams;
        for (const auto& [id, role] : chosen) {
            const Team* found = nullptr;
            for (const auto& t : org_teams(s.users, org))
                if (t.id == id) found = &t;
            Team* mine = own_team(u, id);
            const bool may = (found && manages_tenant(my_role)) || (mine && mine->chain_role == "team_admin");
            if (!may) return Answer::refused(403, "只有团队管理者可以邀请成员");
            Team theirs = mine ? *mine : *found;
            // The invitee gets the team role from the request, and the inviter's side of the
            // record must not leak through: a copied "owner" would make `tenant_role_in` report
            // the newcomer as an owner.
            theirs.chain_role = role;
            theirs.tenant_role.reset();
            teams.push_back(theirs);
        }
        auto email = lower_trim(body.value("email", json()));
        if (email.find('@') == std::string::npos) return Answer::refused(400, "请填写正确的邮箱");
        // a member of the account already: added at once
        if (auto known = s.users.find(email); known != s.users.end() && !tenant_role_in(known->second, org).empty()) {
            for (auto t : teams) {
                if (own_team(known->second, t.id)) continue;
                t.tenant_role = tenant_role_in(known->second, org);
                known->second.teams.push_back(t);
            }
            return Answer::json({{"success", true}, {"directAdded", true}});
        }
        State::Invitation inv{core::util::new_id(), email, teams.front()};
        inv.more.assign(teams.begin() + 1, teams.end());
        // delivery as the stand-in's mail service has it: addresses at
        // "instant.test" get the mail at once, at "bounce.test" never
        const auto domain = email.substr(email.find('@') + 1);
        inv.delivery = domain == "instant.test" ? "sent" : domain == "bounce.test" ? "failed" : "pending";
        s.invitations.push_back(inv);
        json answer = {{"success", true},
                       {"invitation", {{"id", inv.id}, {"email", email}, {"teamId", inv.team.id}}},
                       {"invitePath", "/invite/" + inv.id}};
        if (inv.delivery == "sent") answer["emailSent"] = true;
        else if (inv.delivery == "failed") answer["emailError"] = "收件服务器拒收了邀请邮件";
        else answer["emailQueued"] = true;
        return Answer::json(answer);
    }));
    gw.on_workflow("desktop-invitations", with_state([](State& s, const Call& call) {
        const User* who = s.caller(call);
        if (!who) return invalid_session();
        const bool en = call.body.value("lang", "zh") == "en";
        if (call.body.value("method", "") == "GET") {
            json list = json::array();
            for (const auto& i : s.invitations)
                if (i.pending && i.email == who->email)
                    list.push_back({{"id", i.id}, {"teamId", i.team.id}, {"teamName", i.team.name}, {"role", i.team.chain_role}});
            return Answer::json({{"invitations", list}});
        }
        const json body = call.body.value("body", json::object());
        const auto id = body.is_object() ? body.value("invitationId", "") : std::string();
        for (auto& i : s.invitations) {
            // Somebody else's invitation is passed over just like an unknown or used one, so the
            // 404 at the end does not reveal which case it was.
            if (i.id != id || !i.pending || i.email != who->email) continue;
            i.pending = false;
            User& u = s.users[who->email];
            // A team the user already holds is left as it is, keeping its present role. The
            // invitation is used up either way.
            if (!own_team(u, i.team.id)) u.teams.push_back(i.team);
            return Answer::json({{"success", true}, {"teamId", i.team.id}});
        }
        return Answer::refused(404, en ? "The invitation is no longer valid" : "邀请不存在或已失效");
    }));
    std::weak_ptr<State> credit_state = state_;
    // Registered separately because an RPC handler gets bare JSON arguments and returns JSON, so
    // `with_state` does not fit. It locks the State in the same way and asks for no session.
    gw.on_rpc("check_ai_token_balance", [credit_state](const json& args) -> json {
        auto st = credit_state.lock();
        if (!st) return json{{"available", false}};
        std::lock_guard lock(st->mu);
        auto it = st->credit.find(args.value("p_tenant_id", ""));
        return json{{"available", it == st->credit.end() || it->second}};
    });
}

// Nothing is unregistered from the gateway. Once the State is gone the workflow handlers answer
// 404 and the credit RPC reports no credit.
Accounts::~Accounts() = default;

void Accounts::set_token_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(state_->mu);
    // Applies to tokens issued from now on; those already granted are not granted again.
    state_->lifetime = lifetime;
}

std::optional<Accounts::Space> Accounts::space_of(const Call& call) const {
    std::lock_guard lock(state_->mu);
    const User* u = state_->caller(call);
    if (!u) return std::nullopt;
    // The call may come straight from a test or another handler, so its body need not be an object
    // here.
    auto asked = call.body.is_object() && call.body.contains("space_id") && call.body["space_id"].is_string()
                     ? call.body["space_id"].get<std::string>()
                     : std::string();
    if (asked.empty()) {
        // Without a requested space the personal one comes first and then the first team;
        // `default_personal` plays no part. A requested space the user does not hold gives no
        // result, with no fallback.
        if (u->personal) return Space{u->personal->organization_id, u->personal->id};
        if (!u->teams.empty()) return Space{u->teams.front().organization_id, u->teams.front().id};
        return std::nullopt;
    }
    if (u->personal && u->personal->id == asked) return Space{u->personal->organization_id, asked};
    for (const auto& t : u->teams)
        if (t.id == asked) return Space{t.organization_id, asked};
    return std::nullopt;
}

std::optional<Accounts::Member> Accounts::member_of(const Call& call) const {
    // Done before the lock below, because `space_of` takes the same mutex and would otherwise
    // deadlock.
    auto space = space_of(call);
    if (!space) return std::nullopt;
    std::lock_guard lock(state_->mu);
    // The lock was free for a moment after `space_of`, so the session and the space are looked up
    // again and may by now be gone.
    const User* u = state_->caller(call);
    if (!u) return std::nullopt;
    // Points into the user's record, which cannot change while the lock is held. The personal
    // space is put first and then handled like a team.
    std::vector<const Team*> held;
    if (u->personal) held.push_back(&*u->personal);
    for (const auto& t : u->teams) held.push_back(&t);
    for (const Team* t : held)
        if (t->id == space->team_id)
            return Member{u->profile_id, u->email, t->organization_id, t->id, t->chain_role, t->tenant_role.value_or("")};
    return std::nullopt;
}

// Gives profile ids in order of email. It reads user records only, so people found just in the
// gateway's `team_members` table are missing; for a personal space the result is its owner.
std::vector<std::string> Accounts::members_of(const std::string& team_id) const {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> out;
    for (const auto& [email, u] : state_->users) {
        bool in = u.personal && u.personal->id == team_id;
        for (const auto& t : u.teams) in = in || t.id == team_id;
        if (in) out.push_back(u.profile_id);
    }
    return out;
}

// Returns a copy, so later calls do not change it. The email must match the stored key exactly.
std::optional<Accounts::User> Accounts::user(const std::string& email) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->users.find(email);
    return it == state_->users.end() ? std::nullopt : std::optional<User>(it->second);
}

std::optional<std::chrono::system_clock::time_point> Accounts::signed_in_at(const std::string& email) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->signed_in.find(email);
    return it == state_->signed_in.end() ? std::nullopt : std::optional(it->second);
}

void Accounts::add(User user) {
    std::lock_guard lock(state_->mu);
    auto key = user.email;
    // Replaces any record with the same email as a whole. Tokens, codes and invitations refer to
    // the email, so they carry on with the new record.
    state_->users[key] = std::move(user);
}

void Accounts::add(const json& j) {
    User u;
    // Lower-cased to match what the sign-in handlers look up. The overload that takes a User
    // stores the email just as given.
    u.email = core::util::to_lower(j.value("email", ""));
    u.profile_id = j.value("profileId", core::util::new_id());
    u.name = j.value("name", "");
    if (j.contains("personal") && j["personal"].is_object()) u.personal = team_of(j["personal"]);
    if (j.contains("teams") && j["teams"].is_array())
        for (const auto& t : j["teams"]) u.teams.push_back(team_of(t));
    u.desktop_screening = j.value("desktopScreening", false);
    if (auto m = j.find("minDesktopVersion"); m != j.end() && m->is_string()) u.min_desktop_version = m->get<std::string>();
    // False when absent, unlike an account made by a first sign-in, which starts with true.
    u.default_personal = j.value("defaultPersonal", false);
    if (j.contains("redirect") && j["redirect"].is_string()) u.redirect = j["redirect"].get<std::string>();
    if (j.contains("code") && j["code"].is_string()) u.code = j["code"].get<std::string>();
    // The other overload takes the lock, so this one must not hold it.
    add(std::move(u));
}

// Has a value only between a code request and the sign-in that uses it. A seeded user's fixed code
// shows up here only after a request, too.
std::optional<std::string> Accounts::code_for(const std::string& email) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->codes.find(email);
    return it == state_->codes.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::vector<std::string> Accounts::revoked() const {
    std::lock_guard lock(state_->mu);
    return state_->revoked;
}

std::size_t Accounts::own_workspace_answers() const {
    std::lock_guard lock(state_->mu);
    return state_->own_workspace_answers;
}

// The latest access token, from a sign-in, a refresh or `issue_token`. It is not cleared when it
// runs out or when the session is closed.
std::optional<std::string> Accounts::access_token_of(const std::string& email) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->last_access.find(email);
    return it == state_->last_access.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// A session without the code step. It also creates a refresh token, but leaves `signed_in_at`
// unchanged and does not check that the email has an account.
std::string Accounts::issue_token(const std::string& email) {
    std::lock_guard lock(state_->mu);
    return state_->issue(email)["access_token"].get<std::string>();
}

// The team is stored with the roles given, and that record is what the invitee receives. The email
// is kept as written, so use the account's exact spelling, which is lower case for accounts made
// by sign-in.
std::string Accounts::invite(const std::string& email, Team team) {
    std::lock_guard lock(state_->mu);
    State::Invitation inv{core::util::new_id(), email, std::move(team)};
    state_->invitations.push_back(inv);
    return inv.id;
}

// Checked only when a team is created. Teams already over the limit stay, and 0 stops all new
// ones.
void Accounts::set_team_limit(const std::string& organization_id, std::size_t most) {
    std::lock_guard lock(state_->mu);
    state_->team_limit[organization_id] = most;
}

std::string Accounts::invite(const std::string& email, const std::vector<std::string>& team_ids, std::string delivery, bool expired) {
    std::lock_guard lock(state_->mu);
    std::vector<Team> teams;
    for (const auto& id : team_ids) {
        std::optional<Team> found;
        for (const auto& [who, u] : state_->users)
            for (const auto& t : u.teams)
                if (t.id == id) found = t;
        // One unknown team, like an empty list, gives an empty id and stores no invitation, so
        // callers can test the result.
        if (!found) return {};
        found->chain_role = "member";
        found->tenant_role.reset();
        teams.push_back(*found);
    }
    if (teams.empty()) return {};
    State::Invitation inv{core::util::new_id(), email, teams.front()};
    inv.more.assign(teams.begin() + 1, teams.end());
    inv.delivery = std::move(delivery);
    inv.expired = expired;
    state_->invitations.push_back(inv);
    return inv.id;
}

void Accounts::set_credit(const std::string& organization_id, bool available) {
    std::lock_guard lock(state_->mu);
    state_->credit[organization_id] = available;
}

// Two owners with overlapping teams: Alice runs "org-a" and is a plain member of one team in
// "org-b", which Bob owns. That gives tests both sides of a right, such as Bob being able to
// rename that team and Alice not. The shared team appears twice and must keep the same id, name
// and type in both places.
json cast_json() {
    auto team = [](const char* id, const char* org, const char* name, const char* chain, const char* tenant) {
        return json{{"id", id}, {"organizationId", org}, {"name", name}, {"teamType", "general"},
                    {"chainRole", chain}, {"tenantRole", tenant}};
    };
    return json{{"accounts",
                 {{{"email", "alice@example.com"},
                   {"profileId", "p-alice"},
                   {"defaultPersonal", true},
                   {"name", "Alice"},
                   {"code", "123456"},
                   {"personal", team(kPersonalA, "org-a", "", "team_admin", "owner")},
                   {"teams", {team(kTeamA1, "org-a", "销售一组", "team_admin", "owner"),
                              team(kTeamA2, "org-a", "销售二组", "team_admin", "owner"),
                              team(kTeamB1, "org-b", "财务", "member", "member")}}},
                  {{"email", "bob@example.com"},
                   {"profileId", "p-bob"},
                   {"defaultPersonal", true},
                   {"name", "Bob"},
                   {"code", "123456"},
                   {"personal", team(kPersonalB, "org-b", "", "team_admin", "owner")},
                   {"teams", {team(kTeamB1, "org-b", "财务", "team_admin", "owner")}}}}}};
}

// Calling it again puts both users back to their seeded records, dropping teams they gained since;
// sessions, codes and invitations remain.
void add_cast(Accounts& accounts) {
    const json cast = cast_json();  // the loop below must not run over a temporary
    for (const auto& user : cast["accounts"]) accounts.add(user);
}

}  // namespace tidepost::testsupport

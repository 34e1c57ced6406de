#include "support/accounts.hpp"

#include "util.hpp"

#include <fmt/core.h>

#include <map>
#include <mutex>

namespace tidepost::testsupport {

using json = nlohmann::json;

struct Accounts::State {
    mutable std::mutex mu;
    std::map<std::string, User> users;
    std::map<std::string, std::string> codes;    // email -> code
    std::map<std::string, std::string> devices;  // email -> device name
    std::map<std::string, std::string> access;   // access token -> email
    std::map<std::string, std::string> refresh;  // refresh token -> email
    std::map<std::string, std::string> last_access;  // email -> access token
    std::vector<std::string> revoked;
    std::int64_t lifetime = 3600;
    std::uint64_t serial = 0;

    // Issues a fresh pair for `email` (lock held).
    json issue(const std::string& email) {
        ++serial;
        std::string at = fmt::format("at-{}-{}", serial, util::new_id().substr(0, 8));
        std::string rt = "rt-" + util::new_id() + util::new_id().substr(0, 4);
        access[at] = email;
        last_access[email] = at;
        refresh[rt] = email;
        return {{"success", true}, {"access_token", at}, {"refresh_token", rt}, {"expires_in", lifetime}};
    }

    // The user a workflow call speaks for (lock held).
    const User* caller(const Call& call) const {
        std::optional<std::string> token = call.token;
        if (!token && call.body.is_object() && call.body.contains("access_token") && call.body["access_token"].is_string())
            token = call.body["access_token"].get<std::string>();
        if (!token) return nullptr;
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
    return util::to_lower(util::trim(v.get<std::string>()));
}

json team_json(const Accounts::Team& t) {
    return {{"id", t.id}, {"name", t.name}, {"organizationId", t.organization_id}, {"teamType", t.team_type},
            {"relationship", "member"}};
}

json active_json(const Accounts::Team& t, const std::string& kind, const std::string& chain,
                 const std::optional<std::string>& tenant) {
    return {{"id", t.id},
            {"organizationId", t.organization_id},
            {"teamType", t.team_type},
            {"spaceKind", kind},
            {"chainRole", chain},
            {"tenantRole", tenant ? json(*tenant) : json()}};
}

json shell_answer(const Accounts::User& u, const json& body) {
    if (!u.personal && u.teams.empty())
        return {{"success", false}, {"code", "NO_WORKSPACE"}, {"message", "no workspace"}};
    json active;
    auto space = body.is_object() && body.contains("space_id") && body["space_id"].is_string()
                     ? std::optional<std::string>(body["space_id"].get<std::string>())
                     : std::nullopt;
    if (space) {
        if (u.personal && u.personal->id == *space) {
            active = active_json(*u.personal, "personal", "team_admin", std::string("owner"));
        } else {
            for (const auto& t : u.teams)
                if (t.id == *space) active = active_json(t, "team", t.chain_role, t.tenant_role);
        }
        if (active.is_null())
            return {{"success", false}, {"code", "SPACE_FORBIDDEN"}, {"message", "你已经不在这个空间了"}};
    } else if (!u.teams.empty()) {
        const auto& t = u.teams.front();
        active = active_json(t, "team", t.chain_role, t.tenant_role);
    } else {
        active = active_json(*u.personal, "personal", "team_admin", std::string("owner"));
    }
    json spaces = json::array();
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
                 {"minDesktopVersion", nullptr},
                 {"inboxPushDelaySeconds", nullptr}};
    if (!(body.is_object() && body.value("skip_extras", false))) {
        data["enabledAppIds"] = json::array();
        data["aiPointsAvailable"] = true;
    }
    return {{"success", true}, {"data", data}};
}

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

}  // namespace

Accounts::Accounts(Gateway& gw) : state_(std::make_shared<State>()) {
    std::weak_ptr<State> weak = state_;
    auto with_state = [weak](auto fn) {
        return [weak, fn](const Call& raw) -> Answer {
            Call call = raw;
            if (!call.body.is_object()) call.body = json::object();
            auto s = weak.lock();
            if (!s) return Answer::json({{"error", "WORKFLOW_NOT_FOUND"}}, 404);
            std::lock_guard lock(s->mu);
            return fn(*s, call);
        };
    };
    gw.on_workflow("desktop-login-code-request", with_state([](State& s, const Call& call) {
        auto email = lower_trim(call.body.value("email", json()));
        auto lang = call.body.value("lang", "zh");
        if (email.find('@') == std::string::npos)
            return Answer::json({{"error", lang == "en" ? "Enter a valid e-mail address" : "请输入正确的邮箱地址"},
                                 {"code", "INVALID_EMAIL"}},
                                400);
        auto known = s.users.find(email);
        auto code = known != s.users.end() && known->second.code
                        ? *known->second.code
                        : fmt::format("{:06}", 100000 + (++s.serial * 7919) % 900000);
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
        s.codes.erase(it);
        if (call.body.contains("device_name") && call.body["device_name"].is_string())
            s.devices[email] = call.body["device_name"].get<std::string>();
        if (!s.users.count(email)) {
            // A first sign-in makes the account with its personal space.
            User u;
            u.email = email;
            u.profile_id = util::new_id();
            u.personal = Team{util::new_id(), util::new_id(), "", "general", "team_admin", std::string("owner")};
            u.redirect = "/mailboxes?welcome=1";
            s.users[email] = u;
        }
        auto answer = s.issue(email);
        if (auto r = s.users[email].redirect) answer["redirect"] = *r;
        return Answer::json(answer);
    }));
    gw.on_workflow("desktop-session-refresh", with_state([](State& s, const Call& call) {
        auto rt = call.body.value("refresh_token", "");
        auto it = s.refresh.find(rt);
        if (it == s.refresh.end()) return invalid_session();
        auto email = it->second;
        s.refresh.erase(it);
        return Answer::json(s.issue(email));
    }));
    gw.on_workflow("desktop-session-close", with_state([](State& s, const Call& call) {
        auto rt = call.body.value("refresh_token", "");
        if (s.refresh.erase(rt)) s.revoked.push_back(rt);
        return Answer::json({{"success", true}});
    }));
    gw.on_workflow("desktop-own-workspace", with_state([](State& s, const Call& call) {
        const User* u = s.caller(call);
        if (!u) return invalid_session();
        bool created = !u->personal;
        if (created)
            s.users[u->email].personal =
                Team{util::new_id(), util::new_id(), "", "general", "team_admin", std::string("owner")};
        return Answer::json({{"success", true}, {"created", created}});
    }));
    gw.on_workflow("desktop-shell", with_state([](State& s, const Call& call) {
        const User* u = s.caller(call);
        if (!u) return invalid_session();
        return Answer::json(shell_answer(*u, call.body));
    }));
}

Accounts::~Accounts() = default;

void Accounts::add(User user) {
    std::lock_guard lock(state_->mu);
    auto key = user.email;
    state_->users[key] = std::move(user);
}

void Accounts::add(const json& j) {
    User u;
    u.email = util::to_lower(j.value("email", ""));
    u.profile_id = j.value("profileId", util::new_id());
    u.name = j.value("name", "");
    if (j.contains("personal") && j["personal"].is_object()) u.personal = team_of(j["personal"]);
    if (j.contains("teams") && j["teams"].is_array())
        for (const auto& t : j["teams"]) u.teams.push_back(team_of(t));
    u.desktop_screening = j.value("desktopScreening", false);
    if (j.contains("redirect") && j["redirect"].is_string()) u.redirect = j["redirect"].get<std::string>();
    if (j.contains("code") && j["code"].is_string()) u.code = j["code"].get<std::string>();
    add(std::move(u));
}

std::optional<std::string> Accounts::code_for(const std::string& email) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->codes.find(email);
    return it == state_->codes.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void Accounts::set_lifetime(std::int64_t seconds) {
    std::lock_guard lock(state_->mu);
    state_->lifetime = seconds;
}

std::vector<std::string> Accounts::revoked() const {
    std::lock_guard lock(state_->mu);
    return state_->revoked;
}

std::optional<std::string> Accounts::device_of(const std::string& email) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->devices.find(email);
    return it == state_->devices.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<std::string> Accounts::access_token_of(const std::string& email) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->last_access.find(email);
    return it == state_->last_access.end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace tidepost::testsupport

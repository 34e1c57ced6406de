// The integrations tests' world: the whole gateway stand-in, a team "销售组"
// of organisation "org-1" whose manager (not an organisation admin), plain
// member and organisation owner (also a manager) can each be signed in,
// their profiles and active memberships, and helpers that send a local API
// request through the router as the page does.
#pragma once

#include "api/http.hpp"
#include "api/route.hpp"
#include "mail/mailbox.hpp"
#include "server/serverdb.hpp"
#include "server/session.hpp"
#include "server/zentrel.hpp"
#include "support/api_state.hpp"
#include "support/signed_in.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <utility>

namespace tidepost::integrations {

inline const std::string kOrg = "11111111-0000-4000-8000-000000000001";
inline const std::string kTeam = "22222222-0000-4000-8000-000000000001";
inline const std::string kOtherTeam = "22222222-0000-4000-8000-000000000002";
inline const std::string kPersonal = "22222222-0000-4000-8000-000000000003";
inline const std::string kLead = "aaaaaaaa-0000-4000-8000-000000000001";
inline const std::string kMember = "aaaaaaaa-0000-4000-8000-000000000002";
inline const std::string kOwner = "aaaaaaaa-0000-4000-8000-000000000003";
inline const std::string kGone = "aaaaaaaa-0000-4000-8000-000000000004";

class Integrations : public ::testing::Test {
protected:
    testsupport::SignedInWorld w;
    // A reference into w, so w has to stay declared above it: members are initialised in the order
    // of declaration.
    testsupport::Gateway& gw = w.gw;

    Integrations() {
        using nlohmann::json;
        testsupport::log_text();
        // Every id other than kTeam gets the second team's name, the personal team included.
        auto team = [](const std::string& id, const std::string& chain, const std::string& tenant, const std::string& type = "general") {
            return json{{"id", id}, {"organizationId", kOrg}, {"name", id == kTeam ? "销售组" : "其它组"},
                        {"teamType", type}, {"chainRole", chain}, {"tenantRole", tenant}};
        };
        auto user = [&](const std::string& name, const std::string& profile, const std::string& chain, const std::string& tenant) {
            return json{{"email", name + "@example.com"}, {"profileId", profile}, {"name", name},
                        {"teams", {team(kTeam, chain, tenant)}}};
        };
        // The manager leads the team but is a plain member of the organisation; the owner below
        // holds both roles. Tests of organisation settings depend on this difference.
        w.accounts.add(user("lead", kLead, "team_admin", "member"));
        w.accounts.add(user("member", kMember, "member", "member"));
        w.accounts.add(user("owner", kOwner, "team_admin", "owner"));
        // An account with no shared teams, just a personal one. It reuses the profile id kGone,
        // whose seeded profile row carries another name and e-mail.
        json personal = user("solo", kGone, "team_admin", "owner");
        personal["teams"] = json::array();
        personal["personal"] = team(kPersonal, "team_admin", "owner");
        personal["defaultPersonal"] = true;
        w.accounts.add(personal);
        gw.seed("teams", {{{"id", kTeam}, {"organization_id", kOrg}, {"name", "销售组"}},
                          {{"id", kOtherTeam}, {"organization_id", kOrg}, {"name", "其它组"}}});
        for (const auto& [id, name] : {std::pair{kLead, "lead"}, {kMember, "member"}, {kOwner, "owner"}, {kGone, "gone"}})
            gw.seed("profiles", {{{"id", id}, {"email", std::string(name) + "@example.com"}, {"display_name", name}}});
        membership(kLead, "team_admin");
        membership(kMember, "member");
        membership(kOwner, "team_admin");
        // The one membership that is not active, for tests that must leave out or refuse people
        // who have left.
        membership(kGone, "member", "left");
        // Comes last, so the accounts and rows are in place by then. A derived constructor runs
        // after this and may sign in again.
        sign_in("lead");
    }

    // The row id joins profile and team, so one profile can belong to several teams without
    // sharing an id.
    void membership(const std::string& profile, const std::string& role, const std::string& status = "active",
                    const std::string& team = kTeam) {
        gw.seed("team_members", {{{"id", "tm-" + profile + team}, {"organization_id", kOrg}, {"team_id", team},
                                  {"profile_id", profile}, {"role", role}, {"status", status}}});
    }

    // Starts out signed in as "{name}@example.com" with a fresh state.
    void sign_in(const std::string& name) {
        const auto home = w.dir / ("state-" + name + std::to_string(++states_));
        std::filesystem::create_directories(home);
        // This replaces the whole state, so the services below must be set again after it; setting
        // them earlier would lose them.
        w.state = testsupport::make_state(home);
        w.state.gateway = std::make_shared<server::zentrel::Zentrel>(gw.origin(), gw.project());
        w.state.server_db = std::make_shared<server::serverdb::ServerDb>(gw.table_base());
        // The session file takes the same number as the state directory. With a shared file, a new
        // sign-in could pick up the session of the person before.
        w.state.session = std::make_shared<server::session::Session>(
            w.state.gateway->workflow_base(), server::session::Persistence::in_file(w.dir / ("session-" + std::to_string(states_))));
        w.state.mailboxes = std::make_shared<mail::MailboxCache>();
        // Must follow the assignments above, because the sign-in is meant for the new session and
        // not the one just replaced.
        w.signed_in_as(name + "@example.com");
    }

    // One request through the router, as the page sends it.
    std::pair<int, nlohmann::json> call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
        auto req = testsupport::SignedInWorld::request(method, path, body);
        return answer(api::route(w.state, req));
    }
    // Sends the body as the given text, for cases where the spelling matters, such as 570.0
    // against 570, which a JSON value built in the test might not preserve. The parsed request is
    // dereferenced at once, so method and path must form a valid request.
    std::pair<int, nlohmann::json> call_raw(const std::string& method, const std::string& path, std::string body) {
        api::http::Request r{method, "/api/" + path, {}, std::move(body)};
        return answer(api::route(w.state, *api::http::Req::from_http(std::move(r))));
    }
    // Brings both outcomes to one shape, so a refusal can be compared like a success. A success
    // that is not JSON gives status 0 and a null body, which fails any check for a real status.
    static std::pair<int, nlohmann::json> answer(const api::http::Result& r) {
        if (!r) return {r.error().status, r.error().body()};
        const auto* j = r->as_json();
        return {j ? j->status : 0, j ? j->value : nlohmann::json()};
    }

    // The workflow bodies the stand-in received for `name`.
    std::vector<nlohmann::json> workflow_calls(const std::string& name) const {
        std::vector<nlohmann::json> out;
        // Parsing without exceptions: a body that is not JSON becomes a discarded value in the
        // list and does not end the test here, so the count still matches the requests.
        for (const auto& l : gw.log_for(gw.workflow_path(name))) out.push_back(nlohmann::json::parse(l.body, nullptr, false));
        return out;
    }
    // The requests to a table, by method ("" for all).
    std::size_t requests_to(const std::string& table, const std::string& method = "") const {
        std::size_t n = 0;
        // The comparison adds 0 or 1; an empty method counts each logged request to the table.
        for (const auto& l : gw.log_for(gw.table_path(table))) n += method.empty() || l.method == method;
        return n;
    }

private:
    // Initialised before the constructor body runs, which matters because that body already calls
    // sign_in.
    int states_ = 0;
};

}  // namespace tidepost::integrations

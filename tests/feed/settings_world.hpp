// Ann signed in through the real routes against the stand-in, in her
// personal space or in a team space of organisation "org-1" with the roles a
// test asks for; helpers to call the local API and read the stand-in's rows.
#pragma once

#include "account/shell.hpp"
#include "api/route.hpp"
#include "support/signed_in.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace tidepost::feed::settings_fixture {

inline const std::string kOrg = "org-1";
inline const std::string kTeam = "33333333-3333-4333-8333-333333333333";
inline const std::string kAnn = "profile-ann";

struct SettingsWorld {
    testsupport::SignedInWorld world;

    // Signs Ann in; in a team space she holds `chain` there and `tenant` in the organisation.
    void sign_in(bool personal, const std::string& tenant = "owner", const std::string& chain = "team_admin") {
        testsupport::Accounts::Team team{kTeam, kOrg, "Sales", "general", chain, tenant};
        testsupport::Accounts::User ann;
        ann.email = "ann@example.test";
        ann.profile_id = kAnn;
        ann.name = "Ann";
        if (personal) {
            ann.personal = team;
            ann.default_personal = true;
        } else {
            ann.teams.push_back(team);
        }
        world.accounts.add(ann);
        if (auto r = world.sign_in(ann.email); !r) throw std::runtime_error("sign-in failed: " + r.error().message);
        if (world.state.sync_wake) (void)world.state.sync_wake->wait_for(std::chrono::milliseconds(0));
        // the shell answer cached, as the page's first request leaves it
        if (auto s = account::shell::scope(world.state); !s) throw std::runtime_error("no shell: " + s.error().message);
    }

    api::http::Result call(const std::string& method, const std::string& path, nlohmann::json body = nullptr,
                           const std::string& lang = "zh") {
        return api::route(world.state, testsupport::SignedInWorld::request(method, path, std::move(body), lang));
    }

    // The answer's JSON, or "{status} {message}" as a text for a failure.
    nlohmann::json answer(const api::http::Result& r) {
        if (!r) return std::to_string(r.error().status) + " " + r.error().message;
        return r->as_json()->value;
    }

    std::size_t writes(const std::string& table) const {
        std::size_t n = 0;
        for (const auto& l : world.gw.log())
            if (l.method != "GET" && l.path.ends_with("/" + table)) ++n;
        return n;
    }
};

}  // namespace tidepost::feed::settings_fixture

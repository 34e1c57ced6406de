// The world of the plug-in tests that go through the local API: ann signed
// in against the stand-in in a team or her personal space, the space's
// team row (so AI calls find who pays), and helpers to seed mail and call
// the routes.
#pragma once

#include "account/remote.hpp"
#include "api/route.hpp"
#include "core/util.hpp"
#include "support/mail_space.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

namespace tidepost::scenes::fixture {

inline const std::string kOrg = "0a000000-0000-4000-8000-000000000001";
inline const std::string kTeam = "33333333-3333-4333-8333-333333333333";
inline const std::string kProfile = "ad000000-0000-4000-8000-000000000001";  // ann

inline std::string mail_id(int n) { return fmt::format("e0000000-0000-4000-8000-{:012}", n); }

class SceneWorld : public ::testing::Test {
protected:
    testsupport::SignedInWorld world;
    testsupport::SpaceSpec space;

    void enter_as(std::string role, bool personal = false) {
        space.organization_id = kOrg;
        space.team_id = kTeam;
        space.role = std::move(role);
        space.personal = personal;
        space.profile_id = kProfile;
        testsupport::sign_in_to(world, space);
        world.gw.seed("teams", {{{"id", kTeam}, {"organization_id", kOrg}, {"name", "组"}, {"status", "active"}}});
    }
    account::remote::Remote remote() {
        auto r = account::remote::connect(world.state);
        if (!r) throw std::runtime_error(r.error().message);
        return *r;
    }
    api::http::Result call(std::string method, std::string path, nlohmann::json body = nullptr,
                           std::string lang = "zh") {
        return api::route(world.state, testsupport::SignedInWorld::request(method, path, body, lang));
    }
    // The JSON answer of a call that must succeed.
    nlohmann::json ok(std::string method, std::string path, nlohmann::json body = nullptr) {
        auto r = call(std::move(method), std::move(path), std::move(body));
        if (!r) throw std::runtime_error(fmt::format("{} {}", r.error().status, r.error().message));
        return r->as_json()->value;
    }
    // An e-mail of the space received `age` ago.
    nlohmann::json email(int n, std::string sender, std::string subject,
                         std::chrono::system_clock::duration age = std::chrono::hours(1)) {
        return {{"id", mail_id(n)},
                {"organization_id", kOrg},
                {"team_id", kTeam},
                {"sender_address", std::move(sender)},
                {"sender_name", fmt::format("Sender {}", n)},
                {"subject", std::move(subject)},
                {"body_preview", fmt::format("preview {}", n)},
                {"received_at", core::util::iso_millis(std::chrono::system_clock::now() - age)}};
    }
};

}  // namespace tidepost::scenes::fixture

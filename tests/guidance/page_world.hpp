// The guidance page tests' world: the screening world (Sam, a team manager,
// signed in; the stand-in with the screening tables, the guidance versions
// and the screening workflow) with helpers that call the page's handlers
// and read the team's versions as the stand-in holds them.
#pragma once

#include "guidance/page/items.hpp"
#include "guidance/page/overview.hpp"
#include "guidance/page/rescreen.hpp"
#include "guidance/page/trial.hpp"
#include "screening/world.hpp"
#include "support/signed_in.hpp"

#include <gtest/gtest.h>

namespace tidepost::guidance::testing {

using nlohmann::json;
using screening::testing::kOrg;
using screening::testing::kTeam;

struct PageWorld : screening::testing::World {
    static api::http::Req post(const std::string& path, json body) {
        return testsupport::SignedInWorld::request("POST", path, std::move(body));
    }

    api::http::Result items(json body) { return page::items(state, post("ai-guidance/items", std::move(body))); }

    // Runs an item action that must succeed.
    void act(json body) {
        auto r = items(body);
        ASSERT_TRUE(r) << body.dump() << ": " << r.error().message;
    }

    json version(const std::string& status) {
        auto rows = gw.select("ai_guidance_versions", {{"team_id.eq", kTeam}, {"status.eq", status}});
        return rows.empty() ? json() : rows.front();
    }
    std::vector<std::string> notes(const std::string& status) {
        std::vector<std::string> out;
        const auto v = version(status);
        if (v.is_null()) return out;
        for (const auto& e : v["content"]["examples"]) out.push_back(e["expected"]["note"].get<std::string>());
        return out;
    }

    std::string seed(json content, const std::string& status = "active", std::int64_t no = 1) {
        return testsupport::seed_guidance_version(gw, kOrg, kTeam, std::move(content), status, no);
    }

    // A member of the team who is not a manager, signed in instead of Sam.
    void as_member() {
        w.accounts.add(json{{"email", "mia@example.com"},
                            {"profileId", "p-mia"},
                            {"name", "Mia"},
                            {"code", "123456"},
                            {"teams",
                             {{{"id", kTeam}, {"organizationId", kOrg}, {"name", "组"}, {"chainRole", "member"},
                               {"tenantRole", "member"}}}}});
        w.signed_in_as("mia@example.com");
    }
};

// An item in the page's input form.
inline json item(const std::string& domain, const std::string& note, json action = "fyi", json importance = nullptr) {
    return {{"sender_domain", domain}, {"subject", ""}, {"action_type", action}, {"importance", importance}, {"note", note}};
}

// The stored form of the same item.
inline json stored(const std::string& domain, const std::string& note, const std::string& action = "fyi") {
    return {{"sender_domain", domain}, {"subject", ""}, {"expected", {{"action_type", action}, {"note", note}}}};
}

inline json content_of(json examples) {
    return {{"background", "外贸"}, {"sender_notes", json::array()}, {"strict_prefs", ""}, {"examples", std::move(examples)}};
}

inline std::string key_of(const json& page_item) { return content::example_key(*content::read_one_example(page_item)); }

}  // namespace tidepost::guidance::testing

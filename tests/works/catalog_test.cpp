// The plug-ins a space sees, against the stand-in: the name map (pinned
// version names even when empty, ids looked up as written, built-in ids
// ignored) and the switched-on pairs (version fallbacks, skipped plug-ins,
// nothing read past switched-off rows); and the workbench summary of the
// personal space, which lists the enabled built-in apps and their works.
#include "scenes/catalog/catalog.hpp"

#include "account/shell.hpp"
#include "api/route.hpp"
#include "support/api_state.hpp"
#include "support/mail_space.hpp"

#include <gtest/gtest.h>

namespace tidepost::scenes::catalog {
namespace {

using nlohmann::json;
const std::string kTeam = "33333333-3333-4333-8333-333333333333";
// Three plug-ins and two versions. The first plug-in is of the space's team, the other two of
// another organisation, and only kForeign has versions: kPinned with an empty name and kPublic
// with a name of its own.
const std::string kOwn = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kForeign = "aaaaaaaa-0000-4000-8000-000000000002";
const std::string kGone = "aaaaaaaa-0000-4000-8000-000000000003";
const std::string kPinned = "bbbbbbbb-0000-4000-8000-000000000001";
const std::string kPublic = "bbbbbbbb-0000-4000-8000-000000000002";

class PluginCatalog : public ::testing::Test {
protected:
    testsupport::SignedInWorld world;
    void SetUp() override {
        testsupport::sign_in_to(world, testsupport::SpaceSpec{});
        world.gw.seed("user_scenes",
                      {{{"id", kOwn}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"name", "Own"}},
                       {{"id", kForeign}, {"organization_id", "org-2"}, {"team_id", "t-2"}, {"name", "Foreign"},
                        {"public_version_id", kPublic}},
                       {{"id", kGone}, {"organization_id", "org-2"}, {"team_id", "t-2"}, {"name", "Gone"}}});
        world.gw.seed("user_scene_versions", {{{"id", kPinned}, {"scene_id", kForeign}, {"name", ""}},
                                              {{"id", kPublic}, {"scene_id", kForeign}, {"name", "Public name"}}});
    }
    // Tests that count requests call this before clearing the log, so that connecting is not
    // counted.
    account::remote::Remote remote() {
        auto r = account::remote::connect(world.state);
        EXPECT_TRUE(r);
        return *r;
    }
    // Takes the rows by value and adds the team to each, so a test writes only what it is about.
    void switches(std::vector<json> rows) {
        for (auto& r : rows) r["team_id"] = kTeam;
        world.gw.seed("team_user_scene_enables", rows);
    }
};

TEST_F(PluginCatalog, NamesUsePinnedVersionsAndIdsAsWritten) {
    // Switched off but pinned: the name map uses the pinned version whether or not the plug-in is
    // on.
    switches({{{"scene_id", kForeign}, {"enabled", false}, {"version_id", kPinned}}});
    auto r = remote();
    world.gw.clear_log();
    // None of these is "us:" followed by a UUID, so there is nothing to look up and no request is
    // sent.
    EXPECT_TRUE(names(r, {"bills", "us:bad", ""})->empty());
    EXPECT_EQ(world.gw.request_count(), 0u);
    std::string upper = "us:" + kOwn;
    // Starts after the three characters of "us:", so only the id changes case. It names the same
    // UUID but is not the id as written in the row, and the map leaves it out.
    std::transform(upper.begin() + 3, upper.end(), upper.begin() + 3, ::toupper);
    auto map = names(r, {"us:" + kOwn, "us:" + kOwn, "us:" + kForeign, upper, "us:" + kGone});
    ASSERT_TRUE(map);
    // The id given twice appears once. kForeign maps to the pinned version's empty name, not to
    // "Foreign" or "Public name"; kGone, without a version, gets the name of its own row.
    EXPECT_EQ(*map, (std::map<std::string, std::string>{
                        {"us:" + kOwn, "Own"}, {"us:" + kForeign, ""}, {"us:" + kGone, "Gone"}}));
}

TEST_F(PluginCatalog, EnabledPairsFallBackAndSkip) {
    // Here the pinned version's empty name does not stand: the pair carries the row's "Foreign",
    // unlike in the name map above.
    switches({{{"scene_id", kForeign}, {"enabled", true}, {"version_id", kPinned}},
              {{"scene_id", kOwn}, {"enabled", true}},
              {{"scene_id", kGone}, {"enabled", true}},  // no version at all
              {{"scene_id", "aaaaaaaa-0000-4000-8000-00000000dead"}, {"enabled", true}},
              {{"scene_id", kOwn}, {"enabled", "true"}}});
    auto pairs = enabled(remote());
    ASSERT_TRUE(pairs);
    // kOwn needs no version, being the team's own plug-in, while kGone from elsewhere is skipped
    // for lacking one. The comparison also fixes the order of the pairs.
    EXPECT_EQ(*pairs, (std::vector<std::pair<std::string, std::string>>{{"us:" + kForeign, "Foreign"}, {"us:" + kOwn, "Own"}}));
}

TEST_F(PluginCatalog, EnabledWithEverythingSwitchedOffReadsNothingElse) {
    switches({{{"scene_id", kOwn}, {"enabled", false}}});
    auto r = remote();
    world.gw.clear_log();
    EXPECT_TRUE(enabled(r)->empty());
    // The one request reads the switches; with none on, neither plug-ins nor versions are fetched.
    EXPECT_EQ(world.gw.request_count(), 1u);
}

TEST(PersonalWorkbench, ListsEnabledBuiltInsAndTheirWorks) {
    testsupport::log_text();
    testsupport::SignedInWorld world;
    testsupport::SpaceSpec personal;
    personal.personal = true;
    personal.team_id = "44444444-4444-4444-8444-444444444444";
    testsupport::sign_in_to(world, personal);
    account::shell::save_extras(world.state.db, {"org-1", {"bills", "smart-inbox"}, true});
    // Stored in lower case on purpose: the summary answers with the zone's proper spelling.
    world.gw.seed("mail_workflow_settings", {{{"team_id", personal.team_id}, {"time_zone", "europe/berlin"}}});
    // The app is passed as json so that it can be null, for a work that belongs to no app. All
    // works have the owner "someone", who is not the caller.
    auto work = [&](std::string id, json app) {
        return json{{"id", id}, {"organization_id", "org-1"}, {"team_id", personal.team_id}, {"status", "todo"},
                    {"app_id", app}, {"owner_profile_id", "someone"}, {"fields", {{"amount", 5}}}};
    };
    world.gw.seed("works", {work("w1", "bills"), work("w2", "trips"), work("w3", nullptr)});
    auto r = api::route(world.state, testsupport::SignedInWorld::request("GET", "works/summary?owner=me"));
    ASSERT_TRUE(r) << r.error().message;
    const auto& s = r->as_json()->value;
    EXPECT_EQ(s["todo"], 3);  // owner filters nothing in the personal space
    // "org-1" is no UUID, so the server refuses the plug-in switch read: the
    // built-ins stand alone and the failure is logged
    EXPECT_EQ(s["plugins"], (json::array({{{"appId", "bills"}, {"appName", "bills"}}})));
    EXPECT_NE(testsupport::log_text().find("[WORKS] 读启用的自定义插件失败："), std::string::npos);
    EXPECT_EQ(s["timeZone"], "Europe/Berlin");
    ASSERT_EQ(s["sceneWorks"].size(), 1u);  // trips is not enabled
    // The seeded work has no due date, and the answer says so with an explicit null.
    EXPECT_EQ(s["sceneWorks"][0], (json{{"appId", "bills"}, {"dueAt", nullptr}, {"fields", {{"amount", 5}}}}));
}

}  // namespace
}  // namespace tidepost::scenes::catalog

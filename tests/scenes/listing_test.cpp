// The plug-in page's catalogue through the local API: which plug-ins are
// listed, once each and in which order, and which version a plug-in of
// another space is shown in.
#include "scene_world.hpp"

namespace tidepost::scenes {
namespace {

using nlohmann::json;

const std::string kElsewhereOrg = "0a000000-0000-4000-8000-0000000000ff";
const std::string kForeignTeam = "33333333-3333-4333-8333-0000000000ff";

std::string sid(int n) { return fmt::format("5c000000-0000-4000-8000-{:012}", n); }

json row(int n, std::string org, json team, std::string status, std::string updated) {
    return {{"id", sid(n)},
            {"organization_id", org},
            {"team_id", team},
            {"created_by", fixture::kProfile},
            {"name", fmt::format("S{}", n)},
            {"status", status},
            {"definition_json",
             {{"domains", {"acme.example"}},
              {"fields", {{{"name", "title"}, {"type", "text"}, {"hint", "h"}}}},
              {"matterKey", {"title"}},
              {"titleTemplate", "{title}"}}},
            {"public_version_id", nullptr},
            {"updated_at", updated}};
}

class Listing : public fixture::SceneWorld {
protected:
    std::vector<std::string> names() {
        std::vector<std::string> out;
        const json answer = ok("GET", "user-scenes");
        for (const auto& i : answer["items"]) out.push_back(i["name"].get<std::string>());
        return out;
    }
};

TEST_F(Listing, NothingGivesAnEmptyList) {
    enter_as("member");
    EXPECT_EQ(ok("GET", "user-scenes"), json({{"items", json::array()}}));
}

TEST_F(Listing, OwnPublicSwitchedOnAndVersions) {
    enter_as("member");
    const json team = fixture::kTeam;
    auto pinned = row(4, kElsewhereOrg, kForeignTeam, "taken_down", "2026-01-04T00:00:00Z");
    pinned["public_version_id"] = "5e000000-0000-4000-8000-000000000002";
    world.gw.seed("user_scenes",
                  {row(1, fixture::kOrg, team, "public", "2026-01-01T00:00:00Z"),      // own and public: once
                   row(2, fixture::kOrg, team, "draft", "2026-01-02T00:00:00Z"),       // own
                   row(3, kElsewhereOrg, kForeignTeam, "public", "2026-01-03T00:00:00Z"),        // community
                   pinned,                                                             // no longer public, on here
                   row(5, kElsewhereOrg, kForeignTeam, "draft", "2026-01-05T00:00:00Z"),         // switched off: nothing
                   row(6, fixture::kOrg, kForeignTeam, "tenant", "2026-01-06T00:00:00Z")});  // another team's
    world.gw.seed("user_scene_versions",
                  {{{"id", "5e000000-0000-4000-8000-000000000001"}, {"scene_id", sid(4)}, {"name", "S4 v1"},
                    {"definition_json", json::object()}},
                   {{"id", "5e000000-0000-4000-8000-000000000002"}, {"scene_id", sid(4)}, {"name", "S4 v2"},
                    {"definition_json", json::object()}}});
    world.gw.seed("team_user_scene_enables",
                  {{{"team_id", fixture::kTeam}, {"scene_id", sid(4)}, {"enabled", true},
                    {"version_id", "5e000000-0000-4000-8000-000000000001"}},
                   {{"team_id", fixture::kTeam}, {"scene_id", sid(5)}, {"enabled", false}, {"version_id", nullptr}}});
    EXPECT_EQ(names(), (std::vector<std::string>{"S2", "S1", "S3", "S4 v1"}));
    auto items = ok("GET", "user-scenes")["items"];
    EXPECT_EQ(items[3]["enabled"], true);
    EXPECT_EQ(items[3]["versionId"], "5e000000-0000-4000-8000-000000000001");
    EXPECT_EQ(items[2]["origin"], "community");
    EXPECT_EQ(items[0]["origin"], "mine");
}

TEST_F(Listing, ViewerIsRefused) {
    enter_as("viewer");
    auto refused = call("GET", "user-scenes");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 403);
    EXPECT_EQ(refused.error().message, "只读权限不能创建或启用插件");
}

}  // namespace
}  // namespace tidepost::scenes

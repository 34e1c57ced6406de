// The plug-in page's catalogue through the local API: which plug-ins are
// listed, once each and in which order, and which version a plug-in of
// another space is shown in.
#include "scene_world.hpp"

namespace tidepost::scenes {
namespace {

using nlohmann::json;

const std::string kElsewhereOrg = "0a000000-0000-4000-8000-0000000000ff";
const std::string kForeignTeam = "33333333-3333-4333-8333-0000000000ff";

// The same number always gives the same id, so the tests link scenes, versions and switches by n
// alone: sid(4) ends in 000000000004.
std::string sid(int n) { return fmt::format("5c000000-0000-4000-8000-{:012}", n); }

// A row with a small readable definition, which the tests then alter. `team` is json so that it
// can be null as well. The update times share one UTC format, so their order as text is their
// order in time.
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
        // Held in a variable because [] returns a reference into the answer; looping over the
        // member of a temporary would read it after its destruction.
        const json answer = ok("GET", "user-scenes");
        for (const auto& i : answer["items"]) out.push_back(i["name"].get<std::string>());
        return out;
    }
};

// With no rows at all, `items` is still present as an empty array, not null or missing.
TEST_F(Listing, NothingGivesAnEmptyList) {
    enter_as("member");
    EXPECT_EQ(ok("GET", "user-scenes"), json({{"items", json::array()}}));
}

TEST_F(Listing, OwnPublicSwitchedOnAndVersions) {
    enter_as("member");
    const json team = fixture::kTeam;
    auto pinned = row(4, kElsewhereOrg, kForeignTeam, "taken_down", "2026-01-04T00:00:00Z");
    // The row's public version is v2 while the team's switch below names v1. The listing must show
    // "S4 v1": the version the team switched on wins over the published one.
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
    // The team's own plug-ins come first, the newest update leading, then the public ones of
    // others, then those listed just because they are switched on. S4 is therefore last although
    // it was updated after S3. S5 and S6 are absent.
    EXPECT_EQ(names(), (std::vector<std::string>{"S2", "S1", "S3", "S4 v1"}));
    auto items = ok("GET", "user-scenes")["items"];
    EXPECT_EQ(items[3]["enabled"], true);
    EXPECT_EQ(items[3]["versionId"], "5e000000-0000-4000-8000-000000000001");
    EXPECT_EQ(items[2]["origin"], "community");
    EXPECT_EQ(items[0]["origin"], "mine");
}

// A definition nested `depth` arrays deep, built without recursion.
json nested(int depth) {
    // A depth of 3 gives the text [[[]]].
    std::string text(static_cast<std::size_t>(depth), '[');
    text.append(static_cast<std::size_t>(depth), ']');
    return json::parse(text);
}

TEST_F(Listing, AForeignRowTooDeepOrTooBigFailsAlone) {
    enter_as("member");
    // The stand-in writes its answers with a recursive serializer, so the
    // deep row is as deep as it can answer: far past the reader's bound.
    auto deep = row(7, kElsewhereOrg, kForeignTeam, "public", "2026-01-07T00:00:00Z");
    deep["definition_json"] = nested(10'000);
    auto big = row(8, kElsewhereOrg, kForeignTeam, "public", "2026-01-08T00:00:00Z");
    // 11u << 20 is 11,534,336 bytes, or 11 MiB. The padding is added to a definition that is
    // otherwise fine, so size is the one thing that sets this row apart.
    big["definition_json"]["padding"] = std::string(11u << 20, 'x');
    world.gw.seed("user_scenes", {row(1, fixture::kOrg, fixture::kTeam, "draft", "2026-01-01T00:00:00Z"),
                                  row(3, kElsewhereOrg, kForeignTeam, "public", "2026-01-03T00:00:00Z"), std::move(deep),
                                  std::move(big)});
    world.gw.seed("team_user_scene_enables",
                  {{{"team_id", fixture::kTeam}, {"scene_id", sid(7)}, {"enabled", true}, {"version_id", nullptr},
                    {"enabled_by", fixture::kProfile}},
                   {{"team_id", fixture::kTeam}, {"scene_id", sid(8)}, {"enabled", true}, {"version_id", nullptr},
                    {"enabled_by", fixture::kProfile}}});

    const auto items = ok("GET", "user-scenes")["items"];
    // The output is cut to 2000 characters, because a failure could otherwise print megabytes of
    // padding.
    ASSERT_EQ(items.size(), 4u) << items.dump().substr(0, 2000);
    std::vector<std::pair<std::string, bool>> listed;
    for (const auto& i : items) listed.emplace_back(i["id"].get<std::string>(), i["unreadable"].get<bool>());
    // Unreadable rows keep the place their update time gives them: the team's own S1, then 8, 7
    // and 3 from newest to oldest. The flag is false for the readable rows, so one bad row does
    // not mark its neighbours.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, bool>>{{sid(1), false}, {sid(8), true}, {sid(7), true}, {sid(3), false}}));
    EXPECT_EQ(items[0]["name"], "S1");
    EXPECT_EQ(items[3]["name"], "S3");
    EXPECT_EQ(items[1]["enabled"], true);
    // An unreadable item still carries a definition object with an empty domain list, so code that
    // reads the item finds the members it expects.
    EXPECT_EQ(items[1]["definition"]["domains"], json::array());

    // A team must be able to open and switch off a plug-in whose definition cannot be read;
    // otherwise it would stay on with no way to stop it.
    for (int n : {7, 8}) {
        const auto one = ok("GET", "user-scenes/" + sid(n))["item"];
        EXPECT_EQ(one["unreadable"], true);
        const auto off = ok("PATCH", "user-scenes/" + sid(n) + "/enable", {{"enabled", false}});
        EXPECT_EQ(off["item"]["enabled"], false) << n;
    }
    // Checks the stored switches as well, since the answers alone would not show that the change
    // was written.
    for (const auto& sw : world.gw.rows("team_user_scene_enables")) EXPECT_EQ(sw["enabled"], false) << sw.dump();
}

TEST_F(Listing, ForeignNamesDescriptionsAndIconsAreReadLikeOnesOwn) {
    enter_as("member");
    auto r = row(3, kElsewhereOrg, kForeignTeam, "public", "2026-01-03T00:00:00Z");
    // The two blanks become one, so the prefix has 9 characters and 31 of the n remain, 40 in all.
    // The tags are kept as plain text and count towards the limit.
    r["name"] = "<b>x</b>  " + std::string(200'000, 'n');
    r["description"] = std::string(500'000, 'd');
    r["icon"] = "__proto__";
    r["prompt"] = std::string(1'000, 'p');
    // Its update time is a day earlier than that of the other row, which fixes the order the
    // indexes below rely on. A known icon must pass through unchanged, while the unknown one above
    // becomes "Tags".
    auto plain = row(4, kElsewhereOrg, kForeignTeam, "public", "2026-01-02T00:00:00Z");
    plain["icon"] = "Plane";
    world.gw.seed("user_scenes", {r, plain});
    const auto items = ok("GET", "user-scenes")["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["name"], "<b>x</b> " + std::string(31, 'n'));
    EXPECT_EQ(items[0]["description"], std::string(200, 'd'));
    EXPECT_EQ(items[0]["prompt"], std::string(200, 'p'));
    EXPECT_EQ(items[0]["icon"], "Tags");
    EXPECT_EQ(items[1]["icon"], "Plane");
}

// Even reading the list is refused with 403 for a viewer, and the message is the one about
// creating or enabling plug-ins.
TEST_F(Listing, ViewerIsRefused) {
    enter_as("viewer");
    auto refused = call("GET", "user-scenes");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 403);
    EXPECT_EQ(refused.error().message, "只读权限不能创建或启用插件");
}

}  // namespace
}  // namespace tidepost::scenes

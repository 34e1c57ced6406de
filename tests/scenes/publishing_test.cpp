// Editing, deleting, sharing, publishing and taking down a plug-in through
// the local API against the stand-in: version numbering, the bill and trip
// refusals (domain lists from the shared provider file), the preview, the
// refusals of each route, and a PATCH that cannot change saved samples.
#include "scenes/publish.hpp"

#include "api/route.hpp"
#include "support/mail_space.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace tidepost::scenes {
namespace publishing_tests {

using nlohmann::json;

const std::string kOrg = "0a000000-0000-4000-8000-0000000000b1";
const std::string kTeam = "33333333-3333-4333-8333-0000000000b1";
const std::string kOtherTeam = "33333333-3333-4333-8333-0000000000b2";
const std::string kMe = "9e000000-0000-4000-8000-0000000000b1";
const std::string kColleague = "9e000000-0000-4000-8000-0000000000b2";

std::string scene_id(int n) { return fmt::format("5c000000-0000-4000-8000-{:012}", n); }

json definition(std::vector<std::string> domains, std::vector<std::string> keywords = {}) {
    return {{"domains", domains},
            {"keywords", keywords},
            {"fields", {{{"name", "title"}, {"type", "text"}, {"hint", "h"}}}},
            {"matterKey", {"title"}},
            {"titleTemplate", "{title}"},
            {"sampleEmailIds", {"e1000000-0000-4000-8000-000000000001"}}};
}

using R = std::pair<int, std::string>;

class Publishing : public ::testing::Test {
protected:
    testsupport::SignedInWorld world;

    void SetUp() override { enter_as("member"); }
    void enter_as(std::string role, bool personal = false) {
        testsupport::SpaceSpec space;
        space.organization_id = kOrg;
        space.team_id = kTeam;
        space.role = std::move(role);
        space.personal = personal;
        space.profile_id = kMe;
        testsupport::sign_in_to(world, space);
    }
    void scene(int n, json def, std::string status = "draft", std::string created_by = kMe, std::string team = kTeam) {
        world.gw.seed("user_scenes", {{{"id", scene_id(n)}, {"organization_id", kOrg}, {"team_id", team},
                                       {"created_by", created_by}, {"name", fmt::format("插件{}", n)},
                                       {"description", "d"}, {"icon", "Tags"}, {"status", status}, {"prompt", "读订单"},
                                       {"definition_json", std::move(def)}, {"public_version_id", nullptr},
                                       {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-02T00:00:00Z"}}});
    }
    json row(int n) { return world.gw.select("user_scenes", {{"id.eq", scene_id(n)}}).at(0); }
    api::http::Result call(std::string method, std::string path, json body = nullptr) {
        return api::route(world.state, testsupport::SignedInWorld::request(method, path, body));
    }
    R refusal(std::string method, int n, std::string tail = "", json body = nullptr) {
        auto r = call(method, "user-scenes/" + scene_id(n) + tail, body);
        return r ? R{200, r->as_json()->value.dump()} : R{r.error().status, r.error().message};
    }
    json ok(std::string method, int n, std::string tail = "", json body = nullptr) {
        auto r = call(method, "user-scenes/" + scene_id(n) + tail, body);
        if (!r) {
            ADD_FAILURE() << r.error().status << " " << r.error().message;
            return nullptr;
        }
        return r->as_json()->value;
    }
};

TEST_F(Publishing, VersionsAreNumberedAndThePreviewFollows) {
    scene(1, definition({"acme.example"}, {"订单"}), "taken_down");
    auto preview = ok("GET", 1, "/publish-preview");
    EXPECT_EQ(preview["republish"], false);
    EXPECT_EQ(preview["teamScene"], true);
    EXPECT_EQ(preview["status"], "taken_down");
    EXPECT_EQ(preview["summary"]["domains"], json({"acme.example"}));
    EXPECT_EQ(preview.dump().find("sampleEmailIds"), std::string::npos);

    auto first = ok("POST", 1, "/publish");
    EXPECT_EQ(first["item"]["status"], "public");
    auto versions = world.gw.select("user_scene_versions", {{"scene_id.eq", scene_id(1)}});
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0]["version_no"], 1);
    EXPECT_FALSE(versions[0]["definition_json"].contains("sampleEmailIds"));
    EXPECT_EQ(row(1)["public_version_id"], versions[0]["id"]);
    EXPECT_EQ(ok("GET", 1, "/publish-preview")["republish"], true);

    ok("POST", 1, "/publish");
    versions = world.gw.select("user_scene_versions", {{"scene_id.eq", scene_id(1)}, {"version_no.eq", "2"}});
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(row(1)["public_version_id"], versions[0]["id"]);
    // published once: no longer deletable, even taken down
    EXPECT_EQ(ok("POST", 1, "/take-down")["item"]["status"], "taken_down");
    EXPECT_EQ(refusal("DELETE", 1), (R{400, "已经发布过，不能删，只能下架"}));
}

TEST_F(Publishing, SharingMovesOnlyDraftAndRejected) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"draft", "tenant"}, {"rejected", "tenant"}, {"public", "public"}, {"tenant", "tenant"}, {"taken_down", "taken_down"}};
    int n = 0;
    for (const auto& [from, to] : cases) {
        SCOPED_TRACE(from);
        scene(++n, definition({"acme.example"}), from);
        const auto before = row(n)["updated_at"];
        EXPECT_EQ(ok("POST", n, "/publish-tenant")["item"]["status"], to);
        EXPECT_EQ(row(n)["status"], to);
        EXPECT_EQ(row(n)["updated_at"] != before, from != to);
    }
    scene(9, definition({"acme.example"}), "draft");
    EXPECT_EQ(ok("POST", 9, "/take-down")["item"]["status"], "taken_down");
}

TEST_F(Publishing, BillAndTripPluginsStayWithTheBuiltInApps) {
    const std::string bill_refusal = "这类邮件请启用官方账单管家，不能发到社区";
    const std::string trip_refusal = "这类邮件请启用官方行程管家，不能发到社区";
    struct Case {
        std::vector<std::string> domains;
        std::vector<std::string> keywords;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {{"cc.cmbchina.com"}, {"Monthly Statement"}, bill_refusal},
        {{"cc.cmbchina.com", "acme.example"}, {"Monthly Statement"}, ""},
        {{"cmbchina.com"}, {"优惠活动"}, ""},
        {{"ceair.com", "csair.com"}, {"航班变动"}, trip_refusal},
        {{"ceair.com"}, {"酒店预订"}, ""},
        {{"xceair.com"}, {"flight"}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} / {}", c.domains[0], c.keywords[0]));
        scene(++n, definition(c.domains, c.keywords));
        const auto got = refusal("GET", n, "/publish-preview");
        EXPECT_EQ(got.first, c.refusal.empty() ? 200 : 400);
        if (!c.refusal.empty()) {  // refused alike by publishing
            EXPECT_EQ(got.second, c.refusal);
            EXPECT_EQ(refusal("POST", n, "/publish"), (R{400, c.refusal}));
        }
    }
    scene(20, definition({}));
    EXPECT_EQ(refusal("POST", 20, "/publish").first, 400);
    EXPECT_TRUE(world.gw.rows("user_scene_versions").empty());
}

TEST_F(Publishing, ProviderListsComeFromTheSharedFile) {
    std::ifstream in(std::string(TIDEPOST_SOURCE_DIR) + "/web/src/apps/kinds/providers.json");
    const auto file = json::parse(in);
    const auto count = [](const json& rows) {
        std::size_t n = 0;
        for (const auto& r : rows) n += r["domains"].size();
        return n;
    };
    EXPECT_EQ(publish::BANK_DOMAINS().size(), count(file["banks"]));
    EXPECT_EQ(publish::CARRIER_DOMAINS().size(), count(file["airlines"]));
    EXPECT_EQ(publish::listed_domains(R"(bank('a', ..., domains: ["A.com", "b.cn"]), x { domains:[ "c.com" ] })"),
              (std::vector<std::string>{"a.com", "b.cn", "c.com"}));
}

TEST_F(Publishing, RefusalsOfEachRoute) {
    scene(1, definition({"acme.example"}), "draft", kColleague);
    scene(2, definition({"acme.example"}), "draft", kMe, kOtherTeam);  // another team's
    const std::string short_id = scene_id(1).substr(1);
    for (auto [method, tail] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/publish-tenant"}, {"POST", "/publish"}, {"POST", "/take-down"}, {"GET", "/publish-preview"}}) {
        SCOPED_TRACE(tail);
        auto r = call(method, "user-scenes/" + short_id + tail);
        ASSERT_FALSE(r);
        EXPECT_EQ((R{r.error().status, r.error().message}), (R{404, "插件不存在"}));
        const bool publishing = tail == "/publish" || tail == "/publish-preview";
        EXPECT_EQ(refusal(method, 2, tail), (R{publishing ? 400 : 404, "插件不存在"}));
        EXPECT_EQ(refusal(method, 1, tail),
                  (R{403, tail == "/take-down" ? "只有创建者或团队管理者可以下架插件" : "只有创建者或团队管理者可以发布插件"}));
    }
    EXPECT_EQ(refusal("PATCH", 1, "", {{"name", "新名字"}}), (R{403, "只有创建者或团队管理者可以修改插件"}));
    EXPECT_EQ(refusal("DELETE", 1), (R{403, "只有创建者或团队管理者可以删除插件"}));
    EXPECT_EQ(refusal("PATCH", 2, "", {{"name", "新名字"}}), (R{404, "插件不存在"}));
    EXPECT_EQ(refusal("DELETE", 2), (R{404, "插件不存在"}));
}

TEST_F(Publishing, EditingKeepsWhatIsNotGivenAndTheSavedSamples) {
    scene(1, definition({"acme.example"}));
    // a definition naming other mail as its samples: the stored samples stay
    auto given = definition({"shop.example"});
    given["sampleEmailIds"] = {"e1000000-0000-4000-8000-0000000000ff"};
    auto item = ok("PATCH", 1, "", {{"definition", given}, {"name", 42}, {"description", "新说明"}});
    EXPECT_EQ(item["item"]["definition"]["domains"], json({"shop.example"}));
    EXPECT_EQ(row(1)["definition_json"]["sampleEmailIds"], json({"e1000000-0000-4000-8000-000000000001"}));
    EXPECT_EQ(row(1)["name"], "插件1");
    EXPECT_EQ(row(1)["description"], "新说明");

    for (json keep : {json(false), json(nullptr)}) {
        const auto before = row(1);
        ok("PATCH", 1, "", {{"definition", keep}, {"icon", "Plane"}});
        EXPECT_EQ(row(1)["definition_json"], before["definition_json"]);
        EXPECT_NE(row(1)["updated_at"], before["updated_at"]);
    }
    EXPECT_EQ(refusal("PATCH", 1, "", {{"definition", {{"domains", "x"}}}}).first, 400);
    EXPECT_EQ(refusal("PATCH", 1, "", {{"prompt", " "}}).first, 400);
}

TEST_F(Publishing, DeletingOnlyWithoutWorks) {
    scene(1, definition({"acme.example"}));
    scene(2, definition({"acme.example"}));
    world.gw.seed("works", {{{"id", "w1"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"app_id", "us:" + scene_id(2)},
                             {"title", "t"}, {"status", "todo"}}});
    world.gw.seed("team_user_scene_enables", {{{"id", "5f000000-0000-4000-8000-0000000000b1"}, {"team_id", kTeam},
                                               {"scene_id", scene_id(1)}, {"enabled", true}}});
    EXPECT_EQ(refusal("DELETE", 2), (R{400, "已经有工作了，不能删，只能停用"}));
    EXPECT_EQ(ok("DELETE", 1), (json{{"ok", true}}));
    EXPECT_TRUE(world.gw.select("user_scenes", {{"id.eq", scene_id(1)}}).empty());
    EXPECT_EQ(world.gw.rows("team_user_scene_enables").size(), 1u);  // left to the server
}

}  // namespace publishing_tests
}  // namespace tidepost::scenes

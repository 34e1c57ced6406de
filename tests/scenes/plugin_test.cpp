// One plug-in through the local API against the stand-in: who sees which
// plug-in and how (the visibility matrix and the reply shape), the id and
// role checks before any table read, and the preview's count and samples
// over the space's recent mail.
#include "scenes/catalog/records.hpp"
#include "scenes/definition/validate.hpp"
#include "scenes/plugin.hpp"

#include "api/route.hpp"
#include "core/util.hpp"
#include "support/mail_space.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

namespace tidepost::scenes {
namespace {

using nlohmann::json;

const std::string kOrg = "0a000000-0000-4000-8000-000000000001";
const std::string kOtherOrg = "0a000000-0000-4000-8000-000000000002";
const std::string kTeam = "33333333-3333-4333-8333-333333333333";
const std::string kOtherTeam = "33333333-3333-4333-8333-444444444444";

std::string scene_id(int n) { return fmt::format("5c000000-0000-4000-8000-{:012}", n); }
std::string version_id(int n) { return fmt::format("5e000000-0000-4000-8000-{:012}", n); }

json definition(std::vector<std::string> domains) {
    return json{{"domains", domains},
                {"fields", json::array({{{"name", "title"}, {"type", "text"}, {"hint", "h"}}})},
                {"matterKey", json::array({"title"})},
                {"titleTemplate", "{title}"}};
}

class Plugins : public ::testing::Test {
protected:
    testsupport::SignedInWorld world;
    testsupport::SpaceSpec space;

    void enter_as(std::string role, bool personal = false) {
        space.organization_id = kOrg;
        space.team_id = kTeam;
        space.role = std::move(role);
        space.personal = personal;
        testsupport::sign_in_to(world, space);
    }
    account::remote::Remote remote() {
        auto r = account::remote::connect(world.state);
        if (!r) throw std::runtime_error(r.error().message);
        return *r;
    }
    json scene(int n, std::string org, std::optional<std::string> team, std::string status,
               std::string created_by = "someone") {
        return json{{"id", scene_id(n)},          {"organization_id", org},
                    {"team_id", team ? json(*team) : json(nullptr)},
                    {"created_by", created_by},   {"name", fmt::format("S{}", n)},
                    {"description", "d"},         {"icon", "Tags"},
                    {"status", status},           {"prompt", "p"},
                    {"definition_json", definition({"acme.example"})},
                    {"public_version_id", nullptr}, {"created_at", "2026-01-01T00:00:00Z"},
                    {"updated_at", "2026-01-02T00:00:00Z"}};
    }
    api::http::Result call(std::string method, std::string path, json body = nullptr) {
        return api::route(world.state, testsupport::SignedInWorld::request(method, path, body));
    }
    // Requests to the plug-in and mail tables since the log was cleared.
    std::size_t table_reads() {
        std::size_t n = 0;
        for (auto table : {"user_scenes", "user_scene_versions", "team_user_scene_enables",
                           "organization_user_scene_enables", "email_messages"})
            n += world.gw.log_for(world.gw.table_path(table)).size();
        return n;
    }
};

TEST_F(Plugins, VisibilityMatrix) {
    enter_as("member");
    const std::vector<std::string> statuses{"draft", "tenant", "public", "taken_down", "rejected"};
    enum Owner { MineHere, OtherHere, OtherTeam, Personal, OtherOrg };
    enum Switch { On, Off, NoRow };
    struct Expect {
        int n;
        Owner owner;
        std::string status;
        Switch sw;
    };
    std::vector<json> rows, switches;
    std::vector<Expect> all;
    int n = 0;
    for (Owner owner : {MineHere, OtherHere, OtherTeam, Personal, OtherOrg})
        for (const auto& status : statuses)
            for (Switch sw : {On, Off, NoRow}) {
                ++n;
                const std::string org = owner == OtherOrg ? kOtherOrg : kOrg;
                std::optional<std::string> team = owner == Personal    ? std::nullopt
                                                  : owner == OtherTeam ? std::optional(kOtherTeam)
                                                  : owner == OtherOrg  ? std::optional(kOtherTeam)
                                                                       : std::optional(kTeam);
                rows.push_back(scene(n, org, team, status, owner == MineHere ? "profile-ann" : "someone"));
                if (sw != NoRow)
                    switches.push_back({{"team_id", kTeam}, {"scene_id", scene_id(n)}, {"enabled", sw == On},
                                        {"enabled_at", "2026-02-01T00:00:00Z"}, {"version_id", nullptr}});
                all.push_back({n, owner, status, sw});
            }
    world.gw.seed("user_scenes", rows);
    world.gw.seed("team_user_scene_enables", switches);
    auto r = remote();
    for (const auto& e : all) {
        SCOPED_TRACE(fmt::format("owner {} status {} switch {}", int(e.owner), e.status, int(e.sw)));
        auto item = catalog::load(r, scene_id(e.n));
        ASSERT_TRUE(item) << item.error().message;
        const bool here = e.owner == MineHere || e.owner == OtherHere;
        const bool should_see = here || e.sw == On || e.status == "public";
        ASSERT_EQ(item->has_value(), should_see);
        if (!should_see) continue;
        const json& s = **item;
        EXPECT_EQ(s["origin"], e.owner == MineHere ? "mine" : e.owner == OtherOrg ? "community" : "colleague");
        EXPECT_EQ(s["mine"], e.owner == MineHere);
        EXPECT_EQ(s["canEdit"], e.owner == MineHere);  // a member manages only what she made
        EXPECT_EQ(s["enabled"], e.sw == On);
        EXPECT_EQ(s["enabledAt"], e.sw == NoRow ? json(nullptr) : json("2026-02-01T00:00:00Z"));
        EXPECT_EQ(s["hasUpdate"], false);
        EXPECT_EQ(s["appId"], "us:" + scene_id(e.n));
        EXPECT_EQ(s["canEnable"], true);
    }
}

TEST_F(Plugins, ShownVersionAndUpdates) {
    enter_as("team_admin");
    json bad_definition = json::array();
    auto foreign = [&](int n, json public_version) {
        auto s = scene(n, kOtherOrg, kOtherTeam, "public");
        s["public_version_id"] = std::move(public_version);
        return s;
    };
    world.gw.seed("user_scenes", {foreign(1, version_id(2)), foreign(2, version_id(2)), foreign(3, nullptr),
                                  foreign(4, version_id(99)), scene(5, kOrg, kTeam, "public")});
    world.gw.seed("user_scene_versions",
                  {{{"id", version_id(1)}, {"scene_id", scene_id(1)}, {"name", "V1"}, {"description", ""},
                    {"icon", "Plane"}, {"definition_json", definition({"v1.example"})}},
                   {{"id", version_id(2)}, {"scene_id", scene_id(1)}, {"name", "V2"}, {"icon", nullptr},
                    {"definition_json", bad_definition}}});
    world.gw.seed("team_user_scene_enables",
                  {{{"team_id", kTeam}, {"scene_id", scene_id(1)}, {"enabled", true}, {"version_id", version_id(1)}},
                   {{"team_id", kTeam}, {"scene_id", scene_id(2)}, {"enabled", true}, {"version_id", nullptr}},
                   {{"team_id", kTeam}, {"scene_id", scene_id(5)}, {"enabled", true}, {"version_id", version_id(1)}}});
    auto r = remote();
    auto get = [&](int n) {
        auto item = catalog::load(r, scene_id(n));
        EXPECT_TRUE(item && *item);
        return item && *item ? **item : json();
    };
    // pinned to V1 while V2 is public: V1 shown, the row's description where V1's is empty
    auto pinned = get(1);
    EXPECT_EQ(pinned["name"], "V1");
    EXPECT_EQ(pinned["description"], "d");
    EXPECT_EQ(pinned["icon"], "Plane");
    EXPECT_EQ(pinned["definition"]["domains"], json::array({"v1.example"}));
    EXPECT_EQ(pinned["hasUpdate"], true);
    EXPECT_EQ(pinned["versionId"], version_id(1));
    // switched on with no pin: the public version, whose definition no longer validates
    auto unpinned = get(2);
    EXPECT_EQ(unpinned["name"], "V2");
    EXPECT_EQ(unpinned["icon"], "Tags");  // the version's is null
    // the reply reads the shown definition leniently once more, which gives it every normalised member
    json shown = unpinned["definition"];
    EXPECT_EQ(shown["senderAddresses"], json::array());
    shown.erase("senderAddresses");
    EXPECT_EQ(shown, definition::fallback_definition());
    EXPECT_EQ(unpinned["canEnable"], false);
    EXPECT_EQ(unpinned["hasUpdate"], false);
    // no version at all, or one that names no row: the live row
    EXPECT_EQ(get(3)["name"], "S3");
    EXPECT_EQ(get(4)["name"], "S4");
    EXPECT_EQ(get(4)["definition"]["domains"], json::array({"acme.example"}));
    // a plug-in of this space is always shown live, and never has an update
    auto own = get(5);
    EXPECT_EQ(own["name"], "S5");
    EXPECT_EQ(own["hasUpdate"], false);
    EXPECT_EQ(own["canEdit"], true);  // the team manager manages every plug-in of the space
    EXPECT_EQ(own["origin"], "colleague");
}

TEST_F(Plugins, PersonalSpaceIsDecidedByTheFlag) {
    enter_as("viewer", true);  // the role is not looked at in the personal space
    world.gw.seed("user_scenes", {scene(1, kOrg, std::nullopt, "draft", "profile-ann"),
                                  scene(2, kOrg, kTeam, "tenant", "profile-ann")});
    auto own = call("GET", "user-scenes/" + scene_id(1));
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(own->as_json()->value["item"]["origin"], "mine");
    EXPECT_EQ(own->as_json()->value["item"]["canEdit"], true);
    // a team's plug-in, even the team whose id the personal space might share, is not this space's
    auto team = call("GET", "user-scenes/" + scene_id(2));
    ASSERT_FALSE(team);
    EXPECT_EQ(team.error().status, 404);
    EXPECT_EQ(team.error().message, "插件不存在");
}

TEST_F(Plugins, MalformedIdsAndViewersReadNothing) {
    enter_as("team_admin");
    world.gw.seed("user_scenes", {scene(1, kOrg, kTeam, "draft")});
    for (std::string id : std::vector<std::string>{"abc", "zzzzzzzz-zzzz-4zzz-8zzz-zzzzzzzzzzzz", scene_id(1) + "0"}) {
        world.gw.clear_log();
        for (auto path : {"user-scenes/" + id, "user-scenes/" + id + "/preview"}) {
            auto r = call(path.ends_with("preview") ? "POST" : "GET", path);
            ASSERT_FALSE(r) << path;
            EXPECT_EQ(r.error().status, 404);
            EXPECT_EQ(r.error().message, "插件不存在");
        }
        EXPECT_EQ(table_reads(), 0u) << id;
    }
}

TEST_F(Plugins, ViewersAreRefusedBeforeAnyRead) {
    enter_as("viewer");
    world.gw.seed("user_scenes", {scene(1, kOrg, kTeam, "draft")});
    world.gw.clear_log();
    for (auto [method, path] : {std::pair{"GET", "user-scenes/" + scene_id(1)},
                                std::pair{"POST", "user-scenes/" + scene_id(1) + "/preview"}}) {
        auto r = call(method, path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().status, 403);
        EXPECT_EQ(r.error().message, "只读权限不能创建或启用插件");
    }
    EXPECT_EQ(table_reads(), 0u);
}

TEST_F(Plugins, DeeplyNestedAnswerIsReadAgainByItsRows) {
    enter_as("team_admin");
    world.gw.seed("user_scenes", {scene(1, kOrg, kTeam, "draft")});
    testsupport::Fault deep = testsupport::Fault::status(world.gw.table_path("user_scenes"), 200, nullptr);
    deep.answer->body = R"([{"id":")" + scene_id(1) + R"(","definition_json":)" + std::string(200'000, '[') +
                        std::string(200'000, ']') + "}]";
    world.gw.inject(deep);
    // the answer that cannot be read is never parsed; its row is read again
    auto r = call("GET", "user-scenes/" + scene_id(1));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->as_json()->value["item"]["name"], "S1");
    EXPECT_EQ(r->as_json()->value["item"]["unreadable"], false);
    auto again = call("GET", "user-scenes/" + scene_id(1));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->as_json()->value["item"]["name"], "S1");
}

class Preview : public Plugins {
protected:
    int mail = 0;
    json email(std::string sender, std::chrono::hours age, bool deleted = false, std::string subject = "s") {
        ++mail;
        return json{{"id", fmt::format("m{:04}", mail)},
                    {"organization_id", kOrg},
                    {"team_id", kTeam},
                    {"subject", subject},
                    {"sender_address", sender},
                    {"received_at", core::util::iso_millis(std::chrono::system_clock::now() - age)},
                    {"deleted_at", deleted ? json("2026-01-01T00:00:00Z") : json(nullptr)}};
    }
    json preview(int n, json body = nullptr) {
        auto r = call("POST", fmt::format("user-scenes/{}/preview", scene_id(n)), std::move(body));
        if (!r) return json{{"error", r.error().message}, {"status", r.error().status}};
        return r->as_json()->value;
    }
};

TEST_F(Preview, CountsRecentMailOfTheDomains) {
    enter_as("member");
    std::vector<json> mails;
    // 20 matches, newest first by their age in hours
    for (int i = 0; i < 20; ++i) mails.push_back(email(fmt::format("a{}@Sub.ACME.example", i), std::chrono::hours(i + 1)));
    mails.push_back(email("x@xacme.example", std::chrono::hours(1)));
    mails.push_back(email("old@acme.example", std::chrono::hours(24 * 31)));
    mails.push_back(email("gone@acme.example", std::chrono::hours(2), true));
    mails.push_back(email("noat.acme.example", std::chrono::hours(2)));
    mails.push_back(email("other@acme.example", std::chrono::hours(2)));
    mails.back()["team_id"] = kOtherTeam;
    world.gw.seed("email_messages", mails);
    world.gw.seed("user_scenes", {scene(1, kOrg, kTeam, "draft")});
    world.gw.clear_log();

    auto p = preview(1);
    ASSERT_FALSE(p.contains("error")) << p.dump();
    EXPECT_EQ(p["count"], 20);
    ASSERT_EQ(p["samples"].size(), 8u);
    EXPECT_EQ(p["samples"][0], (json{{"id", "m0001"}, {"subject", "s"}, {"senderAddress", "a0@Sub.ACME.example"},
                                     {"title", "s"}}));  // "{title}" without values: the subject
    EXPECT_EQ(p["samples"][7]["id"], "m0008");

    // a tried definition: its own domains and a title of its own text
    json tried = definition({"xacme.example"});
    tried["titleTemplate"] = "账单 {title}";
    p = preview(1, {{"definition", tried}});
    EXPECT_EQ(p["count"], 1);
    EXPECT_EQ(p["samples"][0]["title"], "账单");
    // without domains: nothing; not an object: the validator's text
    EXPECT_EQ(preview(1, {{"definition", definition({})}})["count"], 0);
    EXPECT_EQ(preview(1, {{"definition", "x"}}), (json{{"error", "配置不对"}, {"status", 400}}));
    // nothing was written
    for (const auto& l : world.gw.log()) EXPECT_EQ(l.method, "GET") << l.path;
}

TEST_F(Preview, ReadsOnlyTheNewest400) {
    enter_as("member");
    std::vector<json> mails;
    for (int i = 0; i < 400; ++i) mails.push_back(email(fmt::format("n{}@other.example", i), std::chrono::hours(1)));
    mails.push_back(email("late@acme.example", std::chrono::hours(5)));
    world.gw.seed("email_messages", mails);
    world.gw.seed("user_scenes", {scene(1, kOrg, kTeam, "draft")});
    EXPECT_EQ(preview(1)["count"], 0);
    auto reads = world.gw.log_for(world.gw.table_path("email_messages"));
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].param("select"), "id,subject,sender_address,received_at");
}

TEST_F(Preview, OtherOrganisationsOnlyWhenPublicOrSwitchedOn) {
    enter_as("member");
    world.gw.seed("email_messages", {email("a@acme.example", std::chrono::hours(1), false, "")});
    world.gw.seed("user_scenes", {scene(1, kOtherOrg, kOtherTeam, "public"), scene(2, kOtherOrg, kOtherTeam, "draft"),
                                  scene(3, kOtherOrg, kOtherTeam, "draft")});
    world.gw.seed("team_user_scene_enables", {{{"team_id", kTeam}, {"scene_id", scene_id(3)}, {"enabled", true}}});
    auto p = preview(1);
    EXPECT_EQ(p["count"], 1);
    EXPECT_EQ(p["samples"][0]["title"], "（无主题）");
    EXPECT_EQ(preview(2), (json{{"error", "插件不存在"}, {"status", 404}}));
    EXPECT_EQ(preview(3)["count"], 1);
}

TEST_F(Preview, RefusesABodyOverOneMebibyteUnread) {
    enter_as("member");
    world.gw.seed("user_scenes", {scene(1, kOrg, kTeam, "draft")});
    auto req = testsupport::SignedInWorld::request("POST", fmt::format("user-scenes/{}/preview", scene_id(1)));
    req.body = R"({"definition":")" + std::string(plugin::kMaxBody, 'a') + R"("})";
    world.gw.clear_log();
    auto r = api::route(world.state, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "请求格式不对");
    EXPECT_EQ(table_reads(), 0u);
}

}  // namespace
}  // namespace tidepost::scenes

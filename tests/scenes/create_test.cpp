// Creating a plug-in through the local API and its refinement against the
// stand-in: the cap of 20 per space, the sender-domain check, the fields the
// user gave and keeps, the model's draft written back over the rule draft,
// and every way the write-back is left out (an edit first, a space switch,
// another account, a team space, no gateway) or fails (a crash in the
// drafting step, reported and survived).
#include "scenes/create.hpp"

#include "diagnostics/crash.hpp"
#include "support/accounts.hpp"
#include "support/logs.hpp"
#include "support/process.hpp"

#include "scene_world.hpp"

#include <condition_variable>
#include <mutex>

namespace tidepost::scenes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Create : public fixture::SceneWorld {
protected:
    // Only mail 1 comes from a company domain; 2 and 3 use public mailbox domains, which do not
    // count for recognising a sender. The sender name set on mail 1 reappears in the refined
    // definition.
    void seed_mail() {
        auto a = email(1, "bills@acme.example", "三月 物业费 2026-03-20");
        a["sender_name"] = "Acme 物业";
        world.gw.seed("email_messages", {a, email(2, "me@gmail.com", "私人"), email(3, "you@qq.com", "私人")});
    }
    // A merge patch replaces arrays whole, so passing one emailIds entry drops both default ids
    // instead of adding to them. A null value would remove the key.
    json body(json more = json::object()) {
        json b = {{"prompt", "物业缴费提醒"}, {"emailIds", {fixture::mail_id(1), fixture::mail_id(2)}}};
        b.merge_patch(more);
        return b;
    }
    // Throws on a refused request because a gtest ASSERT cannot be used in a function that returns
    // a value; gtest reports the exception as a failure of the test.
    json created(json more = json::object()) {
        auto r = call("POST", "user-scenes", body(std::move(more)));
        if (!r) throw std::runtime_error(fmt::format("{} {}", r.error().status, r.error().message));
        EXPECT_EQ(r->as_json()->status, 201);
        return r->as_json()->value;
    }
    // Reads the rows afresh on every call, so it can be polled. A missing row gives a JSON null,
    // on which value() would throw.
    json stored(const std::string& id) {
        for (const auto& r : world.gw.rows("user_scenes"))
            if (r.value("id", "") == id) return r;
        return nullptr;
    }
    // Counts PATCH requests, not changed rows: one whose filter matches nothing still adds 1. The
    // insert made by creation is not counted.
    std::size_t scene_writes() {
        std::size_t n = 0;
        for (const auto& l : world.gw.log_for(world.gw.table_path("user_scenes"))) n += l.method == "PATCH";
        return n;
    }
    // The 20th plug-in of a space is taken, the 21st refused.
    void cap(bool personal) {
        enter_as("member", personal);
        seed_mail();
        std::vector<json> rows;
        // Nineteen rows leave room for exactly one more. The index is padded to 12 digits to keep
        // the id in UUID form, so 7 ends in 000000000007.
        for (int n = 0; n < 19; ++n)
            rows.push_back({{"id", fmt::format("5c000000-0000-4000-8000-{:012}", n)}, {"organization_id", fixture::kOrg},
                            {"team_id", personal ? json(nullptr) : json(fixture::kTeam)}, {"name", "x"},
                            {"updated_at", "2026-01-01T00:00:00Z"}});
        world.gw.seed("user_scenes", rows);
        created();  // the 20th
        auto refused = call("POST", "user-scenes", body());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, 400);
        EXPECT_EQ(refused.error().message, personal ? "每个账户最多 20 个自定义插件" : "每个团队最多 20 个自定义插件");
        EXPECT_EQ(world.gw.rows("user_scenes").size(), 20u);
        // Only the personal space starts a refinement; waiting for its single PATCH lets the
        // background write arrive before the test ends.
        if (personal) {
            EXPECT_TRUE(testsupport::wait_until([&] { return scene_writes() == 1; }, 120s));
        }
    }
    // A plug-in of the personal space as creation leaves it, and its job.
    create::RefineJob seeded_job() {
        const std::string id = "5c000000-0000-4000-8000-0000000000aa";
        const std::string stamp = "2026-03-01T08:00:00.000Z";
        world.gw.seed("user_scenes", {{{"id", id}, {"organization_id", fixture::kOrg}, {"team_id", nullptr},
                                       {"created_by", fixture::kProfile}, {"name", "规则名"}, {"description", "规则描述"},
                                       {"icon", "Tags"}, {"status", "draft"}, {"prompt", "物业缴费提醒"},
                                       {"definition_json", json::object()}, {"created_at", stamp},
                                       {"updated_at", stamp}}});
        // The job carries the same stamp as the row's updated_at; with a different one the
        // write-back would match no row. The mail is selected from the gateway, so seed_mail must
        // have run.
        return create::RefineJob{id, fixture::kOrg, fixture::kProfile, fixture::kTeam, stamp, "物业缴费提醒",
                                 world.gw.select("email_messages", {{"id.eq", fixture::mail_id(1)}}),
                                 {}, false, false, false};
    }
};

TEST_F(Create, CapPerPersonalSpace) { cap(true); }
TEST_F(Create, CapPerTeam) { cap(false); }

TEST_F(Create, RefusalsWriteNothing) {
    enter_as("member", true);
    seed_mail();
    // Mails 2 and 3 leave no company domain to recognise mail by, and "x" is one character where
    // at least two are needed.
    struct Case {
        json body;
        std::string message;
    } cases[] = {
        {body({{"emailIds", {fixture::mail_id(2), fixture::mail_id(3)}}}),
         "要勾选样例邮件或填写发件地址（公共邮箱不算），插件靠发件域名认邮件"},
        {body({{"prompt", "x"}}), "说明要 2 到 200 个字"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "user-scenes", c.body);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().message, c.message);
    }
    // Checked before the accepted creation below, which does add a row.
    EXPECT_TRUE(world.gw.rows("user_scenes").empty());
    // a typed company address is enough without any sample
    created({{"emailIds", {fixture::mail_id(2)}}, {"senderAddresses", {"Ops <ops@acme.example>"}}});
    EXPECT_TRUE(testsupport::wait_until([&] { return scene_writes() == 1; }, 120s));
}

TEST_F(Create, RefinedByTheModelKeepingWhatTheUserGave) {
    enter_as("member", true);
    seed_mail();
    // Two spaces and 60 letters must come back as 40 letters, which shows trimming happens before
    // the cut: cutting first would leave only 38.
    const std::string sixty(60, 'n');
    auto answer = created({{"name", "  " + sixty}, {"icon", "Nope"}});
    EXPECT_EQ(answer["aiPending"], true);
    EXPECT_EQ(answer["droppedPublic"], json({"gmail.com"}));
    const std::string id = answer["item"]["id"];
    EXPECT_EQ(answer["item"]["name"], std::string(40, 'n'));
    EXPECT_EQ(answer["item"]["icon"], "Tags");
    EXPECT_EQ(answer["item"]["description"], "物业缴费提醒");  // the rule draft's
    EXPECT_EQ(answer["item"]["status"], "draft");
    // Both samples stay recorded, although gmail.com was dropped as a sender domain.
    EXPECT_EQ(answer["item"]["definition"]["sampleEmailIds"], json({fixture::mail_id(1), fixture::mail_id(2)}));

    // The description is the field to watch because the user did not give one, so the model's text
    // may replace it.
    ASSERT_TRUE(testsupport::wait_until([&] { return stored(id).value("description", "") != "物业缴费提醒"; }, 120s));
    const json row = stored(id);
    EXPECT_EQ(row["name"], std::string(40, 'n'));  // given: kept
    EXPECT_EQ(row["icon"], "Tags");                // given (and replaced by the check): kept
    EXPECT_EQ(row["description"], "模型按样例邮件起草：物业缴费提醒");
    EXPECT_EQ(row["definition_json"]["titleTemplate"], "{title}");
    EXPECT_EQ(row["definition_json"]["dueDateField"], "dueDate");
    EXPECT_EQ(row["definition_json"]["senders"], json({{{"address", "bills@acme.example"}, {"name", "Acme 物业"}}}));
    EXPECT_EQ(row["definition_json"]["sampleEmailIds"], json({fixture::mail_id(1), fixture::mail_id(2)}));
    ASSERT_EQ(world.standin.scene_drafts.draft_calls().size(), 1u);
    EXPECT_EQ(world.standin.scene_drafts.draft_calls()[0]["resource"]["id"], id);
}

TEST_F(Create, AnEditBeforeTheModelAnswersWins) {
    enter_as("member", true);
    seed_mail();
    // Must be set before creation, which starts the refinement; otherwise the draft could be
    // answered before the edit is made.
    world.standin.scene_drafts.hold_next_draft();
    auto answer = created();
    const std::string id = answer["item"]["id"];
    ASSERT_TRUE(world.gw.wait_held(1, 120s));
    // The edit also moves updated_at, and that is what makes the job's stamp stale.
    world.gw.update("user_scenes", [&](std::vector<json>& rows) {
        for (auto& r : rows)
            if (r["id"] == id) r["name"] = "我改的", r["updated_at"] = core::util::now_iso();
    });
    world.gw.release();
    // The PATCH is still sent, so the count reaches 1, but it finds no row with the old stamp and
    // the edit survives.
    ASSERT_TRUE(testsupport::wait_until([&] { return scene_writes() == 1; }, 120s));
    EXPECT_EQ(stored(id)["name"], "我改的");
    EXPECT_EQ(stored(id)["description"], "物业缴费提醒");
}

TEST_F(Create, NoWriteOnceTheBindingIsGone) {
    enter_as("member", true);
    seed_mail();
    const auto job = seeded_job();

    // a switch to a team space before the refinement connects
    testsupport::SpaceSpec team = space;
    team.personal = false;
    testsupport::enter(world.state, team);
    create::refine_scene(world.state, job);
    testsupport::enter(world.state, space);

    // another account signed in while the model drafts
    testsupport::Accounts::User bob;
    bob.email = "bob@example.test";
    bob.profile_id = "profile-bob";
    bob.name = "Bob";
    // Bob's personal space has the same team and organization ids as the first user's job, so only
    // the change of account can stop the write.
    bob.personal = testsupport::Accounts::Team{fixture::kTeam, fixture::kOrg, "我的", "general", "owner", std::nullopt};
    world.accounts.add(bob);
    bool drafted_once = false;
    // Runs the real drafting step and then signs Bob in, placing the switch between the model's
    // answer and the write-back.
    create::refine_scene(world.state, job, [&](auto&&... args) {
        auto drafted = drafting::draft_with(args...);
        drafted_once = true;
        if (auto r = world.sign_in(bob.email); !r) ADD_FAILURE() << r.error().message;
        return drafted;
    });
    // Proves the run got as far as drafting; without this, an early exit would also give zero
    // writes.
    EXPECT_TRUE(drafted_once);

    // no gateway client: the refinement cannot connect and says so
    testsupport::LogSince log;
    // Clearing the clients on a copy leaves world.state connected for the checks below.
    auto without = world.state;
    without.gateway.reset();
    without.server_db.reset();
    create::refine_scene(without, job);
    EXPECT_NE(log.text().find("[USER_SCENES] 后台完善插件配置连不上服务："), std::string::npos);

    // Covers all three attempts. Zero means no PATCH was even sent, unlike a stale stamp, where
    // one is sent and matches nothing.
    EXPECT_EQ(scene_writes(), 0u);
    EXPECT_EQ(stored(job.scene_id)["description"], "规则描述");
}

TEST_F(Create, BoundRefinementWritesOnce) {
    enter_as("member", true);
    seed_mail();
    const auto job = seeded_job();
    create::refine_scene(world.state, job);
    EXPECT_EQ(scene_writes(), 1u);
    EXPECT_EQ(stored(job.scene_id)["name"], "AI 整理：物业缴费提醒");
    // a second write-back finds the stamp changed and matches nothing
    create::refine_scene(world.state, job, [](auto&&... args) {
        auto drafted = drafting::draft_with(args...);
        // A different name makes a wrongly accepted second write visible.
        drafted.draft["name"] = "又一次";
        return drafted;
    });
    EXPECT_EQ(world.standin.scene_drafts.draft_calls().size(), 2u);
    EXPECT_EQ(scene_writes(), 2u);
    EXPECT_EQ(stored(job.scene_id)["name"], "AI 整理：物业缴费提醒");
}

TEST_F(Create, TeamSpaceIsNotRefined) {
    enter_as("member");
    seed_mail();
    auto answer = created();
    EXPECT_EQ(answer["aiPending"], false);
    EXPECT_EQ(stored(answer["item"]["id"])["team_id"], fixture::kTeam);
    auto job = seeded_job();
    job.space_id = fixture::kTeam;
    // Called directly to show that the refinement itself declines a team space, besides creation
    // not starting it. It stops before asking the model, so no draft call is logged either.
    create::refine_scene(world.state, job);
    EXPECT_EQ(scene_writes(), 0u);
    EXPECT_TRUE(world.standin.scene_drafts.draft_calls().empty());
}

TEST_F(Create, ACrashInTheDraftStepIsReportedAndSurvived) {
    enter_as("member", true);
    seed_mail();
    const auto job = seeded_job();

    std::mutex mu;
    std::condition_variable cv;
    std::vector<diagnostics::crash::Failure> seen;
    // The drafting step fails in the background, so the hook fills the list under the mutex and
    // wakes the waiting test.
    auto previous = diagnostics::crash::set_hook([&](const diagnostics::crash::Failure& f) {
        std::lock_guard lock(mu);
        seen.push_back(f);
        cv.notify_all();
    });
    // The return type is spelled out because a body that only throws would be deduced as void.
    ASSERT_TRUE(create::start_refinement(world.state, job, [](auto&&...) -> drafting::Drafted {
        throw std::runtime_error("planted");
    }));
    {
        std::unique_lock lock(mu);
        // The predicate also covers a failure reported before the wait begins, when the
        // notification would otherwise be missed.
        EXPECT_TRUE(cv.wait_for(lock, 120s, [&] { return !seen.empty(); }));
    }
    // The hook refers to locals of this test, so the previous one is put back before they go out
    // of scope.
    diagnostics::crash::set_hook(std::move(previous));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].message.find("planted"), std::string::npos);
    EXPECT_EQ(ok("GET", "user-scenes")["items"].size(), 1u);  // the next request is answered
    EXPECT_EQ(scene_writes(), 0u);
}

}  // namespace
}  // namespace tidepost::scenes

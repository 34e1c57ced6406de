// The claim's apps through the real bundle, host and stand-in: a bank's
// mail becomes a bill, an airline's a trip and a plug-in's sender a work of
// the best-ranked switched-on plug-in, each with the fields its extraction
// workflow read (checked against what is declared); without an answer the
// work carries no values; with the app off the generic claim. A foreign
// plug-in whose row cannot be read is left out, and the rest goes on.
#include "works/kit/entries.hpp"

#include "screening/world.hpp"

#include <gtest/gtest.h>

namespace tidepost::works::kit {
namespace claim_apps {

using nlohmann::json;
// The switch tables key spaces by UUID, so the mail here is of an organisation with one.
const std::string kOrg = "0a000000-0000-4000-8000-0000000000c1";
constexpr auto kSpace = screening::testing::kTeam;

// Stands in the job's locked_by and is passed to run_job as well, so the job is held by the worker
// that runs it.
const std::string kClaimWorker = "desktop-test";
const std::string kOrderScene = "5c000000-0000-4000-8000-00000000000a";
const std::string kShopScene = "5c000000-0000-4000-8000-00000000000b";

// A plug-in that recognises senders of one domain and declares a text, a date and a money field.
// The names in braces refer to these fields: with order "A-1" the title template gives "订单 A-1".
json definition(const std::string& domain) {
    return {{"domains", {domain}},
            {"fields",
             {{{"name", "order"}, {"type", "text"}, {"hint", "订单号"}},
              {{"name", "due"}, {"type", "date"}, {"hint", "付款日"}},
              {{"name", "amount"}, {"type", "money"}, {"hint", "金额"}}}},
            {"matterKey", {"order"}},
            {"titleTemplate", "订单 {order}"},
            {"nextStepTemplate", "付款 {amount}"},
            {"dueDateField", "due"}};
}

class ClaimApps : public ::testing::Test {
protected:
    screening::testing::World world{true};
    // Numbers the jobs, so that several claims in one test get different ids.
    int jobs = 0;

    void SetUp() override {
        auto& gw = world.gw;
        gw.seed("teams", {{{"id", kSpace}, {"organization_id", kOrg}, {"name", "我的"}, {"status", "active"}, {"space_kind", "personal"}}});
        // Both built-in apps start switched on; a test that wants one off changes its row.
        gw.seed("organization_app_purchases", {{{"id", "ap-b"}, {"organization_id", kOrg}, {"app_id", "bills"}, {"enabled", true}},
                                               {{"id", "ap-t"}, {"organization_id", kOrg}, {"app_id", "trips"}, {"enabled", true}}});
        auto scene = [](const std::string& id, const std::string& domain) {
            return json{{"id", id},         {"organization_id", kOrg}, {"team_id", nullptr}, {"created_by", "p-sam"},
                        {"name", "订单"},    {"status", "draft"},       {"prompt", "p"},       {"definition_json", definition(domain)},
                        {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}};
        };
        // The second domain lies under the first, so a sender at shop.acme.example fits both
        // plug-ins and one at acme.example only the first. Name and fields are the same, so works
        // are told apart by app_id.
        gw.seed("user_scenes", {scene(kOrderScene, "acme.example"), scene(kShopScene, "shop.acme.example")});
        gw.seed("organization_user_scene_enables",
                {{{"id", "e1"}, {"organization_id", kOrg}, {"scene_id", kOrderScene}, {"enabled", true}, {"enabled_at", "2026-01-01T00:00:00Z"}},
                 {{"id", "e2"}, {"organization_id", kOrg}, {"scene_id", kShopScene}, {"enabled", true}, {"enabled_at", "2026-02-01T00:00:00Z"}}});
    }

    // Stores a mail as it is after screening: already processed and still open. The body is not
    // given, so the fixture's own text is used.
    void screened(const std::string& id, const std::string& sender, const std::string& subject) {
        world.mail(id, {{"organization_id", kOrg}, {"sender_address", sender}, {"subject", subject}, {"ai_processed_at", "2026-01-01T00:01:00.000Z"},
                        {"handling_state", "open"}});
    }

    json claim(const std::string& email) {
        // The job is written as already running and locked, which skips the queue: the test hands
        // it straight to run_job. The row is seeded too, so the stored job and the one passed in
        // agree.
        json j = {{"id", ++jobs}, {"job_type", "work_claim"}, {"dedupe_key", "work-claim:" + email},
                  {"organization_id", kOrg}, {"team_id", kSpace}, {"mailbox_id", screening::testing::kMailbox},
                  {"email_message_id", email}, {"payload", {{"reason", "screened"}}}, {"status", "running"},
                  {"priority", 5}, {"attempts", 1}, {"max_attempts", 5}, {"locked_by", kClaimWorker},
                  {"available_at", "2026-01-01T00:00:00Z"}};
        world.gw.seed("worker_jobs", {j});
        auto r = run_job(world.state, world.remote(), j, kClaimWorker);
        // A fatal assertion needs a function returning void, so the error is recorded here and a
        // null value returned; the outcome check of the caller then fails too.
        if (!r) ADD_FAILURE() << r.error();
        return r ? *r : json();
    }

    // Follows the link from the mail to its work. Null means that no link exists, while a link to
    // a work that is not there makes at(0) throw.
    json work_of(const std::string& email) {
        for (const auto& link : world.gw.rows("work_emails"))
            if (link["email_id"] == email)
                return world.gw.select("works", {{"id.eq", link["work_id"].get<std::string>()}}).at(0);
        return nullptr;
    }
};

TEST_F(ClaimApps, BillTripAndTheBestRankedPluginEachMakeTheirWork) {
    auto& ex = world.w.standin.extractions;
    // The sender is at a subdomain of the bank's domain, which is enough for the mail to count as
    // the bank's.
    screened("e-bill", "statement@mail.cmbchina.com", "信用卡电子账单");
    screened("e-trip", "notice@ceair.com", "航班提醒");
    screened("e-order", "orders@shop.acme.example", "Your order");
    // Answers are queued by the name of the extraction workflow, so each mail draws from its own
    // queue, whatever the order of the claims.
    ex.push_data("morvane-bill-extraction", {{"bank", "招商银行"}, {"last4", "1234"}, {"period", "2026-3"},
                                            {"amountDue", {{{"amount", 1200}, {"currency", "CNY"}}}}, {"dueDate", "2026-04-05"}});
    ex.push_data("morvane-trip-extraction", {{"airline", "东方航空"}, {"flightNumber", "MU5101"}, {"date", "2026-05-01"},
                                            {"origin", "PEK"}, {"destination", "SHA"}});
    // an answer with an undeclared member, an overlong text, an impossible
    // date and money given as text: the declared, well-typed values only
    ex.push_data("morvane-custom-extraction", {{"fields",
                                                {{"order", std::string(10'000, '7')}, {"due", "2024-13-01"},
                                                 {"amount", "¥5"}, {"secret", "x"}}}});
    for (auto id : {"e-bill", "e-trip", "e-order"}) {
        const auto answer = claim(id);
        EXPECT_EQ(answer["outcome"], "completed") << answer.dump();
    }

    const auto bill = work_of("e-bill");
    EXPECT_EQ(bill["app_id"], "bills");
    EXPECT_EQ(bill["title"], "招商银行 尾号 1234 2026-3 账单");
    EXPECT_EQ(bill["fields"]["amountDue"], (json{{{"amount", 1200}, {"currency", "CNY"}}}));
    // Only the day is compared; due_at is a timestamp, and its time of day is not what this test
    // is about.
    EXPECT_EQ(bill["due_at"].get<std::string>().substr(0, 10), "2026-04-05");

    const auto trip = work_of("e-trip");
    EXPECT_EQ(trip["app_id"], "trips");
    EXPECT_EQ(trip["title"], "东方航空 MU5101 2026-05-01 PEK→SHA");

    // both plug-ins recognise the sender; the one with the longer domain wins
    const auto order = work_of("e-order");
    EXPECT_EQ(order["app_id"], "us:" + kShopScene);
    // The fixed part "订单 " has three characters, so 197 of the 10000 sevens fit into 200.
    // Characters are counted, not bytes: the two Chinese ones take three bytes each in UTF-8, and
    // the whole title is 204 bytes long.
    EXPECT_EQ(order["title"], "订单 " + std::string(197, '7'));  // cut to 200 characters, as the works pages show it
    EXPECT_EQ(order["fields"].size(), 1u) << order["fields"].dump();
    // A rejected date leaves the work without a due date, although the definition names "due" as
    // the field to take it from.
    EXPECT_TRUE(order["due_at"].is_null());
    const auto sent = ex.calls("morvane-custom-extraction").at(0);
    // The extraction is told all three declared fields, whichever of them come back with usable
    // values.
    EXPECT_EQ(sent["input"]["fields"].size(), 3u);
    EXPECT_EQ(sent["input"]["email"]["body_text"], "正文");
}

TEST_F(ClaimApps, WithoutAnAnswerTheEmailsOwnValuesAndWithTheAppOffTheGenericWork) {
    auto& ex = world.w.standin.extractions;
    // Only the plug-in for acme.example fits: a domain covers its subdomains but not its parent,
    // so the one for shop.acme.example stays out.
    screened("e-order", "orders@acme.example", "Your order");
    // The failed extraction does not fail the job: the claim completes and the work is made
    // without values.
    ex.push_error("morvane-custom-extraction", "AI_TIMEOUT", "超时", 504);
    EXPECT_EQ(claim("e-order")["outcome"], "completed");
    // no values: the title is what the works pages show, the template's own text
    const auto order = work_of("e-order");
    EXPECT_EQ(order["app_id"], "us:" + kOrderScene);
    // The placeholder has no value and disappears together with the space before it: "订单 {order}"
    // becomes "订单".
    EXPECT_EQ(order["title"], "订单");
    // An empty object and not null, so the fields can be read the same way with or without an
    // answer.
    EXPECT_EQ(order["fields"], json::object());

    world.gw.update("organization_app_purchases", [](std::vector<json>& rows) {
        // Only bills is turned off. The same kind of mail that gave a bill in the test above now
        // gives a work without an app, titled with the mail's subject.
        for (auto& r : rows)
            if (r["app_id"] == "bills") r["enabled"] = false;
    });
    screened("e-bill", "statement@cmbchina.com", "信用卡电子账单");
    EXPECT_EQ(claim("e-bill")["outcome"], "completed");
    const auto bill = work_of("e-bill");
    EXPECT_TRUE(bill["app_id"].is_null());
    EXPECT_EQ(bill["title"], "信用卡电子账单");
    // The switch is heeded before the extraction, so no call is spent on an app that is off.
    EXPECT_TRUE(ex.calls("morvane-bill-extraction").empty());
}

TEST_F(ClaimApps, AForeignPluginWhoseRowCannotBeReadIsLeftOutAndTheBillGoesOn) {
    const std::string elsewhere = "0a000000-0000-4000-8000-0000000000ee";
    const std::string deep_id = "5c000000-0000-4000-8000-0000000000d1";
    const std::string big_id = "5c000000-0000-4000-8000-0000000000d2";
    // A public plug-in of another organisation that kOrg has switched on. Only the definition
    // differs between the two rows below.
    auto foreign = [&](const std::string& id, json def) {
        return json{{"id", id}, {"organization_id", elsewhere}, {"team_id", nullptr}, {"created_by", "p-eve"},
                    {"name", "外来"}, {"status", "public"}, {"prompt", "p"}, {"definition_json", std::move(def)},
                    {"public_version_id", nullptr}, {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}};
    };
    // As deep as the stand-in's recursive serializer can answer; far past the bound.
    json deep = json::parse(std::string(10'000, '[') + std::string(10'000, ']'));
    // Has the bank's own domain, so if it were read it would compete for the very mail that has to
    // become a bill.
    json big = definition("cmbchina.com");
    // 11 << 20 is 11534336 bytes, or 11 MiB, in one member. The definition is otherwise well
    // formed, so its size is all that keeps the row from being read.
    big["padding"] = std::string(11u << 20, 'x');
    // Adds to the plug-ins from SetUp and does not replace them; the order mail below still needs
    // kOrderScene.
    world.gw.seed("user_scenes", {foreign(deep_id, std::move(deep)), foreign(big_id, std::move(big))});
    world.gw.seed("organization_user_scene_enables",
                  {{{"id", "e3"}, {"organization_id", kOrg}, {"scene_id", deep_id}, {"enabled", true}, {"enabled_at", "2026-01-01T00:00:00Z"}},
                   {{"id", "e4"}, {"organization_id", kOrg}, {"scene_id", big_id}, {"enabled", true}, {"enabled_at", "2026-01-01T00:00:00Z"}}});
    auto& ex = world.w.standin.extractions;
    ex.push_data("morvane-bill-extraction", {{"bank", "招商银行"}, {"last4", "1234"}, {"period", "2026-3"}, {"dueDate", "2026-04-05"}});
    ex.push_data("morvane-custom-extraction", {{"fields", {{"order", "A-1"}}}});
    screened("e-bill", "statement@mail.cmbchina.com", "信用卡电子账单");
    screened("e-order", "orders@acme.example", "Your order");
    // Both claims have to complete: two unreadable rows among the switched-on plug-ins must stop
    // neither the built-in app nor the plug-in that can be read.
    for (auto id : {"e-bill", "e-order"}) EXPECT_EQ(claim(id)["outcome"], "completed") << id;
    EXPECT_EQ(work_of("e-bill")["app_id"], "bills");
    EXPECT_EQ(work_of("e-order")["app_id"], "us:" + kOrderScene);
    EXPECT_EQ(work_of("e-order")["title"], "订单 A-1");
}

}  // namespace
}  // namespace tidepost::works::kit

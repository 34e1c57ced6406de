// Label design in the real program, headless, against the stand-in
// program: a manager asks for a first proposal and has one chat turn, then
// applies a list that creates a group, moves a label under it and merges two
// labels; the catalogue the labels page reads changes once, and an apply
// sent again against the old catalogue is refused. A plain member is
// refused by every route.
#include "labels/program_fixture.hpp"

namespace tidepost::labels {
namespace {

using nlohmann::json;

const std::string kTeam = "7e57a11a-0000-4000-8000-000000000002";

// Runs against two saved labels and three e-mails. mia manages the team and does the work; max is
// a plain member and is there to be refused.
class LabelDesignProgram : public LabelProgram {
protected:
    json seed() const override {
        auto label = [](const char* id, const char* key, const char* name, int order) {
            return json{{"id", id},   {"organization_id", "org-1"}, {"team_id", kTeam}, {"key", key},
                        {"name", name}, {"color", "rose"},          {"enabled", true},  {"sort_order", order}};
        };
        // n must be a single digit: it completes the last id group to 12 digits and the day to
        // two, so n = 2 gives the date 2026-01-02.
        auto email = [](int n, std::string subject, json labels) {
            return json{{"id", "7e57e000-0000-4000-8000-00000000000" + std::to_string(n)},
                        {"organization_id", "org-1"}, {"team_id", kTeam}, {"subject", subject}, {"ai_labels", labels},
                        {"processing_status", "completed"}, {"received_at", "2026-01-0" + std::to_string(n) + "T00:00:00Z"}};
        };
        return {{"accounts", {program_user("mia", "team_admin", kTeam), program_user("max", "member", kTeam)}},
                {"tables",
                 {{"teams", {{{"id", kTeam}, {"organization_id", "org-1"}, {"name", "Sales"}, {"status", "active"}}}},
                  {"organization_app_purchases",
                   {{{"id", "p1"}, {"organization_id", "org-1"}, {"app_id", "smart-inbox"}, {"enabled", true}}}},
                  {"email_labels", {label("l1", "c_orders", "订单", 1), label("l2", "c_quotes", "报价", 2)}},
                  {"email_messages", {email(1, "关于采购订单的确认", json{"c_orders"}), email(2, "报价单更新", json{"c_quotes"}),
                                      email(3, "发票已开具", json::array())}}}}};
    }

    // Reads the labels page's list and keeps the four fields that apply takes as `baseline`. It
    // uses EXPECT because ASSERT returns without a value and does not compile in a function that
    // returns one.
    json catalogue() {
        auto [status, page] = get("/api/email-labels?manage=1");
        EXPECT_EQ(status, 200) << page.dump();
        json out = json::array();
        for (const auto& l : page["labels"]) out.push_back({{"key", l["key"]}, {"name", l["name"]}, {"description", l["description"]},
                                                           {"parentKey", l["parentKey"]}});
        return out;
    }
};

TEST_F(LabelDesignProgram, ProposeChatApply) {
    sign_in("mia");
    auto [proposed, proposal] = send("POST", "/api/onboarding/labels/suggest", json::object());
    ASSERT_EQ(proposed, 200) << proposal.dump();
    EXPECT_EQ(proposal["total"], 3);
    EXPECT_EQ(proposal["sample"], 3);
    ASSERT_FALSE(proposal["suggestions"].empty());
    EXPECT_EQ(proposal["suggestions"][0]["name"], "业务往来");

    // Taken before the chat, so that apply compares the catalogue with the one the proposal was
    // made from.
    const json baseline = catalogue();
    auto [chatted, turn] = send("POST", "/api/email-labels/adjust",
                                {{"messages", {{{"role", "user"}, {"content", "把报价合并到订单"}}}}});
    ASSERT_EQ(chatted, 200) << turn.dump();
    ASSERT_TRUE(turn["ready"].get<bool>());
    json operations = turn["operations"];
    // biz is a temporary name, valid within this list: the update below uses it as a parent, and
    // the answer's createdKeys maps it to the real key. With the chat's merge that makes three
    // operations.
    operations.push_back({{"type", "create"}, {"tempId", "biz"}, {"name", "业务往来"}, {"color", "teal"}});
    operations.push_back({{"type", "update"}, {"key", "c_orders"}, {"parentKey", "biz"}});
    const json body = {{"operations", operations}, {"baseline", baseline}, {"instruction", "把报价合并到订单"}};
    auto [applied, answer] = send("POST", "/api/email-labels/adjust/apply", body);
    ASSERT_EQ(applied, 200) << answer.dump();
    EXPECT_EQ(answer["applied"], 3);
    const std::string biz = answer["createdKeys"]["biz"];

    const json after = catalogue();
    // Two labels, plus one created, less one merged away.
    ASSERT_EQ(after.size(), 2u) << after.dump();
    auto entry = [&](const std::string& key) {
        for (const auto& l : after)
            if (l["key"] == key) return l;
        // A null value makes a missing label fail the comparison instead of raising an error.
        return json();
    };
    EXPECT_EQ(entry(biz), (json{{"key", biz}, {"name", "业务往来"}, {"description", ""}, {"parentKey", nullptr}}));
    EXPECT_EQ(entry("c_orders")["parentKey"], biz);

    // The same body now has a stale baseline as well, yet the answer is 400 and not 409: the
    // operations are checked against the catalogue first, and c_quotes no longer exists.
    auto [again, refused] = send("POST", "/api/email-labels/adjust/apply", body);
    EXPECT_EQ(again, 400) << "the merged label is gone";
    EXPECT_EQ(refused["error"], "结构调整方案无效，请重新生成");
    EXPECT_EQ(catalogue(), after);

    sign_in("max");
    for (const char* path : {"/api/onboarding/labels/suggest", "/api/email-labels/adjust", "/api/email-labels/adjust/apply"}) {
        // An empty body is enough, since the role is checked before the body.
        auto [code, no] = send("POST", path, json::object());
        EXPECT_EQ(code, 403) << path;
    }
}

}  // namespace
}  // namespace tidepost::labels

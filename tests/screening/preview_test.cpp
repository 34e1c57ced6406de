// The screening preview: two guidance contents side by side, nothing saved.
#include "screening/preview.hpp"

#include "screening/world.hpp"

#include <gtest/gtest.h>

namespace tidepost::screening::preview {
namespace {

using nlohmann::json;

// The leading :: is needed for the base class: the testing::World below belongs to this program,
// not to GoogleTest, so a plain testing would find the wrong namespace.
class Previews : public ::testing::Test {
protected:
    testing::World world;
};

TEST_F(Previews, APairOfPreviewsSavesNothing) {
    world.mail("e1", {{"labels_edited_at", "2025-03-01T00:00:00.000Z"}, {"ai_labels", {"c_hand"}}});
    // Both answers are the same, so it does not matter which of the two previews takes which.
    world.ai.push_data({{"action_type", "reply_required"}, {"summary", "一"}, {"labels", json::array()}});
    world.ai.push_data({{"action_type", "reply_required"}, {"summary", "一"}, {"labels", json::array()}});
    const auto draft = guidance::content::read_content(json{{"background", "我们是外贸公司"}});
    // A copy of the whole stored row, compared at the end so that a write to any of its fields
    // would show.
    const auto before = world.email("e1");
    auto pair = preview_pair(world.state, world.remote(), "e1", nullptr, &draft);
    ASSERT_TRUE(pair) << pair.error().message;
    // The pair and each element are separate results: the pair can succeed while an element holds
    // an error, so both are checked before use.
    for (const auto& element : *pair) {
        ASSERT_TRUE(element);
        EXPECT_EQ(element->state, "open");
        EXPECT_EQ(element->state_label, "待办");
        EXPECT_EQ(element->action_type, "reply_required");
        EXPECT_TRUE(element->labels.empty()) << "the analysis' labels, not the hand-set ones";
    }
    const auto calls = world.ai.calls();
    ASSERT_EQ(calls.size(), 2u);
    std::vector<std::string> guidance;
    for (const auto& c : calls) {
        EXPECT_EQ(c["mode"], "preview");
        EXPECT_EQ(c["resource"]["id"], "email-preview:e1");
        guidance.push_back(c["input"]["guidanceText"].get<std::string>());
    }
    // The calls may arrive in either order. Sorting puts the empty text first, which is the
    // preview without guidance, and the draft second.
    std::sort(guidance.begin(), guidance.end());
    EXPECT_EQ(guidance[0], "");
    EXPECT_NE(guidance[1].find("我们是外贸公司"), std::string::npos);
    EXPECT_EQ(world.email("e1"), before);
    EXPECT_TRUE(world.gw.rows("email_ai_jobs").empty());
    EXPECT_TRUE(world.zul.calls().empty());
}

TEST_F(Previews, OneFailingElementAndWholeFailures) {
    world.mail("e2");
    // One error for each of the two previews. The pair still succeeds, and first_failure picks the
    // error out of its elements.
    world.ai.push_error("AI_TIMEOUT", "超时", 504);
    world.ai.push_error("AI_TIMEOUT", "超时", 504);
    auto pair = preview_pair(world.state, world.remote(), "e2", nullptr, nullptr);
    ASSERT_TRUE(pair);
    EXPECT_FALSE((*pair)[0]);
    EXPECT_FALSE((*pair)[1]);
    EXPECT_EQ(first_failure({*pair})->code, "AI_TIMEOUT");

    world.mail("other", {{"team_id", "another-team"}});
    // Emptied so that the log check below covers this call only: mail of another team must be
    // refused before the AI is asked.
    world.gw.clear_log();
    auto missing = preview_pair(world.state, world.remote(), "other", nullptr, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 404);
    EXPECT_EQ(missing.error().message, "未找到该邮件");
    EXPECT_TRUE(world.gw.log_for(world.gw.workflow_path("morvane-email-screening")).empty());

    // The gateway is dropped from a copy, so the world's own state keeps its one.
    auto no_gateway = world.state;
    no_gateway.gateway.reset();
    auto off = preview_one(no_gateway, world.remote(), "e2", nullptr);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().code, "AI_SERVICE_UNAVAILABLE");
}

TEST_F(Previews, OnePreviewAsJson) {
    world.mail("e3");
    world.ai.push_data({{"action_type", "fyi"}, {"importance", "low"}, {"summary", "通知"}, {"enforcement", "none"}});
    auto r = preview_one(world.state, world.remote(), "e3", nullptr);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["analysis"]["actionType"], "fyi");
    // The answer held only the word low; the score is derived from it. Fields the answer left out,
    // such as work, come back as null.
    EXPECT_EQ((*r)["analysis"]["importanceScore"], 0.2);
    EXPECT_EQ((*r)["analysis"]["enforcement"], "none");
    EXPECT_TRUE((*r)["analysis"]["work"].is_null());
    // The preview applies the same policy as real screening: fyi that may not be closed
    // automatically waits for a person.
    EXPECT_EQ((*r)["decision"], (json{{"state", "triaging"}, {"actorType", "ai"}, {"reason", "AI 建议无需处理（仅知会），请确认"}}));
    EXPECT_EQ((*r)["outcome"], (json{{"actionType", "fyi"}, {"importance", "low"}, {"labels", json::array()}}));
    EXPECT_EQ(state_label("snoozed"), "延后");
    EXPECT_EQ(state_label("triaging"), "待判定");
}

}  // namespace
}  // namespace tidepost::screening::preview

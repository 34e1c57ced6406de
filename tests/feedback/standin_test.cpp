// The stand-in's function that creates a label and corrects an e-mail to it
// in one call, as the team feedback chat's confirmation uses it.
#include "screening/world.hpp"

#include <gtest/gtest.h>

namespace tidepost::feedback {
namespace {

using nlohmann::json;
using screening::testing::kOrg;
using screening::testing::kTeam;

TEST(FeedbackStandIn, CreatesALabelWithTheCorrectionOrRefuses) {
    screening::testing::World world;
    world.label("bill", "账单");
    world.mail("m1", {{"ai_labels", {"bill"}}});
    const auto remote = world.remote();
    // Sends a valid request with the given arguments laid over it, so each case names just what it
    // changes. A refusal arrives as an "error" field inside a successful reply; a failed call is
    // reported here and yields a null value.
    const auto call = [&](json extra) {
        json args = {{"p_organization_id", kOrg}, {"p_team_id", kTeam}, {"p_email_message_id", "m1"},
                     {"p_actor_profile_id", "p-sam"}, {"p_name", "合同"}, {"p_description", "合同和协议"},
                     {"p_existing_target_label_keys", {"bill"}}, {"p_instruction", "这是合同"}};
        args.update(extra);
        auto r = remote.rpc("create_email_label_with_correction", args);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : json();
    };
    // Five kept labels plus the new one are too many, whereas the single kept label of the default
    // request goes through below.
    EXPECT_EQ(call({{"p_existing_target_label_keys", {"a", "b", "c", "d", "e"}}})["error"], "label_limit");
    EXPECT_EQ(call({{"p_name", "账单"}})["error"], "duplicate_name");
    // The one row is the label set up at the start.
    EXPECT_EQ(world.gw.rows("email_labels").size(), 1u) << "a refusal creates nothing";

    const auto made = call(json::object());
    ASSERT_EQ(made["ok"], true);
    EXPECT_EQ(made["email_changed"], true);
    EXPECT_EQ(made["previous_labels"], json{"bill"});
    ASSERT_EQ(made["labels"].size(), 2u);
    EXPECT_EQ(made["evidence_count"], 1);
    // The kept label comes first and the new one after it. Its key is read from the reply because
    // the request supplies a name but no key.
    const auto key = made["labels"][1].get<std::string>();
    const auto created = world.gw.select("email_labels", {{"key.eq", key}});
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["name"], "合同");
    EXPECT_EQ(world.email("m1")["ai_labels"], made["labels"]);
    // This repeats the request that just succeeded; its own label now holds the name, so sending
    // it twice doesn't create a second one.
    EXPECT_EQ(call({{"p_name", "合同"}})["error"], "duplicate_name");
}

}  // namespace
}  // namespace tidepost::feedback

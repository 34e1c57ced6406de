// The real program, headless, against the gateway stand-in program: a team
// manager creates, renames, merges and deletes labels over the local API,
// and every change shows at once in the catalogue page (each write drops
// the catalogue's read memo).
#include "labels/program_fixture.hpp"

using namespace tidepost;
using nlohmann::json;

namespace {

const std::string kTeam = "33333333-3333-4333-8333-333333333333";

class WritesProgram : public labels::LabelProgram {
protected:
    json seed() const override {
        // The manager and the single e-mail share one team, and no label is seeded, so the
        // catalogue starts out empty.
        return {{"accounts", {labels::program_user("admin", "team_admin", kTeam)}},
                {"tables", {{"email_messages", {{{"id", "e1"}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"ai_labels", json::array()}}}}}}};
    }

    // The page is fetched anew on each call, so the names show whether the write just before it
    // dropped the memo.
    std::vector<std::string> names() {
        auto [status, page] = get("/api/email-labels?manage=1");
        EXPECT_EQ(status, 200) << page.dump();
        std::vector<std::string> out;
        for (const auto& l : page["labels"]) out.push_back(l["name"]);
        return out;
    }
};

TEST_F(WritesProgram, CreateRenameMergeAndDelete) {
    sign_in("admin");
    // This read comes before the first write on purpose: it fills the memo with an empty
    // catalogue, which a create that failed to drop it would leave on show.
    EXPECT_TRUE(names().empty());

    auto [made, bills] = send("POST", "/api/email-labels", {{"name", "Bills"}});
    ASSERT_EQ(made, 200) << bills.dump();
    // The key stays the same through a rename, so the later steps address the label by key and not
    // by name.
    const std::string bills_key = bills["label"]["key"];
    auto [made2, trips] = send("POST", "/api/email-labels", {{"name", "Trips"}, {"color", "teal"}});
    ASSERT_EQ(made2, 200) << trips.dump();
    const std::string trips_key = trips["label"]["key"];
    EXPECT_EQ(names(), (std::vector<std::string>{"Bills", "Trips"}));

    auto [renamed, after] = send("PATCH", "/api/email-labels", {{"key", bills_key}, {"name", "Invoices"}});
    ASSERT_EQ(renamed, 200) << after.dump();
    EXPECT_EQ(names(), (std::vector<std::string>{"Invoices", "Trips"}));

    // Names are compared without regard to case, so "trips" clashes with "Trips"; the message
    // repeats the name as it was typed.
    auto [dup, refused] = send("POST", "/api/email-labels", {{"name", "trips"}});
    EXPECT_EQ(dup, 409);
    EXPECT_EQ(refused["error"], "已经有叫「trips」的分类了，换个名字");

    auto [merged, merge] = send("POST", "/api/email-labels/merge", {{"source", trips_key}, {"target", bills_key}});
    ASSERT_EQ(merged, 200) << merge.dump();
    EXPECT_EQ(merge["visibilityWarning"], nullptr);
    // The merge removes the source and keeps the target under its renamed name.
    EXPECT_EQ(names(), (std::vector<std::string>{"Invoices"}));

    // A dry run answers 200 but leaves the label in place, so the real delete below still finds
    // it.
    auto [dry, counted] = send("DELETE", "/api/email-labels", {{"key", bills_key}, {"dryRun", true}});
    ASSERT_EQ(dry, 200) << counted.dump();
    EXPECT_EQ(names(), (std::vector<std::string>{"Invoices"}));
    auto [deleted, gone] = send("DELETE", "/api/email-labels", {{"key", bills_key}});
    ASSERT_EQ(deleted, 200) << gone.dump();
    EXPECT_TRUE(names().empty());
    auto [again, missing] = send("DELETE", "/api/email-labels", {{"key", bills_key}});
    EXPECT_EQ(again, 404);
    EXPECT_EQ(missing["error"], "这个分类不存在，可能已被删除，请刷新页面");
}

}  // namespace

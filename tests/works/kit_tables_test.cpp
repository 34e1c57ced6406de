// The kit's table client through the real engine and host against the
// gateway stand-in: a two-key order with nulls sorted locally, the
// schema-miss memory of one call, and 250 ids read in three chunks.
#include "screening/world.hpp"
#include "works/kit/call.hpp"
#include "works/kit_fixture.hpp"

#include <gtest/gtest.h>

namespace tidepost::works::kit {
namespace {

using testing::json;
using testing::probe_bundle;

// A test seeds the gateway in world, calls one entry of the probe bundle through run, then checks
// both the returned JSON and the gateway's request log. Checking the log matters because a correct
// answer could still come from too many requests or from the wrong ones.
class KitTables : public ::testing::Test {
protected:
    screening::testing::World world;

    void SetUp() override {
        ASSERT_FALSE(probe_bundle().empty()) << "the probe bundle was not built";
    }

    // A new Host and Steps are built for each run while world stays the same, so memory held for
    // one call cannot leak into the next, but seeded rows and the request log carry over.
    std::expected<json, std::string> run(std::string_view entry, const std::vector<json>& args) {
        auto remote = world.remote();
        api::timing::Steps steps(entry, false);
        return call_script(Host(world.state, remote.credentials(), program_services()), probe_bundle(), entry, args,
                           Limits{}, steps);
    }

    std::string path() const { return world.gw.table_path("works"); }
};

// due is a json value so that a test can pass null for an undated row. The id is zero-padded, so
// row 7 ends in 000000000007.
json row(int n, json due, const char* created) {
    return {{"id", fmt::format("00000000-0000-4000-8000-{:012}", n)}, {"title", fmt::format("r{}", n)}, {"due_at", due},
            {"created_at", created}};
}

TEST_F(KitTables, TwoKeyOrderWithNullsIsSortedLocally) {
    world.gw.seed("works", {row(1, "2025-03-02T00:00:00Z", "2025-01-01T00:00:00Z"),
                               row(2, nullptr, "2025-01-01T00:00:00Z"),
                               row(3, "2025-03-01T00:00:00Z", "2025-01-01T00:00:00Z"),
                               row(4, nullptr, "2025-01-03T00:00:00Z"),
                               row(5, "2025-03-01T00:00:00Z", "2025-01-02T00:00:00Z")});
    auto out = run("table", {"works", {{"query", {{"select", "title,due_at,created_at"}, {"order", "due_at.asc.nullsfirst,created_at.desc"}}}}});
    ASSERT_TRUE(out) << out.error();
    std::vector<std::string> titles;
    for (const auto& r : (*out)["rows"]) titles.push_back(r["title"]);
    // Nulls come first, and the newer created_at wins inside each tie: r4 (3 Jan) before r2 (1
    // Jan), then r5 (2 Jan) before r3 (1 Jan), both due 1 March, and r1 last.
    EXPECT_EQ(titles, (std::vector<std::string>{"r4", "r2", "r5", "r3", "r1"})) << out->dump();
    const auto sent = world.gw.log_for(path());
    ASSERT_EQ(sent.size(), 1u);
    // Just the first key goes out, without its null placement. The second key and nullsfirst must
    // therefore have been applied to the returned rows.
    EXPECT_EQ(sent[0].param("order"), "due_at.asc");
    EXPECT_EQ(sent[0].header("Prefer"), std::nullopt);
}

TEST_F(KitTables, ASchemaMissIsRememberedForTheRestOfTheCall) {
    world.gw.expect_unknown_columns();  // "nope" is no column, on purpose
    const json missing = {{"name", "works"}, {"options", {{"query", {{"select", "id,nope"}, {"title.eq", "a"}}}}}};
    // Differs from missing in the filter value alone, so a memory that included values in its key
    // would send this one too.
    const json other_value = {{"name", "works"}, {"options", {{"query", {{"select", "id,nope"}, {"title.eq", "b"}}}}}};
    const json other_select = {{"name", "works"}, {"options", {{"query", {{"select", "id"}, {"title.eq", "a"}}}}}};
    auto out = run("tables", {json::array({missing, other_value, other_select})});
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 3u);
    // A failed query is reported inside its own slot, so the run itself succeeds and the third
    // query still returns rows.
    EXPECT_EQ((*out)[0]["error"]["name"], "CairnDbError");
    EXPECT_EQ((*out)[0]["error"]["status"], 400);
    EXPECT_EQ((*out)[0]["error"]["code"], "42703");
    EXPECT_EQ((*out)[1]["error"], (*out)[0]["error"]) << "refused from memory";
    EXPECT_EQ((*out)[2]["rows"], json::array());
    EXPECT_EQ(world.gw.log_for(path()).size(), 2u) << "the remembered shape is not sent";

    // a new call starts with an empty memory
    auto again = run("table", {"works", missing["options"]});
    ASSERT_TRUE(again) << again.error();
    // The log was not cleared, so this is the two earlier requests plus one new one.
    EXPECT_EQ(world.gw.log_for(path()).size(), 3u);
}

TEST_F(KitTables, TwoHundredFiftyIdsInThreeChunks) {
    std::vector<json> rows;
    json ids = json::array();
    for (int n = 1; n <= 250; ++n) {
        rows.push_back(row(n, nullptr, "2025-01-01T00:00:00Z"));
        ids.push_back(rows.back()["id"]);
    }
    world.gw.seed("works", rows);
    auto out = run("tableIn", {"works", "id", ids, {{"query", {{"select", "id,title"}}}}});
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 250u);
    const auto sent = world.gw.log_for(path());
    ASSERT_EQ(sent.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto& s : sent) {
        const auto list = s.param("id.in").value_or("");
        // Ids are counted by their separators: 99 commas mean 100 ids. A missing parameter counts
        // as 1, which the expected sizes reject.
        sizes.push_back(static_cast<std::size_t>(std::count(list.begin(), list.end(), ',') + 1));
    }
    // (the chunks go out together: they may arrive in any order)
    std::ranges::sort(sizes);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 100, 100}));
}

}  // namespace
}  // namespace tidepost::works::kit

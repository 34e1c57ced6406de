// Label keys left behind by merges: the resolution through the merge
// records, the list's count and the repair that writes them back.
#include "workflows/repair.hpp"

#include "core/util.hpp"
#include "workflows/fixture.hpp"

#include <future>

namespace tidepost::workflows {
namespace {

using nlohmann::json;

// Records label merges as audit rows and checks how workflow label keys follow them to a label
// that still exists. The Resolution and NoStaleKeyMeansNoRead tests hand rows and a catalog
// directly to resolve_label_references; the others store labels and workflows in the gateway and
// run the repair route over them. The merge records are shared within a test, so each added one
// can affect the resolutions after it.
class Repair : public WorkflowServer {
protected:
    // Numbers the merges so that a later call gets a later created_at: the second is stamped
    // 00:00:02. The value fills the seconds field, so a test must stay below 60 merges.
    int merges = 0;
    // Writes just the audit record; no label is created or removed, so which keys count as known
    // depends on the catalog alone.
    void merged(const std::string& source, const std::string& target) {
        ++merges;
        gw.seed("audit_logs", {{{"id", core::util::new_id()}, {"organization_id", kOrg}, {"team_id", kTeam}, {"action", "email_label.merge"},
                                {"changes", {{"source", source}, {"target", target}, {"name", "x"}}},
                                {"created_at", fmt::format("2026-01-01T00:00:{:02}.000Z", merges)}}});
    }
    labels::catalog::Catalog catalog(std::vector<std::string> keys) {
        labels::catalog::Catalog c;
        for (auto& k : keys) c.push_back(labels::catalog::Label{.key = k});
        return c;
    }
    json resolve(std::vector<std::string> known, json keys) {
        auto r = resolve_label_references(remote, catalog(std::move(known)), {{{"id", "w"}, {"label_keys", keys}}}, false);
        EXPECT_TRUE(r);
        return r->rows.at(0)["label_keys"];
    }
    api::http::Result repair() { return repair_label_references(state, request("POST"), &remote); }
};

TEST_F(Repair, Resolution) {
    merged("A", "B");
    merged("B", "C");
    // A is not in the catalog, so it is followed to B, also unknown, and on to C, which is known.
    EXPECT_EQ(resolve({"C"}, {"A"}), json({"C"}));
    merged("X", "Y");
    merged("Y", "X");
    EXPECT_EQ(resolve({"C"}, {"X"}), json({"X"}));  // a cycle stops
    merged("D", "E");                             // E deleted later
    EXPECT_EQ(resolve({"C"}, {"D"}), json({"D"}));
    // Q and R are both known, so the choice rests on the time alone: these are merges six and
    // seven, and the one stamped :07 wins over :06.
    merged("P", "Q");
    merged("P", "R");  // newer
    EXPECT_EQ(resolve({"Q", "R"}, {"P"}), json({"R"}));
    // A resolves to C, which is already in the list and is kept once; the number and the empty
    // string are dropped.
    EXPECT_EQ(resolve({"C"}, {"A", "C", 3, ""}), json({"C"}));
    // C is unknown to the empty catalog, but no merge leads away from it, so it is kept.
    EXPECT_EQ(resolve({}, {"C"}), json({"C"}));

    auto counted = resolve_label_references(remote, catalog({"C"}), {{{"id", "1"}, {"label_keys", {"A", "C"}}},
                                                                     {{"id", "2"}, {"label_keys", {"C", "C"}}},
                                                                     {{"id", "3"}, {"label_keys", {"D"}}}}, false);
    EXPECT_EQ(counted->changed, 2u);  // [A, C] -> [C], [C, C] -> [C]; D stays
}

TEST_F(Repair, NoStaleKeyMeansNoRead) {
    merged("A", "B");
    // Cleared after the merge is seeded, so that the zero below speaks for the resolution alone.
    // The duplicate B stays as well, since nothing was resolved.
    gw.clear_log();
    auto r = resolve_label_references(remote, catalog({"B"}), {{{"id", "1"}, {"label_keys", {"B", "B"}}}}, true);
    EXPECT_EQ(r->rows[0]["label_keys"], json({"B", "B"}));
    EXPECT_EQ(r->changed, 0u);
    EXPECT_EQ(gw.request_count(), 0u);
}

TEST_F(Repair, WritesResolvedKeys) {
    label("C");
    merged("A", "C");
    auto w1 = workflow(1, {{"label_keys", {"A"}}});
    workflow(2, {{"label_keys", {"C"}}});
    EXPECT_EQ(body_of(repair()), json({{"success", true}, {"repaired", 1}}));
    EXPECT_EQ(rows("mail_workflows")[0]["label_keys"], json({"C"}));
    // The second pass finds the key already written back, so repeating the repair changes nothing.
    EXPECT_EQ(body_of(repair()), json({{"success", true}, {"repaired", 0}}));
    remote.scope.team_role = "member";
    expect_error(repair(), 403, "只有管理员能修改工作流");
}

TEST_F(Repair, AManagersChangeMeanwhileIsKept) {
    label("C");
    // Z must be an existing label, or the manager's new key would itself be stale.
    label("Z");
    merged("A", "C");
    workflow(1, {{"label_keys", {"A"}}});
    // Stops the repair at its write, when it has already read the row and worked out C from the
    // old key.
    gw.inject({.method = "PATCH", .path = gw.table_path("mail_workflows"), .hold = true});
    auto pending = std::async(std::launch::async, [&] { return repair(); });
    // Waiting for the held write is what makes the order certain. Were the row changed earlier,
    // the repair could read Z at once and the conflict would not arise.
    ASSERT_TRUE(gw.wait_held(1));
    gw.update("mail_workflows", [](auto& rows) {
        rows[0]["label_keys"] = json({"Z"});
        rows[0]["updated_at"] = "2026-02-01T00:00:00.000Z";
    });
    // Has to come before pending.get(), which waits for the repair, and the repair waits for this
    // write. The released write must not touch the changed row, and it does not count as repaired.
    gw.release();
    EXPECT_EQ(body_of(pending.get()), json({{"success", true}, {"repaired", 0}}));
    EXPECT_EQ(rows("mail_workflows")[0]["label_keys"], json({"Z"}));
}

}  // namespace
}  // namespace tidepost::workflows

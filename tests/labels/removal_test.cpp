// Deleting and merging labels through the server functions of the stand-in,
// and clearing a whole catalogue: the bodies read, the checks made before
// any server call, the server's error codes, dry runs, the visibility
// warning, audit records and reclassification requests.
#include "labels/removal.hpp"

#include "labels/writes_fixture.hpp"
#include "mail/mailboxes.hpp"

namespace tidepost::labels::removal {
namespace {

using nlohmann::json;
using testsupport::ReplyShape;

class Removal : public LabelWrites {
protected:
    explicit Removal(ReplyShape shape = ReplyShape::Bare) : LabelWrites(shape) {}
    api::http::Result del(const json& body) { return removal::remove(state, request("DELETE", body), &remote); }
    api::http::Result merge(const json& body) { return removal::merge(state, request("POST", body), &remote); }
    // Reads the bodies back from the gateway's request log in the order sent. Calls that the
    // server refused or failed are in it too, so an empty result shows that a check ended the
    // operation before the server function was reached.
    std::vector<json> calls(const std::string& function) const {
        std::vector<json> out;
        for (const auto& l : gw.log_for(gw.table_path("rpc/" + function))) out.push_back(json::parse(l.body));
        return out;
    }
    // The fixed reply ignores the arguments and changes no rows, yet the call is still logged. The
    // lambda holds its own copy of the reply, since it runs long after this helper has returned.
    void reply_with(const std::string& function, json reply) {
        gw.on_rpc(function, std::function<json(const json&)>([reply](const json&) { return reply; }));
    }
};

TEST_F(Removal, DeleteBodies) {
    label("c_a", {{"name", "A"}});
    // Only an object with a non-blank text key gets through; null, plain text, a number as key and
    // an array all end in the same 400.
    for (const json& body : {json(nullptr), json("not json"), json({{"key", "   "}}), json({{"key", 5}}), json::array({"c_a"})})
        expect_error(del(body), 400, "缺少要删除的分类");
    EXPECT_TRUE(calls("delete_email_label").empty());

    email("e1", {"c_a"});
    // The key is trimmed before use, so " c_a " reaches the server as "c_a". The dry run counts e1
    // but must leave the row, the audit table and the job as they were.
    auto dry = del({{"key", " c_a "}, {"dryRun", true}});
    ASSERT_TRUE(dry) << dry.error().message;
    EXPECT_EQ(dry->as_json()->value,
              json({{"success", true}, {"dryRun", true}, {"affected", {{"emails", 1}, {"alerts", 0}, {"rules", 0}, {"suggestions", 0}}}}));
    EXPECT_TRUE(label_row("c_a"));
    EXPECT_TRUE(gw.rows("audit_logs").empty());
    EXPECT_FALSE(job());
    EXPECT_EQ(calls("delete_email_label").at(0),
              json({{"p_organization_id", kOrg}, {"p_team_id", kTeam}, {"p_key", "c_a"}, {"p_dry_run", true}}));

    auto real = del({{"key", "c_a"}, {"dryRun", "true"}});  // only the literal true is a dry run
    ASSERT_TRUE(real);
    EXPECT_EQ(real->as_json()->value["dryRun"], false);
    EXPECT_FALSE(label_row("c_a"));
    auto audit = audits("email_label.delete");
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["resource_id"], "c_a");
    // The audit record keeps the label's name next to the counts, because the row that held it is
    // gone.
    EXPECT_EQ(audit[0]["changes"], json({{"emails", 1}, {"alerts", 0}, {"rules", 0}, {"suggestions", 0}, {"name", "A"}}));
    ASSERT_TRUE(job());
    // e1 carried nothing but c_a, so the job names no label keys and asks for untagged mail
    // instead.
    EXPECT_EQ(job()->label_keys, json::array());
    EXPECT_TRUE(job()->include_untagged);
    expect_error(del({{"key", "c_a"}}), 404, "这个分类不存在，可能已被删除，请刷新页面");
}

TEST_F(Removal, AParentWithAChildIsRefusedWithoutAServerCall) {
    label("c_top");
    // Parents are linked by row id, not by key; label() builds that id as "id-" plus the key.
    label("c_kid", {{"parent_id", "id-c_top"}});
    expect_error(del({{"key", "c_top"}}), 400, "先把下面的子分类移走或删除，才能删除这个分类");
    EXPECT_TRUE(calls("delete_email_label").empty());
}

TEST_F(Removal, ServerErrorCodes) {
    label("c_a");
    label("c_b");
    struct Case {
        std::string function;
        json reply;
        int status;
        std::string message;
    };
    // An unknown or missing error code falls back to the 404 of a vanished label. The text "true"
    // in ok is not the literal true and counts as a refusal. As the replies are fixed, c_a and c_b
    // stay in place and pass the checks before the server in all seven cases.
    const Case cases[] = {
        {"delete_email_label", {{"ok", false}, {"error", "has_children"}}, 400, "先把下面的子分类移走或删除，才能删除这个分类"},
        {"delete_email_label", {{"ok", false}, {"error", "gone"}}, 404, "这个分类不存在，可能已被删除，请刷新页面"},
        {"delete_email_label", {{"ok", "true"}}, 404, "这个分类不存在，可能已被删除，请刷新页面"},
        {"merge_email_labels_with_rule_evidence", {{"ok", false}, {"error", "missing_target"}}, 404, "目标分类不存在"},
        {"merge_email_labels_with_rule_evidence", {{"ok", false}, {"error", "has_children"}}, 400,
         "有子分类的分类不能合并，先把子分类移走或删除"},
        {"merge_email_labels_with_rule_evidence", {{"ok", false}, {"error", "same"}}, 400, "不能合并到自己"},
        {"merge_email_labels_with_rule_evidence", {{"ok", false}}, 404, "分类不存在，可能已被删除，请刷新页面"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        reply_with(c.function, c.reply);
        auto r = c.function == "delete_email_label" ? del({{"key", "c_a"}}) : merge({{"source", "c_a"}, {"target", "c_b"}});
        expect_error(r, c.status, c.message);
    }
    // Audit records and jobs follow only a confirmed change, so seven refusals leave neither.
    EXPECT_TRUE(gw.rows("audit_logs").empty());
    EXPECT_FALSE(job());

    // A confirmation without any counts is accepted, and each missing count reads as zero.
    reply_with("delete_email_label", {{"ok", true}});
    auto bare = del({{"key", "c_a"}, {"dryRun", true}});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->as_json()->value["affected"], json({{"emails", 0}, {"alerts", 0}, {"rules", 0}, {"suggestions", 0}}));
}

TEST_F(Removal, MergeChecksBeforeTheServer) {
    label("c_a");
    label("c_top");
    label("c_kid", {{"parent_id", "id-c_top"}});
    expect_error(merge({{"source", "c_a"}}), 400, "请选择要合并的分类和目标分类");
    // Clearing the log makes the next count cover one merge alone. Zero requests show that both
    // keys are trimmed and compared before even the catalogue is read.
    gw.clear_log();
    expect_error(merge({{"source", " c_a"}, {"target", "c_a  "}}), 400, "不能合并到自己");
    EXPECT_EQ(gw.request_count(), 0u);
    expect_error(merge({{"source", "c_a"}, {"target", "c_zz"}}), 404, "分类不存在，可能已被删除，请刷新页面");
    // The target may not have children either: c_top is refused because of c_kid, while c_kid
    // itself is accepted as a target below.
    expect_error(merge({{"source", "c_a"}, {"target", "c_top"}}), 400, "有子分类的分类不能合并，先把子分类移走或删除");
    // The member role stays in force to the end of the test. Only the exact lower-case "ai_adjust"
    // lets a member merge; "AI_ADJUST" is refused like a plain request.
    as_role("member");
    expect_error(merge({{"source", "c_a"}, {"target", "c_kid"}}), 403, "只有本团队管理者或账户管理员能修改分类");
    expect_error(merge({{"source", "c_a"}, {"target", "c_kid"}, {"operationSource", "AI_ADJUST"}}), 403,
                 "只有本团队管理者或账户管理员能修改分类");
    EXPECT_TRUE(calls("merge_email_labels_with_rule_evidence").empty());
    EXPECT_TRUE(merge({{"source", "c_a"}, {"target", "c_kid"}, {"operationSource", "ai_adjust"}}));
}

TEST_F(Removal, MergeMovesTheMailAuditsSourceAndTargetAndWarnsAboutVisibility) {
    // Only "me" may see c_secret, while c_open has no such limit, so this merge would show the
    // mail's label to more people. That is what the warning is about.
    members_only("c_secret", {"me"});
    label("c_open", {{"name", "Open"}});
    email("e1", {"c_secret"});
    email("e2", {"c_secret", "c_open"});

    auto dry = merge({{"source", "c_secret"}, {"target", "c_open"}, {"dryRun", true}});
    ASSERT_TRUE(dry) << dry.error().message;
    EXPECT_EQ(dry->as_json()->value["visibilityWarning"], kVisibilityWarning);
    EXPECT_EQ(dry->as_json()->value["affected"]["emails"], 2);
    EXPECT_TRUE(gw.rows("audit_logs").empty());
    EXPECT_FALSE(job());

    auto real = merge({{"source", "c_secret"}, {"target", "c_open"}});
    ASSERT_TRUE(real);
    EXPECT_EQ(real->as_json()->value["affected"],
              json({{"emails", 2}, {"alerts", 0}, {"rules", 0}, {"suggestions", 0}, {"workflows", 0}}));
    EXPECT_FALSE(label_row("c_secret"));
    // e2 carried both keys and must end with c_open once, not twice.
    for (const auto& e : gw.rows("email_messages")) EXPECT_EQ(e["ai_labels"], json({"c_open"}));
    auto audit = audits("email_label.merge");
    ASSERT_EQ(audit.size(), 1u);
    // The record is filed under the target, the label that survives. The source's key and name are
    // kept in the changes; sourceName equals the key because the label was seeded without a name
    // of its own.
    EXPECT_EQ(audit[0]["resource_id"], "c_open");
    EXPECT_EQ(audit[0]["changes"], json({{"emails", 2},
                                         {"alerts", 0},
                                         {"rules", 0},
                                         {"suggestions", 0},
                                         {"workflows", 0},
                                         {"source", "c_secret"},
                                         {"sourceName", "c_secret"},
                                         {"target", "c_open"},
                                         {"targetName", "Open"},
                                         {"sourceType", "manual"},
                                         {"visibilityWarning", "source_restricted_to_everyone"}}));
    ASSERT_TRUE(job());
    // Unlike a deletion, a merge leaves a label to reclassify, so the job names the target.
    EXPECT_EQ(job()->label_keys, json({"c_open"}));

    // The other direction, from an open label to a restricted one, narrows the audience and gives
    // no warning.
    members_only("c_secret2", {"me"});
    auto back = merge({{"source", "c_open"}, {"target", "c_secret2"}});
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->as_json()->value["visibilityWarning"].is_null());
    EXPECT_TRUE(audits("email_label.merge").back()["changes"]["visibilityWarning"].is_null());
}

class RemovalShapes : public Removal, public ::testing::WithParamInterface<ReplyShape> {
protected:
    // GoogleTest sets the parameter before it constructs the fixture, so GetParam() is usable this
    // early.
    RemovalShapes() : Removal(GetParam()) {}
};

TEST_P(RemovalShapes, CountsAreReadFromEveryReplyShape) {
    label("c_a");
    label("c_b");
    email("e1", {"c_a"});
    // The merge has to be a dry run: c_a and its one e-mail must still be there for the deletion
    // to count.
    auto merged = merge({{"source", "c_a"}, {"target", "c_b"}, {"dryRun", true}});
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(merged->as_json()->value["affected"]["emails"], 1);
    auto deleted = del({{"key", "c_a"}});
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(deleted->as_json()->value["affected"]["emails"], 1);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RemovalShapes, ::testing::Values(ReplyShape::Bare, ReplyShape::Named, ReplyShape::Listed));

TEST_F(Removal, ClearingGoesChildrenFirst) {
    // The parent is seeded first and has to go last, so the expected order cannot come from the
    // order of insertion.
    label("c_top", {{"sort_order", 1}});
    label("c_kid1", {{"parent_id", "id-c_top"}});
    label("c_kid2", {{"parent_id", "id-c_top"}});
    auto removed = clear_catalog(remote);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 3u);
    std::vector<std::string> order;
    for (const auto& c : calls("delete_email_label")) {
        order.push_back(c["p_key"]);
        EXPECT_EQ(c["p_dry_run"], false);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"c_kid1", "c_kid2", "c_top"}));
    auto audit = audits("email_label.clear");
    ASSERT_EQ(audit.size(), 1u);
    // The record belongs to the team, since no single label stands for the whole run.
    EXPECT_EQ(audit[0]["resource_type"], "team");
    EXPECT_EQ(audit[0]["resource_id"], kTeam);
    EXPECT_EQ(audit[0]["changes"], json({{"removed", 3}}));
    EXPECT_FALSE(job()) << "clearing asks for no reclassification";
}

TEST_F(Removal, ClearingAnEmptyCatalogueOrACycle) {
    auto none = clear_catalog(remote);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_TRUE(calls("delete_email_label").empty());
    EXPECT_TRUE(gw.rows("audit_logs").empty());

    // Each label is the other's parent, so there is no childless label to begin with and the run
    // ends in a 500.
    label("c_a", {{"parent_id", "id-c_b"}});
    label("c_b", {{"parent_id", "id-c_a"}});
    auto cycle = clear_catalog(remote);
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().status, 500);
    EXPECT_EQ(cycle.error().message, "分类的上下级关系有环，没法逐个删除");
}

TEST_F(Removal, ClearingCountsOnlyConfirmedDeletionsAndStopsAtAFailure) {
    label("c_a");
    label("c_b");
    // A refusal is not a failure: both labels are tried, neither is counted, and a total of zero
    // writes no audit record.
    reply_with("delete_email_label", {{"ok", false}, {"error", "nope"}});
    auto refused = clear_catalog(remote);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, 0u);
    EXPECT_EQ(calls("delete_email_label").size(), 2u);
    EXPECT_TRUE(audits("email_label.clear").empty());

    gw.clear_log();
    // An HTTP error does end the run. Two labels are still stored, so a single logged call shows
    // that the second was not tried.
    gw.inject(testsupport::Fault::status(gw.table_path("rpc/delete_email_label"), 500, {{"message", "down"}}));
    auto failed = clear_catalog(remote);
    ASSERT_FALSE(failed);
    EXPECT_EQ(calls("delete_email_label").size(), 1u);
}

TEST_F(Removal, TheLastMailboxTakesTheCatalogueWithIt) {
    label("c_top");
    label("c_kid", {{"parent_id", "id-c_top"}});
    // A mailbox that is still pending does not keep the catalogue alive; both labels go.
    gw.seed("mailbox_connections", {{{"id", "m1"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"status", "pending"}}});
    EXPECT_EQ(mail::mailboxes::clear_labels_if_no_mailbox(remote), 2u);
    EXPECT_TRUE(gw.rows("email_labels").empty());
}

}  // namespace
}  // namespace tidepost::labels::removal

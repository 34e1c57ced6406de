// Creating and changing labels: who may change what, the limits, the row
// written, the reductions of an AI-adjust change, and which change records,
// audit records and reclassification requests follow.
#include "labels/writes.hpp"

#include "labels/writes_fixture.hpp"

namespace tidepost::labels::writes {
namespace {

using nlohmann::json;

class Writes : public LabelWrites {
protected:
    api::http::Result create(const json& body) { return writes::create(state, request("POST", body), &remote); }
    api::http::Result update(const json& body) { return writes::update(state, request("PATCH", body), &remote); }

    // The bodies of the PATCH requests sent to the label table.
    std::vector<json> patches() const {
        // The request log is read instead of the stored rows, because only the log shows which
        // columns an update sent and that a PATCH went out at all. The order of the log is kept,
        // so back() is the latest one.
        std::vector<json> out;
        for (const auto& l : gw.log_for(gw.table_path("email_labels")))
            if (l.method == "PATCH") out.push_back(json::parse(l.body));
        return out;
    }
};

TEST(LabelChangeRule, RoleBySource) {
    struct Case {
        std::string role;
        bool ai_adjust;
        std::optional<std::string> refusal;
    };
    // A manual change takes a team_admin among these roles, while an AI-adjust change shuts out
    // only the viewer. The viewer is therefore refused both ways, but with a different message for
    // each.
    const Case cases[] = {
        {"team_admin", true, std::nullopt},
        {"team_admin", false, std::nullopt},
        {"member", true, std::nullopt},
        {"member", false, "只有本团队管理者或账户管理员能修改分类"},
        {"viewer", true, "只读成员不能调整分类"},
        {"viewer", false, "只有本团队管理者或账户管理员能修改分类"},
    };
    for (const auto& c : cases) {
        account::remote::Scope scope;
        scope.team_role = c.role;
        auto r = change_allowed(scope, c.ai_adjust);
        SCOPED_TRACE(c.role + (c.ai_adjust ? " ai" : " manual"));
        if (!c.refusal) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().status, 403);
            EXPECT_EQ(r.error().message, *c.refusal);
        }
    }
}

TEST(LabelChangeRecords, ComparedKeysOnly) {
    // sortOrder goes from 1 to 2 yet leaves no entry, as it is not a compared key. parentKey is
    // missing from the second object and counts as a change to null. Equal values, lists included,
    // are left out.
    json before = {{"name", "A"}, {"color", "sky"}, {"visibleProfileIds", {"me"}}, {"sortOrder", 1}, {"parentKey", "p"}};
    json after = {{"name", "A"}, {"color", "rose"}, {"visibleProfileIds", {"me"}}, {"sortOrder", 2}};
    EXPECT_EQ(changed_fields(before, after),
              json({{"color", {{"from", "sky"}, {"to", "rose"}}}, {"parentKey", {{"from", "p"}, {"to", nullptr}}}}));
    EXPECT_EQ(changed_fields(before, before), json::object());
    // Only the names of the changed keys matter here, so 1 will do as a value. Changes to these
    // four keys alone ask for no reclassification; one of the five below is enough to ask for it.
    EXPECT_FALSE(changes_affect_pool(json({{"color", 1}, {"visibility", 1}, {"allowOverlap", 1}, {"visibleProfileIds", 1}})));
    for (const char* k : {"name", "description", "examples", "enabled", "parentKey"}) EXPECT_TRUE(changes_affect_pool(json({{k, 1}}))) << k;
}

TEST_F(Writes, CreateByRoleAndSource) {
    as_role("member");
    expect_error(create({{"name", "Bills"}}), 403, "只有本团队管理者或账户管理员能修改分类");
    EXPECT_FALSE(label_row("Bills"));
    // The same name that was just refused is accepted once the source is ai_adjust, which opens
    // creating to a plain member.
    auto made = create({{"name", "Bills"}, {"source", "ai_adjust"}});
    ASSERT_TRUE(made) << made.error().message;
    as_role("viewer");
    expect_error(create({{"name", "Other"}, {"source", "ai_adjust"}}), 403, "只读成员不能调整分类");
    // The source is compared exactly. In capitals it counts as a manual change, which shows in the
    // message: the viewer gets the one for managers.
    expect_error(create({{"name", "Other"}, {"source", "AI_ADJUST"}}), 403, "只有本团队管理者或账户管理员能修改分类");
}

TEST_F(Writes, CreateWritesTheRowAuditsAndAsksForUntaggedMail) {
    label("c_top", {{"sort_order", 35}});
    // The name is trimmed, the parent is given by key but stored by row id, and the examples lose
    // their carriage returns and blank lines.
    auto r = create({{"name", " Bills "}, {"parentKey", "c_top"}, {"examples", "one\r\n\r\ntwo"}});
    ASSERT_TRUE(r) << r.error().message;
    const json& label = r->as_json()->value["label"];
    const auto stored = gw.select("email_labels", {{"name.eq", "Bills"}});
    ASSERT_EQ(stored.size(), 1u);
    const json& row = stored[0];
    EXPECT_EQ(row["parent_id"], "id-c_top");
    // The highest order in the catalogue is 35, so the new label gets 35 + 10 = 45.
    EXPECT_EQ(row["sort_order"], 45);
    // From here on, values the body did not name are checked: they are filled in before the row is
    // written and not left to be null.
    EXPECT_EQ(row["color"], "violet");
    EXPECT_EQ(row["description"], "");
    EXPECT_EQ(row["examples"], "one\ntwo");
    EXPECT_EQ(row["enabled"], true);
    EXPECT_EQ(row["allow_overlap"], true);
    EXPECT_EQ(row["visibility"], "everyone");
    EXPECT_EQ(row["created_by"], "me");
    EXPECT_TRUE(row["key"].get<std::string>().starts_with("c_"));
    EXPECT_EQ(label["key"], row["key"]);
    EXPECT_EQ(label["parentKey"], "c_top");
    EXPECT_EQ(label["selfVisible"], true);
    EXPECT_EQ(r->as_json()->value["success"], true);

    auto audit = audits("email_label.create");
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["resource_id"], row["key"]);
    // The audit record uses column-style names, but gives the parent by key where the row has its
    // id. A body without a source is recorded as "manual".
    EXPECT_EQ(audit[0]["changes"], json({{"name", "Bills"},
                                         {"color", "violet"},
                                         {"enabled", true},
                                         {"allow_overlap", true},
                                         {"visibility", "everyone"},
                                         {"visible_profile_ids", json::array()},
                                         {"examples", "one\ntwo"},
                                         {"parent_key", "c_top"},
                                         {"source", "manual"}}));
    auto j = job();
    ASSERT_TRUE(j);
    // No e-mail can carry a brand-new label yet, so the job names no key and asks only for the
    // untagged e-mails.
    EXPECT_EQ(j->label_keys, json::array());
    EXPECT_TRUE(j->include_untagged);
}

TEST_F(Writes, SortOrderOfANewLabel) {
    struct Case {
        std::vector<std::int64_t> orders;
        std::int64_t want;
    };
    // The next order is the highest one plus ten, counted from zero at least: {35, 5} gives 45,
    // while an empty catalogue and {-40, -3} both give 10. Without that floor the last case would
    // give 7.
    const Case cases[] = {{{}, 10}, {{35, 5}, 45}, {{-40, -3}, 10}};
    for (const auto& c : cases) {
        catalog::Catalog cat;
        for (auto o : c.orders) cat.push_back(catalog::Label{.sort_order = o});
        EXPECT_EQ(next_sort_order(cat), c.want);
    }
    auto r = create({{"name", "First"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_json()->value["label"]["sortOrder"], 10);
}

TEST_F(Writes, AHundredLabelsChildrenCountedAreTheLimit) {
    label("c_top");
    // The parent and its 98 children make 99 labels, so the first create reaches 100 and the
    // second is refused. Counting top-level labels alone would find just two and let it through.
    for (int i = 0; i < 98; ++i) label(fmt::format("c_{:02}", i), {{"parent_id", "id-c_top"}});
    ASSERT_TRUE(create({{"name", "Ninety-nine plus one"}}));
    expect_error(create({{"name", "One too many"}}), 400, "分类最多 100 个，先删掉不用的再建");
}

TEST_F(Writes, RefusalsBeforeAnyWrite) {
    label("c_a", {{"name", "Bills"}});
    label("c_b", {{"name", "Trips"}});
    // A null body leaves the request without any body. It is refused with the same message as a
    // missing field and does not fail as broken JSON.
    expect_error(writes::create(state, request("POST", nullptr), &remote), 400, "请填写分类名");
    expect_error(writes::update(state, request("PATCH", nullptr), &remote), 400, "缺少要修改的分类");
    expect_error(update({{"key", "  "}}), 400, "缺少要修改的分类");
    expect_error(create({{"name", "BILLS"}}), 409, "已经有叫「BILLS」的分类了，换个名字");
    // A label may not take another label's name in different case. Its own name in different case
    // is accepted, as the "KID" case further down shows.
    expect_error(update({{"key", "c_b"}, {"name", "bills"}}), 409, "已经有叫「bills」的分类了，换个名字");
    expect_error(update({{"key", "c_zz"}, {"name", "x"}}), 404, "这个分类不存在，可能已被删除，请刷新页面");
    expect_error(create({{"name", "Mine"}, {"visibility", "members"}, {"visibleProfileIds", {"someone"}}}), 400,
                 "可见成员里有人已经不在本团队，请刷新后重选");
    // The refusals have to come before anything is written: no label is patched, no change is
    // recorded and no job is left for the team.
    EXPECT_TRUE(patches().empty());
    EXPECT_TRUE(gw.rows("audit_logs").empty());
    EXPECT_FALSE(job());
}

TEST_F(Writes, AnAiAdjustCreateKeepsNameDescriptionAndColourOnly) {
    as_role("member");
    // Nearly every field is set to something other than its default, so one that wrongly got
    // through would show in the row. Examples, enabled, overlap and visibility must come out as if
    // they had not been sent.
    auto r = create({{"name", "Travel"},
                     {"description", "trips"},
                     {"color", "teal"},
                     {"examples", "x"},
                     {"enabled", false},
                     {"allowOverlap", false},
                     {"visibility", "members"},
                     {"visibleProfileIds", {"me"}},
                     {"source", "ai_adjust"}});
    ASSERT_TRUE(r) << r.error().message;
    auto row = *label_row(r->as_json()->value["label"]["key"]);
    EXPECT_EQ(row["color"], "teal");
    EXPECT_EQ(row["description"], "trips");
    EXPECT_EQ(row["examples"], "");
    EXPECT_EQ(row["enabled"], true);
    EXPECT_EQ(row["allow_overlap"], true);
    EXPECT_EQ(row["visibility"], "everyone");
    EXPECT_EQ(audits("email_label.create").at(0)["changes"]["source"], "ai_adjust");
}

TEST_F(Writes, AnAiAdjustUpdateNamingOnlyAColourChangesNothing) {
    label("c_a", {{"color", "sky"}});
    as_role("member");
    // The body names a colour and the enabled flag but neither a name nor a description, and both
    // values are dropped for an AI-adjust update.
    auto r = update({{"key", "c_a"}, {"color", "rose"}, {"enabled", false}, {"source", "ai_adjust"}});
    ASSERT_TRUE(r) << r.error().message;
    // A PATCH is sent all the same. It carries the resolved visibility with its ids and the marks
    // of who changed the row and when, but no colour.
    ASSERT_EQ(patches().size(), 1u);
    json patch = patches()[0];
    // The time differs from run to run, so it is checked for presence and taken out before the
    // exact comparison.
    ASSERT_TRUE(patch.contains("updated_at"));
    patch.erase("updated_at");
    EXPECT_EQ(patch, json({{"visibility", "everyone"}, {"visible_profile_ids", json::array()}, {"updated_by", "me"}}));
    EXPECT_EQ(r->as_json()->value["label"]["color"], "sky");
    // The audit record and the job follow from the difference between the label before and after,
    // not from the PATCH; with no difference there is neither.
    EXPECT_TRUE(audits("email_label.update").empty());
    EXPECT_FALSE(job());
}

TEST_F(Writes, ChangeRecordsAuditAndReclassification) {
    struct Case {
        std::string what;
        json body;
        json changes;  // null: no audit record
        bool reclassifies;
    };
    // The changes are given in the names and values of the API, so a parent appears by key and not
    // by row id. Colour and visibility are recorded but ask for no reclassification. Sending the
    // current values again counts as no change, while a change of case in the name counts as a
    // real one.
    const Case cases[] = {
        {"colour alone", {{"color", "rose"}}, {{"color", {{"from", "sky"}, {"to", "rose"}}}}, false},
        {"enabled", {{"enabled", false}}, {{"enabled", {{"from", true}, {"to", false}}}}, true},
        {"every current value again",
         {{"name", "kid"}, {"color", "sky"}, {"enabled", true}, {"allowOverlap", true}, {"parentKey", "c_top"}},
         nullptr,
         false},
        {"own name in other case", {{"name", "KID"}}, {{"name", {{"from", "kid"}, {"to", "KID"}}}}, true},
        {"made top-level", {{"parentKey", nullptr}}, {{"parentKey", {{"from", "c_top"}, {"to", nullptr}}}}, true},
        {"visibility alone",
         {{"visibility", "members"}, {"visibleProfileIds", {"me"}}},
         {{"visibility", {{"from", "everyone"}, {"to", "members"}}}, {"visibleProfileIds", {{"from", json::array()}, {"to", {"me"}}}}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture, so labels, audit records and the job are emptied each time.
        // A job left over from "enabled" would make the next case look as if it had asked for
        // reclassification.
        gw.update("email_labels", [](std::vector<json>& rows) { rows.clear(); });
        gw.update("audit_logs", [](std::vector<json>& rows) { rows.clear(); });
        ASSERT_TRUE(state.db.conn()->exec("DELETE FROM zul_reclassify_jobs"));
        label("c_top");
        label("c_kid", {{"name", "kid"}, {"color", "sky"}, {"parent_id", "id-c_top"}});
        json body = c.body;
        // The blanks check that the key is trimmed; the audit record and the job below must hold
        // plain c_kid.
        body["key"] = " c_kid ";
        auto r = update(body);
        ASSERT_TRUE(r) << r.error().message;
        auto audit = audits("email_label.update");
        if (c.changes.is_null()) {
            EXPECT_TRUE(audit.empty());
        } else {
            ASSERT_EQ(audit.size(), 1u);
            EXPECT_EQ(audit[0]["resource_id"], "c_kid");
            EXPECT_EQ(audit[0]["changes"]["changes"], c.changes);
            EXPECT_EQ(audit[0]["changes"]["source"], "manual");
            // The record carries the name from after the change, so the "KID" case is filed under
            // the new spelling.
            EXPECT_EQ(audit[0]["changes"]["name"], r->as_json()->value["label"]["name"]);
        }
        auto j = job();
        EXPECT_EQ(j.has_value(), c.reclassifies);
        if (j) {
            // Unlike a create, an update names its label, since e-mails may already carry it.
            // Untagged e-mails are asked for too, because the changed label may now fit them.
            EXPECT_EQ(j->label_keys, json({"c_kid"}));
            EXPECT_TRUE(j->include_untagged);
        }
    }
}

TEST_F(Writes, TheParentIsWrittenOnlyWhenTheBodyNamesIt) {
    label("c_top");
    label("c_other");
    label("c_kid", {{"parent_id", "id-c_top"}});
    // A missing parentKey is not the same as null. Missing leaves the column out of the PATCH and
    // the parent as it is; null makes the label top-level, as the table of cases above shows.
    ASSERT_TRUE(update({{"key", "c_kid"}, {"name", "Renamed"}}));
    EXPECT_FALSE(patches().back().contains("parent_id"));
    EXPECT_EQ(label_row("c_kid")->at("parent_id"), "id-c_top");
    auto moved = update({{"key", "c_kid"}, {"parentKey", "c_other"}});
    ASSERT_TRUE(moved);
    EXPECT_EQ(label_row("c_kid")->at("parent_id"), "id-c_other");
    EXPECT_EQ(moved->as_json()->value["label"]["parentKey"], "c_other");
}

TEST_F(Writes, AnUpdateOfALabelDeletedMeanwhileAnswersTheLabelItWouldHaveBecome) {
    label("c_a", {{"name", "Old"}});
    // An empty list is the answer to an update that matched no row. The label in the response can
    // then not come from the server and has to be put together from the label read earlier and the
    // body.
    gw.inject({.method = "PATCH", .path = gw.table_path("email_labels"), .answer = testsupport::Answer::json(json::array())});
    auto r = update({{"key", "c_a"}, {"name", "New"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_json()->value["label"]["name"], "New");
}

}  // namespace
}  // namespace tidepost::labels::writes

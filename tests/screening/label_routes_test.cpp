// The label AI routes as the page calls them: the label test, the
// onboarding overview and the relabel run by offset, with their gates (a
// manager, the smart-classification app) and the audit record of a run.
#include "screening/label_ai/onboarding.hpp"

#include "account/shell.hpp"
#include "screening/label_ai/access.hpp"
#include "screening/label_ai/preview.hpp"
#include "screening/label_world.hpp"

namespace tidepost::screening::label_ai {
namespace {

using nlohmann::json;
using testsupport::SignedInWorld;

constexpr const char* kNotManager = "只读成员不能执行这项 AI 分类操作";

class Routes : public LabelWorld {
protected:
    // Alice is a plain member of Bob's team.
    void as_member() {
        // The shell cache is cleared along with the change of active space, so that the next call
        // works out the role for the new team and does not reuse the old one.
        account::shell::clear_cache(world.state);
        account::shell::save_active_space_id(world.state.db, std::string(testsupport::kTeamB1));
    }
    // Takes any JSON value, since the offset must also be tried as a fraction, a negative number
    // and text.
    api::http::Result relabel_at(json offset) {
        return relabel(world.state, SignedInWorld::request("POST", "onboarding/labels/relabel", {{"offset", offset}}));
    }
};

TEST_F(Routes, LabelTest) {
    label("c_bills", "Bills");
    label("c_trip", "Trip");
    auto call = [&](json body) { return test(SignedInWorld::request("POST", "email-labels/test", body), world.state); };

    // A body of nothing but white space is refused before any workflow call: the first call logged
    // further down is that of the next request.
    auto empty = call({{"subject", "x"}, {"body", "  \n "}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().status, 400);
    EXPECT_EQ(empty.error().message, "请填写邮件正文");

    const std::string subject(600, 's');
    // "trip" resolves to c_trip, so the second item is a repeat and the first reason is kept. The
    // unknown key is dropped, and reason and note are trimmed.
    ai.push_data(testsupport::LabelAiService::kClassify,
                 {{"labels", {{{"key", "trip"}, {"reason", " 出差 "}}, {{"key", "c_trip"}, {"reason", "again"}}, {{"key", "nope"}}}},
                  {"note", "  备注 "}});
    auto got = call({{"subject", subject}, {"body", "正文"}});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(answer(got), (json{{"labels", {{{"key", "c_trip"}, {"name", "Trip"}, {"reason", "出差"}}}}, {"note", "备注"}}));
    const auto sent = ai.calls(testsupport::LabelAiService::kClassify).at(0);
    // The 600 characters of the subject are cut to 500 before they are sent.
    EXPECT_EQ(sent["input"]["subject"].get<std::string>().size(), 500u);
    EXPECT_EQ(sent["mode"], "preview");
    EXPECT_EQ(sent["resource"], (json{{"type", "team"}, {"id", team}}));
    EXPECT_EQ(sent["input"]["labels"].size(), 2u);

    // An empty answer is not an error here: no labels come back, with a standard note in place of
    // the missing one.
    ai.push_data(testsupport::LabelAiService::kClassify, json::object());
    EXPECT_EQ(answer(call({{"body", "正文"}})), (json{{"labels", json::array()}, {"note", "不属于任何现有分类"}}));

    testsupport::set_sorting(world.gw, org, false);
    // The client used so far may remember that the app was on, so a new one is put in for the
    // change to be seen.
    world.state.server_db = std::make_shared<server::serverdb::ServerDb>(world.gw.table_base());  // no memo
    auto off = call({{"body", "正文"}});
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().status, 403);
    EXPECT_EQ(off.error().message, kAppOff);

    as_member();
    auto member = call({{"body", "正文"}});
    ASSERT_FALSE(member);
    EXPECT_EQ(member.error().status, 403);
    EXPECT_EQ(member.error().message, kNotManager);
    EXPECT_FALSE(member.error().code);
}

TEST_F(Routes, OverviewCountsTheTeamsMail) {
    // A team without mail or labels gets zeros and empty lists, not an error.
    auto empty = relabel_overview(world.state);
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(answer(empty), (json{{"synced", 0}, {"sample", 0}, {"sampleSubjects", json::array()}, {"relabelTotal", 0},
                                   {"untaggedTotal", 0}, {"untaggedAnalyzeTotal", 0}, {"sortingEnabled", true},
                                   {"labels", json::array()}}));

    label("c_bills", "Bills", {{"color", "rose"}});
    label("c_off", "Off", {{"enabled", false}});
    // These five mails differ by one point each. The deleted one and the other team's are left
    // out, which gives 3 synced. The failed one counts as synced and, having no labels, as
    // untagged together with the first.
    email(id_of(1), "  Hello \t  world  ", {{"received_at", "2026-01-03T00:00:00Z"}});
    email(id_of(2), std::string(200, 'x'), {{"received_at", "2026-01-02T00:00:00Z"}, {"ai_labels", {"c_bills"}}});
    email(id_of(3), "", {{"processing_status", "failed"}, {"ai_processed_at", nullptr}});
    email(id_of(4), "gone", {{"deleted_at", "2026-01-01T00:00:00Z"}});
    email(id_of(5), "other team", {{"team_id", "someone else"}});
    auto got = relabel_overview(world.state);
    ASSERT_TRUE(got) << got.error().message;
    const auto a = answer(got);
    EXPECT_EQ(a["synced"], 3);
    EXPECT_EQ(a["sample"], 3);
    // Spaces are collapsed and the long subject is cut to 120 characters. The third mail is in the
    // sample of 3, but its empty subject is not listed.
    EXPECT_EQ(a["sampleSubjects"], json({"Hello world", std::string(120, 'x')}));
    EXPECT_EQ(a["relabelTotal"], 2);
    EXPECT_EQ(a["untaggedTotal"], 2);
    EXPECT_EQ(a["untaggedAnalyzeTotal"], 1);
    EXPECT_EQ(a["labels"], json({{{"key", "c_bills"}, {"name", "Bills"}, {"color", "rose"}}}));

    as_member();
    auto member = relabel_overview(world.state);
    ASSERT_FALSE(member);
    EXPECT_EQ(member.error().message, kNotManager);
}

// A run covers the 300 newest mails in steps of 15, and processed is the offset after the step.
// 2.7 is cut to 2 and ends at 17; -5 and text start at 0; 290 has only 10 left; 1e30 is held to
// 300. Steps overlap, so updated also counts mail that already had the label: the case -5 reports
// 15 although the one before had labelled most of them.
TEST_F(Routes, RelabelOffsets) {
    label("c_bills", "Bills", {{"examples", "账单"}});
    // The index is spread over minutes and seconds, so a higher i is always newer: 305 becomes
    // 00:05:05.
    for (int i = 1; i <= 305; ++i)
        email(id_of(i), "账单", {{"received_at", fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60)}});
    const struct {
        json offset;
        std::uint64_t processed, updated;
    } cases[] = {
        {2.7, 17, 15}, {-5, 15, 15}, {"text", 15, 15}, {290, 300, 10}, {300, 300, 0}, {1e30, 300, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset.dump());
        auto got = relabel_at(c.offset);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(answer(got)["total"], 300);
        EXPECT_EQ(answer(got)["processed"], c.processed);
        EXPECT_EQ(answer(got)["updated"], c.updated);
        // A step that updates nothing returns an empty object, not a zero for the label.
        EXPECT_EQ(answer(got)["counts"], (c.updated ? json{{"c_bills", c.updated}} : json::object()));
    }
    // newest first: offset 290 took the 10 oldest of the 300 newest
    EXPECT_EQ(labels_of(id_of(6)), json({"c_bills"}));
    // The 300 newest are mails 305 down to 6, so mail 5 is just out of reach although its subject
    // matches.
    EXPECT_EQ(labels_of(id_of(5)), json::array());
    // an audit record for the runs that started at offset 0 (-5 and "text")
    ASSERT_EQ(audits().size(), 2u);
    EXPECT_EQ(audits()[0]["changes"], (json{{"total", 300}}));
    EXPECT_EQ(audits()[0]["resource_id"], team);
}

TEST_F(Routes, RelabelNeverTouchesHandLabelledMailAndAnswers503WhileTheClassifierIsDown) {
    label("c_trip", "Trip");
    email(id_of(1), "Trip", {{"labels_edited_at", "2026-01-02T00:00:00Z"}, {"ai_labels", {"c_mine"}}});
    email(id_of(2), "Trip");
    auto got = relabel_at(0);
    ASSERT_TRUE(got) << got.error().message;
    // Only the second mail is updated; the first has the same subject but was labelled by hand.
    EXPECT_EQ(answer(got)["updated"], 1);
    EXPECT_EQ(labels_of(id_of(1)), json({"c_mine"}));
    ASSERT_EQ(audits().size(), 1u);

    // From here on the classifier answers with a failure. The second run also starts at offset 0,
    // which would normally add an audit record, so the count staying at 1 shows that the record
    // depends on the run's success.
    world.gw.inject({"POST", world.gw.workflow_path("desktop-zul-classify"), 0, {}, false,
                     testsupport::Answer::json({{"success", false}, {"code", "ZUL_NOT_CONFIGURED"}})});
    auto down = relabel_at(0);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().status, 503);
    EXPECT_EQ(down.error().message, "ZUL 没给出结果（ZUL_NOT_CONFIGURED）");
    EXPECT_EQ(audits().size(), 1u) << "no audit record for a run that classified nothing";
}

TEST_F(Routes, RelabelGates) {
    // The app is switched off before the first route call, so unlike in LabelTest no new database
    // client is put in.
    testsupport::set_sorting(world.gw, org, false);
    auto off = relabel_at(0);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().status, 403);
    EXPECT_EQ(off.error().message, kAppOff);
    // The overview stays readable with the app off and reports that state, while relabelling is
    // refused.
    auto overview = relabel_overview(world.state);
    ASSERT_TRUE(overview);
    EXPECT_EQ(answer(overview)["sortingEnabled"], false);
    as_member();
    EXPECT_EQ(relabel_at(0).error().message, kNotManager);
}

}  // namespace
}  // namespace tidepost::screening::label_ai

// Label classification of stored mail and the label AI workflow calls:
// which rows are decided and written, the write guards, the counts, the
// classifier out of reach, the batch workflow's one retry, and the
// previews that write nothing.
#include "screening/label_ai/classify.hpp"

#include "screening/label_ai/helpers.hpp"
#include "screening/label_ai/preview.hpp"
#include "screening/label_world.hpp"
#include "support/api_state.hpp"

namespace tidepost::screening::label_ai {
namespace {

using nlohmann::json;

class Classify : public LabelWorld {
protected:
    // The rows as a caller reads them.
    std::vector<json> rows(const std::vector<std::string>& ids) {
        std::vector<json> out;
        for (const auto& id : ids) out.push_back(server_email(id));
        return out;
    }
    std::size_t label_writes() const {
        std::size_t n = 0;
        for (const auto& r : world.gw.log_for(world.gw.table_path("email_messages")))
            if (r.method == "PATCH") ++n;
        return n;
    }
};

// The 15 mails split into 3 labelled by hand, 1 that equals an example line, 6 about trips and 5
// that match nothing. That gives 1 + 6 = 7 updated and 5 unmatched; the hand-labelled ones appear
// in neither count.
TEST_F(Classify, DecidesOnThreadsAndWritesAllButHandLabelledMail) {
    label("c_bills", "Bills", {{"examples", "月度 账单"}});
    label("c_trip", "Trip");
    std::vector<std::string> ids;
    for (int i = 1; i <= 15; ++i) {
        const auto id = id_of(i);
        ids.push_back(id);
        // The subject would match the Bills label, so only labels_edited_at keeps these mails from
        // being changed.
        if (i <= 3) email(id, "Bills", {{"labels_edited_at", "2026-01-02T00:00:00Z"}, {"ai_labels", {"c_x"}}});
        else if (i == 4) email(id, "  月度   账单 ");  // an example line: no classifier call
        else if (i <= 10) email(id, "Trip to Paris");
        else email(id, "Hello");  // the classifier finds nothing
    }
    auto got = classify_rows(world.state, remote(), rows(ids), "k", false, false);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->updated, 7u);
    EXPECT_EQ(got->unmatched, 5u);
    EXPECT_EQ(got->label_counts, (json{{"c_bills", 1}, {"c_trip", 6}}));
    // 6 trip mails and 5 without a match are asked about. The example line and the hand-labelled
    // mails cost no call.
    EXPECT_EQ(zul.calls().size(), 11u);
    EXPECT_EQ(labels_of(id_of(1)), json({"c_x"})) << "hand-set labels stay";
    EXPECT_EQ(labels_of(id_of(4)), json({"c_bills"}));
    EXPECT_EQ(labels_of(id_of(5)), json({"c_trip"}));
    EXPECT_EQ(labels_of(id_of(11)), json::array());
}

// The last argument is true here: a label may be written only while the stored mail still has
// none.
TEST_F(Classify, UntaggedOnlyLeavesMailLabelledMeanwhile) {
    label("c_trip", "Trip");
    email(id_of(1), "Trip one");
    email(id_of(2), "Trip two");
    // Read before the change below, so this snapshot still shows the second mail without labels.
    // Checking the snapshot alone would overwrite c_other; the guard has to hold against the
    // stored row.
    auto read = rows({id_of(1), id_of(2)});
    world.gw.update("email_messages", [](std::vector<json>& all) {
        for (auto& r : all)
            if (r["id"] == "e-0002") r["ai_labels"] = {"c_other"};
    });
    auto got = classify_rows(world.state, remote(), read, "k", false, true);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->updated, 1u);
    EXPECT_EQ(got->unmatched, 0u) << "neither updated nor unmatched";
    EXPECT_EQ(labels_of(id_of(2)), json({"c_other"}));
}

// The classifier answers, but with a failure instead of a decision. When no mail at all could be
// decided this must be an error, as counting both mails as unmatched would look like a finished
// run.
TEST_F(Classify, AClassifierOutOfReachIsAnErrorNotUnmatchedMail) {
    label("c_trip", "Trip", {{"examples", "Trip plan"}});
    email(id_of(1), "Trip one");
    email(id_of(2), "Trip two");
    world.gw.inject({"POST", world.gw.workflow_path("desktop-zul-classify"), 0, {}, false,
                     testsupport::Answer::json({{"success", false}, {"code", "ZUL_UNAVAILABLE"}})});
    auto got = classify_rows(world.state, remote(), rows({id_of(1), id_of(2)}), "k", false, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 503);
    EXPECT_EQ(got.error().code, "AI_SERVICE_UNAVAILABLE");
    EXPECT_EQ(got.error().message, "ZUL 没给出结果（ZUL_UNAVAILABLE）");
    EXPECT_EQ(label_writes(), 0u);

    // One e-mail decided by its example line: the rest count as unmatched.
    email(id_of(3), "Trip plan");
    // The fault is still in force, or both trip mails would be updated now. One decided mail is
    // enough for the run to return counts instead of the error.
    got = classify_rows(world.state, remote(), rows({id_of(1), id_of(2), id_of(3)}), "k", false, false);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->updated, 1u);
    EXPECT_EQ(got->unmatched, 2u);
}

// The subject equals the name of the disabled label, yet with no enabled label there is nothing to
// ask about and the classifier is left alone.
TEST_F(Classify, NoEnabledLabelCountsEverythingUnmatchedWithoutAsking) {
    label("c_off", "Off", {{"enabled", false}});
    email(id_of(1), "Off");
    auto got = classify_rows(world.state, remote(), rows({id_of(1)}), "k", false, false);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->unmatched, 1u);
    EXPECT_TRUE(zul.calls().empty());
}

// Both AI_TIMEOUT and AI_SERVICE_UNAVAILABLE lead to one more try; AI_TIMEOUT_UNCERTAIN and
// AI_RATE_LIMITED are returned at once. The first case fails twice and shows that there is no
// third call.
TEST_F(Classify, TheBatchWorkflowIsAskedOnceMoreAfterATimeOutOnly) {
    const struct {
        const char* first;
        // Null queues no second error, so a second call would get the service's normal answer and
        // succeed.
        const char* second;
        std::size_t calls;
        const char* answer;
    } cases[] = {
        {"AI_TIMEOUT", "AI_TIMEOUT", 2, "AI_TIMEOUT"},
        {"AI_SERVICE_UNAVAILABLE", nullptr, 2, nullptr},
        {"AI_TIMEOUT_UNCERTAIN", nullptr, 1, "AI_TIMEOUT_UNCERTAIN"},
        {"AI_RATE_LIMITED", nullptr, 1, "AI_RATE_LIMITED"},
    };
    // The service's call list grows over the whole loop, so each case compares its length with the
    // length after the case before.
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        ai.push_error(testsupport::LabelAiService::kRelabel, c.first, 200);
        if (c.second) ai.push_error(testsupport::LabelAiService::kRelabel, c.second, 200);
        auto got = run_batch(world.state, remote(), "batch", json{{"emails", json::array()}, {"labels", json::array()}});
        const auto calls = ai.calls(testsupport::LabelAiService::kRelabel);
        EXPECT_EQ(calls.size() - before, c.calls);
        before = calls.size();
        if (c.answer) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code, c.answer);
        } else {
            ASSERT_TRUE(got) << got.error().message;
        }
        EXPECT_EQ(calls.back()["resource"], (json{{"type", "email_batch"}, {"id", "batch"}}));
        EXPECT_EQ(calls.back()["mode"], "execute");
    }
    EXPECT_NE(testsupport::log_text().find("[AI] morvane-label-relabel 这批失败（AI_TIMEOUT），再试一次"), std::string::npos);

    // Without a gateway client the classification asks the batch workflow,
    // which cannot be reached.
    label("c_trip", "Trip");
    email(id_of(1), "Trip");
    // A copy, so dropping the client here leaves world.state as it was.
    auto no_gateway = world.state;
    no_gateway.gateway.reset();
    auto got = classify_rows(no_gateway, remote(), rows({id_of(1)}), "k", false, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "AI_SERVICE_UNAVAILABLE");
}

// compact drops the keys and returns the values in key order: a, ab, b gives 1, 3, 2. sample keeps
// a fixed set of members, leaving ai_labels out; a subject that is not text becomes empty, while
// the other absent members become null. cut trims first and then counts characters, not bytes.
TEST(LabelAiHelpers, CompactSampleCut) {
    EXPECT_EQ(compact({{"b", 2}, {"a", 1}, {"ab", 3}}), (std::vector<json>{1, 3, 2}));
    EXPECT_EQ(sample({{"id", "e1"}, {"subject", 5}, {"sender_name", "A"}, {"ai_labels", {"x"}}}),
              (json{{"id", "e1"}, {"sender_name", "A"}, {"sender_address", nullptr}, {"subject", ""},
                    {"ai_summary", nullptr}, {"body_preview", nullptr}}));
    EXPECT_EQ(cut("  你好世界  ", 2), "你好");
}

// Inherits label_writes() and the seeding, under a suite name of its own.
class Preview : public Classify {};

// Only the first 15 of the 20 ids get a place in the result, and its order is that of the ids. An
// empty list means the mail was decided and has no label; nullopt means there was no decision,
// either because the answer skipped the mail or because it was not found.
TEST_F(Preview, ReadsTheBatchAnswerPerEmailWithoutWriting) {
    label("c_bills", "Bills", {{"examples", "月度账单"}});
    label("c_trip", "Trip", {{"parent_key", "c_bills"}, {"parent_id", "id-c_bills"}});
    label("c_solo", "Solo", {{"allow_overlap", false}});
    label("c_off", "Off", {{"enabled", false}});
    std::vector<std::string> ids;
    for (int i = 1; i <= 20; ++i) ids.push_back(id_of(i));
    email(id_of(1), "月度账单");  // example line, no workflow item
    email(id_of(2), "月度账单");  // example line first, then the workflow's
    email(id_of(3), "x");          // workflow item with nothing resolvable: present and empty
    email(id_of(4), "x");          // no item: absent
    email(id_of(5), "x");          // a label that may not overlap stands alone
    // n counts from 1 over the five mails sent, so 0, -1 and 9 point at nothing and are ignored,
    // while the text " 2 " is read as 2. In that item "TRIP" and "Trip" both resolve to c_trip,
    // and the disabled c_off is dropped.
    ai.push_data(testsupport::LabelAiService::kRelabel,
                 {{"results",
                   {{{"n", 0}, {"labels", {"Bills"}}},
                    {{"n", -1}, {"labels", {"Bills"}}},
                    {{"n", 9}, {"labels", {"Bills"}}},
                    {{"n", " 2 "}, {"labels", {"TRIP", "Trip", "c_off"}}},
                    {{"n", 3}, {"labels", {"nothing", 7}}},
                    {{"n", 5}, {"labels", {"c_trip", "c_solo"}}}}}});
    // The last argument replaces a label's description for this call, as the sent labels show
    // below.
    auto got = preview_label_keys(world.state, remote(), ids, {"c_bills", "c_trip", "c_solo", "c_off"},
                                  {{"c_trip", "旅行相关"}});
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 15u);
    EXPECT_EQ((*got)[0], std::vector<std::string>{"c_bills"});
    // The example line gives c_bills and the workflow gives c_trip. Once the two are joined, the
    // parent c_bills gives way.
    EXPECT_EQ((*got)[1], std::vector<std::string>{"c_trip"}) << "the parent goes beside its child";
    EXPECT_EQ((*got)[2], std::vector<std::string>{});
    EXPECT_EQ((*got)[3], std::nullopt);
    EXPECT_EQ((*got)[4], std::vector<std::string>{"c_solo"});
    EXPECT_EQ((*got)[5], std::nullopt) << "not found";
    const auto sent = ai.calls(testsupport::LabelAiService::kRelabel).at(0)["input"];
    // The five mails that exist are sent, including the two already decided by an example line.
    EXPECT_EQ(sent["emails"].size(), 5u);
    EXPECT_EQ(sent["labels"].size(), 3u) << "disabled labels take no part";
    EXPECT_EQ(sent["labels"][1]["description"], "旅行相关");
    EXPECT_EQ(label_writes(), 0u);

    auto none = preview_label_keys(world.state, remote(), ids, {"c_off"}, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::all_of(none->begin(), none->end(), [](const auto& e) { return !e; }));
    EXPECT_EQ(ai.calls(testsupport::LabelAiService::kRelabel).size(), 1u) << "no candidate: no call";

    // An answer without a results member fails the whole preview instead of passing for mail
    // without labels.
    ai.push_data(testsupport::LabelAiService::kRelabel, {{"nothing", true}});
    auto bad = preview_label_keys(world.state, remote(), ids, {"c_bills"}, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 502);
    EXPECT_EQ(bad.error().message, "AI 没有返回分类结果，请重试");
}

}  // namespace
}  // namespace tidepost::screening::label_ai

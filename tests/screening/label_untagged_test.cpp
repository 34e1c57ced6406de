// Relabelling the team's untagged mail batch by batch: the three groups of
// a batch, the AI credit asked before anything is written, the cursor and
// the audit record of a run's first batch, and the status of the e-mails
// still open.
#include "screening/label_ai/untagged.hpp"

#include "screening/label_world.hpp"

namespace tidepost::screening::label_ai {
namespace {

using nlohmann::json;
using testsupport::SignedInWorld;

// Ids that sort as they are numbered and have the shape of an e-mail id.
std::string uid(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// Both helpers call the handlers directly with a signed-in request, so a test gets the handler's
// own Result and can check the status, code and message of a refusal as well as the JSON of a
// success.
class Untagged : public LabelWorld {
protected:
    api::http::Result batch(json body) {
        return relabel_untagged(world.state, SignedInWorld::request("POST", "onboarding/labels/relabel-untagged", body));
    }
    api::http::Result status(json body) {
        return relabel_status(world.state, SignedInWorld::request("POST", "onboarding/labels/relabel-untagged/status", body));
    }
    // Ids come back in the order the job rows are stored, so comparing them checks the order of
    // queueing too.
    std::vector<std::string> queued() const {
        std::vector<std::string> out;
        for (const auto& r : world.gw.rows("email_ai_jobs")) out.push_back(r.value("email_message_id", ""));
        return out;
    }
    // email() starts from a completed row with an analysis time, and the values here override
    // both. With pending or processing the mail counts as being analysed: it is waited for but not
    // queued again.
    void analysing(int n, const char* st) { email(uid(n), "x", {{"processing_status", st}, {"ai_processed_at", nullptr}}); }
    // The row differs from that of analysing() only in the status passed in: failed or ignored
    // together with a null analysis time means the mail was never analysed and has to be queued.
    void unanalysed(int n, const char* st) { email(uid(n), "x", {{"processing_status", st}, {"ai_processed_at", nullptr}}); }
};

// Each mail must land in exactly one group, so the counts add up: 5 analyzing + 3 queued + 1
// updated + 6 unmatched + 0 skipped = 15 processed.
TEST_F(Untagged, ABatchOfMixedGroups) {
    label("c_trip", "Trip");
    // 5 being analysed, 7 analysed before, 3 never analysed, mixed in id order
    const char* kinds = "ACUCAACACUACCCU";
    // Ids count from 1 and the text from 0, hence i - 1. A falls on 1, 5, 6, 8 and 11, U on 3, 10
    // and 15, and C on the other seven.
    for (int i = 1; i <= 15; ++i) {
        switch (kinds[i - 1]) {
            case 'A': analysing(i, i % 2 ? "pending" : "processing"); break;
            // Only uid(2) has a subject that matches the label. uid(4) is ignored but keeps its
            // analysis time, so it is classified like the rest, while uid(10), ignored without
            // one, is queued.
            case 'C': email(uid(i), i == 2 ? "Trip" : "nothing", i == 4 ? json{{"processing_status", "ignored"}} : json::object()); break;
            case 'U': unanalysed(i, i == 3 ? "failed" : "ignored"); break;
        }
    }
    // A batch takes 15 mails, so this sixteenth is what keeps done false in the first answer.
    email(uid(16), "Trip");  // the next batch
    auto got = batch(json::object());
    ASSERT_TRUE(got) << got.error().message;
    const auto a = answer(got);
    EXPECT_EQ(a["processed"], 15);
    EXPECT_EQ(a["analyzing"], 5);
    EXPECT_EQ(a["queued"], 3);
    EXPECT_EQ(a["updated"], 1);
    EXPECT_EQ(a["unmatched"], 6);
    EXPECT_EQ(a["skipped"], 0);
    EXPECT_EQ(a["counts"], (json{{"c_trip", 1}}));
    // The order is part of the check: newly queued mail first, then mail already being analysed,
    // each in id order, which gives 3, 10, 15, 1, 5, 6, 8, 11.
    json wait = json::array();
    for (int i : {3, 10, 15}) wait.push_back(uid(i));
    for (int i = 1; i <= 15; ++i)
        if (kinds[i - 1] == 'A') wait.push_back(uid(i));
    EXPECT_EQ(a["waitIds"], wait);
    EXPECT_EQ(a["nextCursor"], uid(15));
    EXPECT_EQ(a["done"], false);
    EXPECT_EQ(queued(), (std::vector<std::string>{uid(3), uid(10), uid(15)}));
    ASSERT_EQ(audits().size(), 1u);
    // The parentheses around the JSON are needed because braces do not stop the preprocessor from
    // splitting macro arguments at commas.
    EXPECT_EQ(audits()[0]["changes"],
              (json{{"mode", "untagged"},
                    {"first_batch", {{"processed", 15}, {"updated", 1}, {"unmatched", 6}, {"queued_analysis", 3}, {"counts", {{"c_trip", 1}}}}}}));

    // Blanks around a cursor are trimmed, and the cursor itself is excluded: after uid(15) only
    // uid(16) is left.
    auto next = batch({{"cursor", " " + uid(15) + " "}});
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(answer(next)["processed"], 1);
    EXPECT_EQ(answer(next)["done"], true);
    EXPECT_EQ(audits().size(), 1u) << "later batches write none";

    // A cursor past the last mail is handed back unchanged, not replaced by null.
    auto empty = batch({{"cursor", uid(99)}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(answer(empty)["nextCursor"], uid(99));
    EXPECT_EQ(answer(empty)["done"], true);
    EXPECT_EQ(answer(empty)["processed"], 0);
}

TEST_F(Untagged, NoCreditStopsABatchWithUnanalysedMailBeforeAnyWrite) {
    label("c_trip", "Trip");
    email(uid(1), "Trip");
    unanalysed(2, "failed");
    world.accounts.set_credit(org, false);
    // A cursor of blanks counts as none, so the batch starts at the first id and meets both mails.
    auto got = batch({{"cursor", "   "}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 402);
    EXPECT_EQ(got.error().code, "AI_TOKEN_EXHAUSTED");
    EXPECT_EQ(got.error().message, "AI 额度已用完，没有把未分析的邮件交给 AI");
    EXPECT_EQ(labels_of(uid(1)), json::array()) << "classifiable mail is not written either";
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(audits().empty());

    // Without unanalysed mail the credit is not asked.
    world.gw.update("email_messages", [&](std::vector<json>& rows) { std::erase_if(rows, [&](const json& r) { return r["id"] == uid(2); }); });
    // The log still holds the credit request of the refused batch and must be emptied for the last
    // check to mean anything. The credit stays off, so the success below also shows that it was
    // not consulted.
    world.gw.clear_log();
    got = batch(json::object());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(answer(got)["updated"], 1);
    EXPECT_TRUE(world.gw.log_for(world.gw.table_path("rpc/check_ai_token_balance")).empty());
}

TEST_F(Untagged, ModeOfTheRunAndItsAuditRecord) {
    // nothing untagged left: no audit record even on a first batch
    auto none = batch(json::object());
    ASSERT_TRUE(none) << none.error().message;
    // With neither mail nor a cursor in the request, nextCursor is null.
    EXPECT_EQ(answer(none), (json{{"processed", 0}, {"updated", 0}, {"unmatched", 0}, {"queued", 0}, {"analyzing", 0},
                                  {"skipped", 0}, {"waitIds", json::array()}, {"counts", json::object()},
                                  {"nextCursor", nullptr}, {"done", true}}));
    EXPECT_TRUE(audits().empty());

    // an inbox selection, even an empty text, finds nothing here and still starts a run
    auto inbox = batch({{"inbox", ""}});
    ASSERT_TRUE(inbox) << inbox.error().message;
    EXPECT_EQ(answer(inbox)["done"], true);
    ASSERT_EQ(audits().size(), 1u);
    EXPECT_EQ(audits()[0]["changes"]["mode"], "untagged_inbox");
    // The selection is recorded as given, so an empty text stays an empty text in the audit
    // record.
    EXPECT_EQ(audits()[0]["changes"]["filters"], "");
    EXPECT_EQ(audits()[0]["changes"]["first_batch"]["processed"], 0);
}

TEST_F(Untagged, TheClassifierOutOfReachFailsTheBatchWithoutAuditOrQueue) {
    label("c_trip", "Trip");
    email(uid(1), "Trip");
    unanalysed(2, "failed");
    // The workflow answers, but with a failure code in its body, and the batch turns that into a
    // 503.
    world.gw.inject({"POST", world.gw.workflow_path("desktop-zul-classify"), 0, {}, false,
                     testsupport::Answer::json({{"success", false}, {"code", "ZUL_UNAVAILABLE"}})});
    auto got = batch(json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 503);
    EXPECT_TRUE(audits().empty());
    // uid(2) was due for queueing, so an empty queue shows that the failed classification held
    // back the rest of the batch as well.
    EXPECT_TRUE(queued().empty());
}

TEST_F(Untagged, StatusOfTheOpenEmails) {
    email(uid(1), "x", {{"processing_status", "completed"}});
    email(uid(2), "x", {{"processing_status", "completed"}, {"ai_labels", {"c_trip"}}});
    email(uid(3), "x", {{"processing_status", "ignored"}, {"ai_labels", {"c_trip"}}});
    email(uid(4), "x", {{"processing_status", "failed"}});
    email(uid(5), "x", {{"processing_status", "pending"}});
    email(uid(6), "x", {{"processing_status", "processing"}, {"deleted_at", "2026-01-01T00:00:00Z"}});
    // Only uid(1) to uid(6) survive the filter. The second uid(2) is a duplicate once trimmed, and
    // the number, the empty text, the pair joined by a comma and e-1 are dropped for not being
    // e-mail ids.
    json ids = {uid(1), " " + uid(2) + " ", uid(2), uid(3), uid(4), uid(5), uid(6), 7, "", uid(1) + "," + uid(5), "e-1"};
    auto got = status({{"ids", ids}});
    ASSERT_TRUE(got) << got.error().message;
    // Labelled are uid(2) and uid(3), unmatched is uid(1), failed is uid(4). The deleted uid(6) is
    // counted nowhere, although its status is processing.
    EXPECT_EQ(answer(got), (json{{"pendingIds", {uid(5)}}, {"labeled", 2}, {"unmatched", 1}, {"failed", 1}}));

    // 250 distinct ids: the first 200, asked 100 at a time
    json many = json::array();
    // The ids run from uid(1001) to uid(1250), so the 200th is uid(1200) and the first one cut off
    // is uid(1201).
    for (int i = 1; i <= 250; ++i) many.push_back(uid(1000 + i));
    world.gw.clear_log();
    ASSERT_TRUE(status({{"ids", many}}));
    const auto reads = world.gw.log_for(world.gw.table_path("email_messages"));
    ASSERT_EQ(reads.size(), 2u);
    // (the chunks go together: either may come first)
    for (const auto& read : reads) EXPECT_EQ(read.param("id.in")->find(uid(1201)), std::string::npos);
    EXPECT_TRUE(std::ranges::any_of(reads, [&](const auto& read) {
        return read.param("id.in")->find(uid(1200)) != std::string::npos;
    }));

    // A request without ids is answered with an empty list, not refused.
    EXPECT_EQ(status(json::object()).value().as_json()->value["pendingIds"], json::array());
}

TEST(UntaggedIds, OnlyTrimmedDistinctEmailIds) {
    const std::string a = "00000000-0000-4000-8000-000000000001";
    EXPECT_EQ(status_ids({{"ids", {" " + a + " ", a, "x", "a,b", 3, nullptr}}}), std::vector<std::string>{a});
    // A bare text is not taken as a list of one, even when it is a valid id.
    EXPECT_TRUE(status_ids({{"ids", a}}).empty());
}

}  // namespace
}  // namespace tidepost::screening::label_ai

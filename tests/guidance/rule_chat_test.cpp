// The rule chat of a label and the review of its rule suggestions: the
// draft's examples, the chat's message cleaning, the checked save of a draft
// against the gateway stand-in (a draft shows only when exactly it is stored
// at the next revision; every other outcome answers stale and audits
// nothing), the review's checks in order, the reply shapes and refusals, and
// the reclassification an acceptance leaves behind.
#include "guidance/labels/optimize.hpp"
#include "guidance/labels/review.hpp"

#include "account/shell.hpp"
#include "core/util.hpp"
#include "labels/corrections.hpp"
#include "screening/label_world.hpp"
#include "support/gateway_rule_suggestions.hpp"

#include <cctype>
#include <functional>
#include <thread>

namespace tidepost::guidance::label_design {
namespace {

using nlohmann::json;
using testsupport::RuleOptimizeService;
using testsupport::SignedInWorld;

// Joins `n` numbered lines with newlines and no trailing one. `width` is compared with
// `line.size()`, so it counts bytes: "账0" is 4 bytes, and padding it to 300 gives 298 characters,
// while an ASCII stem gives exactly 300.
std::string lines(int n, const std::string& stem, std::size_t width = 0) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        std::string line = stem + std::to_string(i);
        if (line.size() < width) line.append(width - line.size(), 'x');
        out += (i ? "\n" : "") + line;
    }
    return out;
}

// ---- pure steps ----

TEST(RuleDraftExamples, MergeTable) {
    struct Case {
        const char* name;
        std::string current;
        std::vector<std::string> proposed;
        std::string expected;
    };
    // Ten lines is the cap: eight old lines leave two places, so "n1" and "n2" go in and "n3" is
    // dropped. In the length case each padded line has 298 characters, so seven lines with their
    // newlines make 2092 and six make 1793. The seventh is dropped whole, even though part of it
    // would fit.
    const std::vector<Case> cases = {
        {"current first, trimmed, repeats after trimming dropped", "a\r\nb\n\n c ", {"b ", " d", "", "  "}, "a\nb\nc\nd"},
        {"the AI fills places up to ten", lines(8, "old"), {"n1", "n2", "n3"}, lines(8, "old") + "\nn1\nn2"},
        {"ten current lines leave no place", lines(10, "old"), {"new"}, lines(10, "old")},
        {"2000 characters cut back to a whole line", lines(7, "账", 300), {}, lines(6, "账", 300)},
        {"nothing at all", "", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(merge_examples(c.current, c.proposed), c.expected) << c.name;
}

TEST(RuleChatMessages, CleaningTable) {
    // Even numbers speak as the user and odd ones as the assistant. Of m0 to m24 the last 18 stay,
    // which are m7 to m24, so the kept window may well open with an assistant message.
    json many = json::array();
    for (int i = 0; i < 25; ++i) many.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}});
    const auto kept = optimize_messages(many);
    ASSERT_EQ(kept.size(), 18u);
    EXPECT_EQ(kept.front(), (json{{"role", "assistant"}, {"content", "m7"}}));
    EXPECT_EQ(kept.back()["content"], "m24");

    // Roles must match exactly, so "User" is dropped just as "system" is, and so is content that
    // is blank or not a string. The last entry fixes the order of steps: trimming comes before the
    // cut at 500, because cutting first would spend one place on the leading blank and leave 499
    // letters.
    const json odd = {{{"role", "User"}, {"content", "大写"}},
                      {{"role", "system"}, {"content", "系统"}},
                      {{"role", "user"}, {"content", "   "}},
                      {{"role", "user"}, {"content", 5}},
                      {{"role", "assistant"}, {"content", "  好的  "}},
                      {{"role", "user"}, {"content", " " + std::string(600, 'a') + " "}}};
    EXPECT_EQ(optimize_messages(odd),
              (json{{{"role", "assistant"}, {"content", "好的"}}, {{"role", "user"}, {"content", std::string(500, 'a')}}}));
    // Input that is not an array counts as no messages and does not raise an error.
    EXPECT_EQ(optimize_messages(json::object()), json::array());
}

TEST(RuleReviewReply, ShapesTable) {
    const std::string accept = "accept_email_label_rule_suggestion_with_edits";
    const json ok = {{"ok", true}, {"label_key", "k"}};
    // One-element arrays are opened at more than one depth, and so is an object keyed by a
    // function name, even when that name differs from the `accept` passed in. An object that
    // already has "ok" is taken as the reply itself, whatever other keys it holds. An array of two
    // is ambiguous and comes back unchanged.
    const std::vector<std::pair<json, json>> cases = {
        {json::array({ok}), ok},
        {json::array({json::array({ok})}), ok},
        {{{accept, ok}}, ok},
        {{{"accept_email_label_rule_suggestion", json::array({ok})}}, ok},
        {{{"reject_email_label_rule_suggestion", ok}}, ok},
        {{{"ok", false}, {"reject_email_label_rule_suggestion", ok}}, {{"ok", false}, {"reject_email_label_rule_suggestion", ok}}},
        {json::object(), json::object()},
        {json::array({ok, ok}), json::array({ok, ok})},
    };
    for (const auto& [reply, expected] : cases) EXPECT_EQ(decision_reply(reply, accept), expected) << reply.dump();
}

// ---- against the stand-in ----

class RuleChat : public screening::LabelWorld {
protected:
    RuleOptimizeService ai_rules{world.gw};
    static constexpr const char* kSave = "save_email_label_rule_suggestion_generation";

    // Calls the handler directly, with no router in between, so the key has to be given both in
    // the request path and as an argument.
    api::http::Result turn(const std::string& key, json messages = says("帮我看看")) {
        return optimize(SignedInWorld::request("POST", "email-labels/" + key + "/optimize", {{"messages", messages}}),
                        world.state, key);
    }
    api::http::Result review(const std::string& id, json body) {
        return review_suggestion(SignedInWorld::request("POST", "email-labels/rule-suggestions/" + id, body), world.state, id);
    }
    static json says(const std::string& text) { return json::array({{{"role", "user"}, {"content", text}}}); }
    // Throws when the handler refused, so an unexpected refusal ends the test with its status and
    // message in view instead of a failed read of a missing answer.
    static json ok(const api::http::Result& r) {
        if (!r) throw std::runtime_error(std::to_string(r.error().status) + " " + r.error().message);
        return answer(r);
    }
    // The ASSERT returns from this helper only. It protects the reads of `r.error()` below, but
    // the calling test carries on after a failure here.
    static void expect_refused(const api::http::Result& r, int status, const std::string& text) {
        ASSERT_FALSE(r) << answer(r).dump();
        EXPECT_EQ(r.error().status, status);
        EXPECT_EQ(r.error().message, text);
    }
    // Drops the cached shell and stores another active space, so requests made afterwards run in a
    // space where the caller may only read. Tests call it last, because every later turn or review
    // in that space is refused.
    void as_member() {
        account::shell::clear_cache(world.state);
        account::shell::save_active_space_id(world.state.db, std::string(testsupport::kTeamB1));
    }
    std::size_t audits_of(const std::string& action) const {
        std::size_t n = 0;
        for (const auto& r : world.gw.rows("audit_logs")) n += r.value("action", "") == action;
        return n;
    }
    // Counts audit rows, not calls of the save function. A turn may call the function and still
    // add nothing here, which is how the stale outcomes are told apart from a counted save.
    std::size_t saves() const { return audits_of("email_label_rule_suggestion.create"); }
    // A row that has been decided no longer matches, even if its label does. Without a match the
    // result is JSON null, and indexing that temporary yields null again, so a missing row shows
    // up as a failed comparison.
    json pending(const std::string& key) const {
        for (const auto& s : world.gw.rows("email_label_rule_suggestions"))
            if (s.value("label_key", "") == key && s.value("status", "") == "pending") return s;
        return nullptr;
    }
    json server_label(const std::string& key) const {
        for (const auto& l : world.gw.rows("email_labels"))
            if (l.value("key", "") == key) return l;
        return nullptr;
    }
    // The save function of the stand-in with `tweak` run on its reply
    // (which may also change the tables).
    void tweak_save(std::function<void(json& reply, const json& args)> tweak) {
        // The normal save runs first and `tweak` second, so a change to the tables lands after the
        // row is written and before the handler reads it back. `tweak` is captured by value
        // because the handler outlives this call.
        world.gw.on_rpc(kSave, [this, tweak](const json& args) {
            auto reply = testsupport::save_rule_generation(world.gw, args);
            tweak(reply, args);
            return reply;
        });
    }
    // Only the pending row of the label is changed. Setting "status" through this takes the row
    // out of reach of later calls and of `pending`.
    void change_pending(const std::string& key, const char* column, json value) {
        world.gw.update("email_label_rule_suggestions", [&](std::vector<json>& rows) {
            for (auto& s : rows)
                if (s.value("label_key", "") == key && s.value("status", "") == "pending") s[column] = value;
        });
    }
    // Reads the local database, not the gateway. The first value is the stored JSON text of the
    // keys, such as ["bills"], and the second tells whether untagged mail is included. No row for
    // the team gives an empty optional.
    std::optional<std::pair<std::string, bool>> job() {
        auto c = *world.state.db.conn();
        auto st = c.query("SELECT label_keys, include_untagged FROM zul_reclassify_jobs WHERE team_id = ?1", team);
        if (!*st->step()) return std::nullopt;
        return std::pair{st->text(0), st->text(1) == "1"};
    }
    // A correction of `email_id` into `key`, filed as evidence.
    void correct(const std::string& email_id, const std::string& key, const std::string& why) {
        // The correction also leaves a pending suggestion for `key` with no draft in it yet; the
        // tests fetch that row through `pending`.
        ASSERT_TRUE(::tidepost::labels::corrections::correct_email_labels(remote(), email_id, {}, {key}, why));
    }
    // Returns the parsed request bodies from the gateway's log, so it covers everything since the
    // log was last cleared, including calls that were refused.
    std::vector<json> sent(const std::string& function) const {
        std::vector<json> out;
        for (const auto& r : world.gw.log_for(world.gw.table_path("rpc/" + function))) out.push_back(json::parse(r.body));
        return out;
    }
};

TEST_F(RuleChat, RefusalsComeInOrderBeforeAnyRead) {
    label("bills", "账单");
    label("secret", "秘密", {{"visibility", "members"}, {"visible_profile_ids", {"someone-else"}}});
    expect_refused(turn("  "), 400, "缺少要优化的分类");
    expect_refused(turn("bills", json::array()), 400, "请先告诉 AI 你希望怎样分析或优化这个分类");
    // The last message has to come from the user. A history that ends with the assistant's answer
    // gives the AI nothing to respond to and is refused like an empty one.
    expect_refused(turn("bills", {{{"role", "user"}, {"content", "问"}}, {{"role", "assistant"}, {"content", "答"}}}), 400,
                   "请先告诉 AI 你希望怎样分析或优化这个分类");
    // Neither role survives the cleaning, so the check must look at the cleaned list; the raw one
    // has two entries and would pass as not empty.
    expect_refused(turn("bills", {{{"role", "User"}, {"content", "问"}}, {{"role", "system"}, {"content", "问"}}}), 400,
                   "请先告诉 AI 你希望怎样分析或优化这个分类");
    // Keys are compared with their case, and a label the caller may not see gets the same status
    // and text as one that does not exist, so the answer does not reveal it.
    for (const auto* key : {"BILLS", "gone", "secret"}) expect_refused(turn(key), 404, "要优化的分类不存在或你看不到");
    EXPECT_TRUE(ai_rules.calls().empty());
    as_member();
    expect_refused(turn("bills"), 403, "只读成员不能优化分类规则");
    // The id is random and matches no suggestion, so 403 in place of 404 shows that the role is
    // checked before the suggestion is looked up.
    expect_refused(review(core::util::new_id(), {{"action", "reject"}}), 403, "只读成员不能处理分类规则建议");
}

TEST_F(RuleChat, QuickRepliesAreBoundedAsTheStructureChatBoundsThem) {
    label("bills", "账单", {{"description", "账单"}, {"examples", "三月账单"}});
    auto answer = RuleOptimizeService::question();
    // Four replies of at most 30 characters are kept. The number, the blank and the huge object
    // are skipped without using a place: the cut x string, "好", "再看看" and "第五条" fill all four, and
    // "第六条" is left out.
    answer["replies"] = {std::string(500000, 'x'), 5, "  ", {{"huge", std::string(3'500'000, 'y')}}, "好", "再看看", "第五条",
                         "第六条"};
    ai_rules.push_data(answer);
    auto asked = ok(turn("bills"));
    EXPECT_EQ(asked["replies"], (json{std::string(30, 'x'), "好", "再看看", "第五条"}));
}

TEST_F(RuleChat, AFirstDraftIsSavedAtRevisionOneAndAudited) {
    label("bills", "账单", {{"description", "账单"}, {"examples", "三月账单"}});
    ai_rules.push_data(RuleOptimizeService::question());
    auto asked = ok(turn("bills"));
    EXPECT_TRUE(asked["suggestion"].is_null());
    EXPECT_FALSE(asked["ready"]);
    EXPECT_EQ(asked["replies"].size(), 2u);
    // A turn in which the AI only asks something must not reach the save function at all.
    EXPECT_TRUE(sent(kSave).empty());

    // The proposal repeats the label's own example and holds a number. After merging, the current
    // example stands first, the new one follows, and the repeat and the 7 are gone.
    ai_rules.push_data(RuleOptimizeService::ready_draft("bills", {"四月账单", "三月账单", 7}));
    auto drafted = ok(turn("bills", says("生成草稿")));
    const auto input = ai_rules.calls().at(1)["input"];
    EXPECT_TRUE(input["current_draft"].is_null());
    EXPECT_EQ(input["focus_label_key"], "bills");
    EXPECT_EQ(input["evidence"], json::array());
    const auto args = sent(kSave).at(0);
    // Pins the number of arguments, so adding or dropping one in the save call fails here until
    // this test is changed as well.
    EXPECT_EQ(args.size(), 13u);
    // With no suggestion stored, the save names a null id and revision 0 as what it expects to
    // find, and the row is then stored at revision 1. The label's examples travel along as they
    // were read.
    EXPECT_TRUE(args["p_expected_suggestion_id"].is_null());
    EXPECT_EQ(args["p_expected_revision"], 0);
    EXPECT_EQ(args["p_expected_examples"], "三月账单");
    EXPECT_EQ(args["p_proposed_examples"], "三月账单\n四月账单");
    EXPECT_FALSE(drafted["stale"]);
    EXPECT_TRUE(drafted["ready"]);
    EXPECT_EQ(drafted["suggestion"]["revision"], 1);
    EXPECT_EQ(drafted["suggestion"]["generationStatus"], "ready");
    EXPECT_EQ(drafted["suggestion"]["currentExamples"], "三月账单");
    EXPECT_EQ(saves(), 1u);

    // the next turn gives the AI the saved draft
    ai_rules.push_data(RuleOptimizeService::question());
    auto again = ok(turn("bills"));
    EXPECT_EQ(ai_rules.calls().at(2)["input"]["current_draft"]["revision"], 1);
    // The type is tested first because negating a JSON value that is not a boolean would throw.
    EXPECT_TRUE(again["ready"].is_boolean() && !again["ready"]) << "the AI did not say ready";
}

TEST_F(RuleChat, EvidenceReachesTheAiOldestFirstAndHiddenMailStaysHidden) {
    label("bills", "账单");
    label("secret", "秘密", {{"visibility", "members"}, {"visible_profile_ids", {"someone-else"}}});
    const auto seen = core::util::new_id(), hidden = core::util::new_id();
    email(seen, "三月账单");
    email(hidden, "机密账单", {{"ai_labels", {"secret"}}});
    correct(seen, "bills", "这是账单");
    const auto s = pending("bills");
    ASSERT_TRUE(s.is_object());
    // 120 more rows, older than the correction, numbered by age
    std::vector<json> rows;
    // Row i is stamped i seconds after midnight, from 00:00:00 to 00:01:59, so a higher number is
    // newer. The hidden mail sits on #119 to make sure it falls inside the part that is kept.
    for (int i = 0; i < 120; ++i)
        rows.push_back({{"id", core::util::new_id()}, {"organization_id", org}, {"team_id", team}, {"suggestion_id", s["id"]},
                        {"email_message_id", i == 119 ? hidden : core::util::new_id()}, {"effect", "added"},
                        {"instruction", "#" + std::to_string(i)},
                        {"created_at", fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60)}});
    world.gw.seed("email_label_rule_suggestion_evidence", rows);

    ai_rules.push_data(RuleOptimizeService::question());
    auto got = ok(turn("bills"));
    const auto evidence = ai_rules.calls().at(0)["input"]["evidence"];
    // There are 121 rows with the correction, and the newest 100 are kept: the correction and #21
    // to #119, which is 99 rows. Turned oldest first, #21 is at index 0, #119 at 98 and the
    // correction at 99.
    ASSERT_EQ(evidence.size(), 100u);
    EXPECT_EQ(evidence[0]["instruction"], "#21");
    EXPECT_EQ(evidence[98]["instruction"], "#119");
    EXPECT_TRUE(evidence[98]["email"].is_null()) << "hidden mail";
    EXPECT_EQ(evidence[99]["email"]["subject"], "三月账单");
    // The AI gets the mail without its labels.
    EXPECT_FALSE(evidence[99]["email"].contains("ai_labels"));
    EXPECT_EQ(got["suggestion"]["evidenceCount"], 100);
    EXPECT_TRUE(got["suggestion"]["evidence"][98]["email"].is_null());
    // A hidden mail loses its content but keeps its evidence entry and id, so the count stays at
    // 100 and the positions do not shift.
    EXPECT_EQ(got["suggestion"]["evidence"][98]["emailId"], hidden);
    EXPECT_EQ(got["suggestion"]["evidence"][99]["email"]["subject"], "三月账单");
}

TEST_F(RuleChat, DraftsNotSavedForOtherLabelsOrWhenNotReady) {
    label("bills", "账单", {{"description", nullptr}, {"examples", nullptr}});
    label("news", "新闻");
    // The draft is complete but names a label other than the one being discussed, so it must not
    // be stored under either.
    ai_rules.push_data(RuleOptimizeService::ready_draft("news"));
    auto other = ok(turn("bills"));
    ai_rules.push_data(RuleOptimizeService::not_ready("bills"));
    auto waiting = ok(turn("bills"));
    EXPECT_TRUE(sent(kSave).empty());
    for (const auto& a : {other, waiting}) {
        EXPECT_FALSE(a["ready"]);
        EXPECT_TRUE(a["suggestion"].is_null());
        EXPECT_FALSE(a["stale"]);
    }

    // with a usable draft stored, "ready" follows the AI even without a save
    ai_rules.push_data(RuleOptimizeService::structure_issue("bills"));
    auto issue = ok(turn("bills"));
    EXPECT_TRUE(issue["structureIssue"]);
    EXPECT_EQ(issue["structureNote"], "建议先合并两个分类");
    // A structure issue is saved too, with the status "conflict". It is the one save of this test
    // and puts the suggestion at revision 1.
    EXPECT_EQ(issue["suggestion"]["generationStatus"], "conflict");
    ai_rules.push_data(RuleOptimizeService::ready_draft("news"));
    auto after = ok(turn("bills"));
    EXPECT_TRUE(after["ready"]);
    // The draft for "news" is again not saved, so the revision stays at 1. The same AI answer gave
    // `ready` false at the start of the test, when no suggestion was stored.
    EXPECT_EQ(after["suggestion"]["revision"], 1);
    EXPECT_EQ(sent(kSave).size(), 1u);
}

TEST_F(RuleChat, ASaveCountsOnlyWhenExactlyTheDraftIsStored) {
    // Every case begins with a real save and then alters one thing in the reply or the stored row.
    // "ok" must be the boolean true, so the string "true" fails. In the refused case the row does
    // exist, yet the refusal decides.
    const std::vector<std::pair<const char*, std::function<void(json&, const json&)>>> cases = {
        {"as stored", [](json&, const json&) {}},
        {"refused", [](json& r, const json&) { r = testsupport::function_refusal("conflict"); }},
        {"ok not true", [](json& r, const json&) { r["ok"] = "true"; }},
        {"another id", [](json& r, const json&) { r["suggestion_id"] = core::util::new_id(); }},
        {"another revision in the reply", [](json& r, const json&) { r["revision"] = 2; }},
        {"stored at another revision",
         [this](json& r, const json& a) {
             // Reply and row agree on 3 here, so comparing them with each other would not be
             // enough. Both must equal the expected revision plus one, which is 0 + 1 = 1.
             r["revision"] = 3;
             change_pending(a["p_label_key"], "revision", 3);
         }},
        {"another status stored", [this](json&, const json& a) { change_pending(a["p_label_key"], "generation_status", "conflict"); }},
        {"another description stored", [this](json&, const json& a) { change_pending(a["p_label_key"], "proposed_description", "别的"); }},
        {"other examples stored", [this](json&, const json& a) { change_pending(a["p_label_key"], "proposed_examples", "别的"); }},
        {"evidence moved", [this](json&, const json& a) { change_pending(a["p_label_key"], "evidence_updated_at", "2030-01-01T00:00:00Z"); }},
        {"decided meanwhile", [this](json&, const json& a) { change_pending(a["p_label_key"], "status", "rejected"); }},
    };
    int n = 0;
    for (const auto& [name, tweak] : cases) {
        // A fresh label for each case, k0 to k10, keeps a row altered by one case from becoming
        // the current draft of the next.
        const auto key = "k" + std::to_string(n++);
        label(key, name);
        tweak_save(tweak);
        ai_rules.push_data(RuleOptimizeService::ready_draft(key, {"例子"}));
        const auto before = saves();
        auto got = ok(turn(key));
        const bool counts = std::string(name) == "as stored";
        EXPECT_EQ(got["stale"], !counts) << name;
        EXPECT_EQ(saves(), before + (counts ? 1 : 0)) << name;
        if (!counts) {
            // Compares the whole answer: the AI's own reply, its quick replies and the suggestion
            // are all withheld, so nothing unsaved can be shown as a draft.
            EXPECT_EQ(got, (json{{"reply", kOptimizeStale}, {"replies", json::array()}, {"ready", false},
                                 {"structureIssue", false}, {"structureNote", ""}, {"suggestion", nullptr}, {"stale", true}}))
                << name;
        }
    }
}

TEST_F(RuleChat, AFailedReReadIsTheAnswer) {
    label("bills", "账单");
    tweak_save([this](json&, const json&) {
        // Injected from within the save so that it hits the read that follows. Set up before the
        // turn, it could be used up by the earlier read of the current draft from the same table.
        world.gw.inject(testsupport::Fault::status(world.gw.table_path("email_label_rule_suggestions"), 500, {{"message", "boom"}}));
    });
    ai_rules.push_data(RuleOptimizeService::ready_draft("bills"));
    auto got = turn("bills");
    ASSERT_FALSE(got);
    // A failed read says nothing about whether the draft is stored, so the turn reports the error
    // and does not answer stale. Nothing is audited, though the row is there.
    EXPECT_EQ(got.error().status, 502);
    EXPECT_EQ(pending("bills")["revision"], 1) << "the save itself went through";
    EXPECT_EQ(saves(), 0u);
}

TEST_F(RuleChat, TwoTurnsOnOneVersionSaveOnce) {
    label("bills", "账单");
    // Both turns are held at the AI call, after each has read that no suggestion exists. Both
    // therefore save with the same expected revision 0, and only one can succeed.
    world.gw.inject({.path = world.gw.workflow_path(RuleOptimizeService::kWorkflow), .times = 2, .hold = true});
    ai_rules.push_data(RuleOptimizeService::ready_draft("bills", {"一"}));
    ai_rules.push_data(RuleOptimizeService::ready_draft("bills", {"二"}));
    json answers[2];
    std::thread first([&] { answers[0] = ok(turn("bills")); });
    std::thread second([&] { answers[1] = ok(turn("bills")); });
    // Waiting for both is needed before the release; otherwise one turn could finish before the
    // other reads its state, and the second would properly save revision 2.
    ASSERT_TRUE(world.gw.wait_held(2));
    world.gw.release();
    first.join();
    second.join();
    // Which thread wins is open, so the test asks only that the two differ and then finds the
    // winner by its `stale` value.
    EXPECT_NE(answers[0]["stale"], answers[1]["stale"]) << answers[0].dump() << answers[1].dump();
    EXPECT_EQ(saves(), 1u);
    const auto& won = answers[0]["stale"] == false ? answers[0] : answers[1];
    EXPECT_EQ(won["suggestion"]["proposedExamples"], pending("bills")["proposed_examples"]);
    EXPECT_EQ(pending("bills")["revision"], 1);
}

TEST_F(RuleChat, ReviewChecksInOrder) {
    const auto id = core::util::new_id();
    std::string upper = id;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        std::string id;
        json body;
        int status;  // 0: reaches the server
        const char* text;
    };
    // The id is checked before the action, and the action before the edits. The id with a blank
    // still has 36 characters, so its length alone does not reject it. In the last case, 12 lines
    // of 165 with 11 newlines make 1991 characters, and nine more x reach the limit of 2000.
    const std::vector<Case> cases = {
        {"id too short", id.substr(1), {{"action", "reject"}}, 400, "分类规则建议编号不正确"},
        {"id with blanks", " " + id.substr(1), {{"action", "reject"}}, 400, "分类规则建议编号不正确"},
        {"not a uuid", std::string(36, 'z'), {{"action", "reject"}}, 400, "分类规则建议编号不正确"},
        {"no action", id, json::object(), 400, "请选择采纳或拒绝"},
        {"Accept", id, {{"action", "Accept"}}, 400, "请选择采纳或拒绝"},
        {"body not an object", id, json::array({"accept"}), 400, "请选择采纳或拒绝"},
        {"null description", id, {{"action", "accept"}, {"proposedDescription", nullptr}}, 400, "分类判断规则格式不正确"},
        {"501 characters", id, {{"action", "accept"}, {"proposedDescription", std::string(501, 'd')}}, 400, "分类判断规则最多 500 字"},
        {"examples a number", id, {{"action", "accept"}, {"proposedExamples", 5}}, 400, "正例邮件格式不正确"},
        {"2001 characters", id, {{"action", "accept"}, {"proposedExamples", std::string(2001, 'e')}}, 400, "正例邮件最多 2000 字"},
        {"reject ignores edits", id, {{"action", "reject"}, {"proposedDescription", std::string(600, 'd')}}, 0, ""},
        {"plain accept", upper, {{"action", "accept"}}, 0, ""},
        {"500 characters and blanks", id, {{"action", "accept"}, {"proposedDescription", "  " + std::string(500, 'd') + "\n"}}, 0, ""},
        {"2000 characters of 12 lines", id, {{"action", "accept"}, {"proposedExamples", lines(12, "e", 165) + "xxxxxxxxx"}}, 0, ""},
    };
    // Guards that sum. It reads the last entry, so a new case must be added before it.
    ASSERT_EQ(core::util::char_length(cases.back().body["proposedExamples"].get<std::string>()), 2000u);
    for (const auto& c : cases) {
        world.gw.clear_log();
        auto got = review(c.id, c.body);
        std::size_t calls = 0;  // server functions called
        // Counts function calls only; plain table reads may happen before a refusal.
        for (const auto& r : world.gw.log()) calls += r.path.find("/rpc/") != std::string::npos;
        if (c.status) {
            expect_refused(got, c.status, c.text);
            EXPECT_EQ(calls, 0u) << c.name;
            continue;
        }
        expect_refused(got, 404, "这条分类规则建议不存在");  // nothing to decide on the stand-in
        const bool reject = c.body["action"] == "reject";
        const auto args = sent(reject ? "reject_email_label_rule_suggestion" : "accept_email_label_rule_suggestion_with_edits");
        ASSERT_EQ(args.size(), 1u) << c.name;
        // The id is passed on as it was given: uppercase is accepted and not turned into
        // lowercase.
        EXPECT_EQ(args[0]["p_suggestion_id"], c.id) << c.name;
        EXPECT_EQ(args[0].size(), reject ? 4u : 6u) << c.name;
        if (reject) continue;
        const auto& d = c.body.value("proposedDescription", json());
        // An edit that was not sent goes out as null, not as empty text. One that was sent goes
        // out trimmed, which is why 500 letters with blanks around them stay within the limit.
        EXPECT_EQ(args[0]["p_proposed_description"], d.is_null() ? d : json(std::string(500, 'd'))) << c.name;
        const auto& e = c.body.value("proposedExamples", json());
        EXPECT_EQ(args[0]["p_proposed_examples"], e.is_null() ? e : json(lines(10, "e", 165))) << c.name;
    }
}

TEST_F(RuleChat, ReplyShapesAndRefusals) {
    label("bills", "账单");
    const std::string accept = "accept_email_label_rule_suggestion_with_edits";
    // An object without "ok" cannot be read as a decision and gives 502, as a fault of the server.
    // Once "ok" is present, anything but true is a refusal, and an error that is unknown, absent
    // or not a string falls back to the general 400.
    const std::vector<std::tuple<json, int, const char*>> cases = {
        {json::object(), 502, "分类规则建议返回了无法识别的结果"},
        {json::array({json::object()}), 502, "分类规则建议返回了无法识别的结果"},
        {{{"ok", false}, {"error", "not_found"}}, 404, "这条分类规则建议不存在"},
        {{{"ok", false}, {"error", "handled"}}, 409, "这条分类规则建议已经处理过了"},
        {{{"ok", false}, {"error", "not_ready"}}, 409, "AI 还没有生成可采用的规则草稿"},
        {{{"ok", false}, {"error", "label_not_found"}}, 404, "对应的分类已经不存在"},
        {{{"ok", false}, {"error", "conflict"}}, 409, "分类规则在建议生成后已被修改，请重新生成建议"},
        {{{"ok", false}, {"error", "invalid_edit"}}, 400, "修改后的分类规则或正例超出限制"},
        {{{"ok", false}, {"error", "other"}}, 400, "处理分类规则建议失败"},
        {{{"ok", false}}, 400, "处理分类规则建议失败"},
        {{{"ok", "yes"}, {"error", 3}}, 400, "处理分类规则建议失败"},
    };
    for (const auto& [reply, status, text] : cases) {
        world.gw.on_rpc(accept, [reply = reply](const json&) { return reply; });
        expect_refused(review(core::util::new_id(), {{"action", "accept"}}), status, text);
    }
    EXPECT_FALSE(job());
    // success without "label_key": no reclassification
    json wrapped = json::object();
    // Two wrappings at once, an array around an object keyed by the function's name, show that the
    // review opens the reply before it looks for "ok".
    wrapped["accept_email_label_rule_suggestion"] = {{"ok", true}};
    world.gw.on_rpc(accept, [wrapped](const json&) { return json::array({wrapped}); });
    auto bare = ok(review(core::util::new_id(), {{"action", "accept"}}));
    EXPECT_EQ(bare, (json{{"success", true}, {"labelKey", nullptr}, {"description", nullptr}, {"examples", nullptr}}));
    EXPECT_FALSE(job());
}

TEST_F(RuleChat, AcceptWritesTheRuleAndSortsMailAgainRejectDoesNot) {
    label("bills", "账单", {{"description", "旧描述"}, {"examples", "旧例子"}});
    label("news", "新闻");
    const auto e = core::util::new_id();
    email(e, "三月账单");
    correct(e, "bills", "这是账单");
    // The same mail is filed under both labels, which gives two separate suggestions that can be
    // decided one by one.
    correct(e, "news", "也是新闻");
    // The ids are taken now because `pending` no longer finds a suggestion once it is decided.
    const std::string bills = pending("bills")["id"], news = pending("news")["id"];
    // This refusal leaves the suggestion pending: the turn below fills a draft into the same row,
    // and its id is then accepted.
    expect_refused(review(bills, {{"action", "accept"}}), 409, "AI 还没有生成可采用的规则草稿");

    ai_rules.push_data(RuleOptimizeService::ready_draft("bills", {"四月账单"}));
    ASSERT_EQ(ok(turn("bills"))["suggestion"]["revision"], 1);
    // Edited examples replace the draft's and are not merged with them, so "四月账单" does not reach
    // the label. They are trimmed and lose the blank line. The description is not sent, so the
    // draft's is used.
    auto accepted = ok(review(bills, {{"action", "accept"}, {"proposedExamples", " 五月账单 \n\n旧例子"}}));
    EXPECT_EQ(accepted, (json{{"success", true}, {"labelKey", "bills"}, {"description", "客户发来的账单和付款通知"},
                              {"examples", "五月账单\n旧例子"}}));
    EXPECT_EQ(server_label("bills")["examples"], "五月账单\n旧例子");
    EXPECT_EQ(server_label("bills")["description"], "客户发来的账单和付款通知");
    EXPECT_EQ(job(), (std::pair<std::string, bool>{R"(["bills"])", true}));
    expect_refused(review(bills, {{"action", "accept"}}), 409, "这条分类规则建议已经处理过了");

    // news: the rule changed after its draft, then a rejection
    ai_rules.push_data(RuleOptimizeService::ready_draft("news"));
    ASSERT_EQ(ok(turn("news"))["suggestion"]["revision"], 1);
    // Changes the label behind the draft's back. Accepting would overwrite the newer rule, so the
    // accept is refused as a conflict.
    world.gw.update("email_labels", [](std::vector<json>& rows) {
        for (auto& l : rows)
            if (l.value("key", "") == "news") l["description"] = "别人刚改过";
    });
    expect_refused(review(news, {{"action", "accept"}}), 409, "分类规则在建议生成后已被修改，请重新生成建议");
    // The refused accept did not decide anything, so the same suggestion can still be rejected,
    // and a rejection does not mind that the rule has changed.
    ASSERT_TRUE(ok(review(news, {{"action", "reject"}}))["success"]);
    EXPECT_EQ(job()->first, R"(["bills"])") << "a rejection sorts nothing again";
}

}  // namespace
}  // namespace tidepost::guidance::label_design

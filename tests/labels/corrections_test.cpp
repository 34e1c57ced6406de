// Correcting the labels of one e-mail: the checks of the page's body, the
// server call and its refusals, the handling event, what a team manager's
// correction teaches the labels' examples (with the conditional write and
// its retries), and the reclassification that follows.
#include "labels/corrections.hpp"

#include "labels/writes_fixture.hpp"

namespace tidepost::labels::corrections {
namespace {

using nlohmann::json;

TEST(ExampleLines, OfASubject) {
    // Runs of blanks, the ideographic space among them, shrink to one space. A subject over 200
    // characters gives no line at all instead of a shortened one, and the length is counted in
    // characters, not bytes.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  Invoice \t March\u3000 2025 ", "Invoice March 2025"},
        {"", std::nullopt},
        {" \n ", std::nullopt},
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), std::nullopt},
        {"发票 " + std::string(197, 'x'), "发票 " + std::string(197, 'x')},  // 204 bytes, 200 characters
    };
    for (const auto& [subject, want] : cases) EXPECT_EQ(example_line(subject), want) << subject;
}

TEST(ExampleLines, AddingKeepsTheNewest) {
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += fmt::format("line {}\n", i);
    const struct {
        std::string examples, line;
        std::optional<std::string> want;
    } cases[] = {
        {"", "New", "New"},
        {" a \r\n\n b ", "New", "a\nb\nNew"},
        {ten, "New", "line 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nNew"},
        {"Old\nINVOICE march", "invoice MARCH", std::nullopt},
        {std::string(1900, 'x') + "\nshort", std::string(150, 'y'), "short\n" + std::string(150, 'y')},
    };
    for (const auto& c : cases) EXPECT_EQ(with_example(c.examples, c.line), c.want) << c.examples;
}

TEST(ExampleLines, RemovingIgnoresCaseAndRunsOfBlanks) {
    // An empty text and no value differ: the first means that the last example was removed and
    // must be written, the second that nothing matched. Blanks are shortened but never dropped, so
    // `InvoiceMarch` is not `invoice march`.
    const struct {
        std::string examples, line;
        std::optional<std::string> want;
    } cases[] = {
        {"Keep\n  INVOICE    March \nother", "invoice march", "Keep\nother"},
        {"Invoice March", "invoice march", ""},
        {"Keep\nInvoiceMarch", "invoice march", std::nullopt},
        {"", "x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(without_example(c.examples, c.line), c.want) << c.examples;
}

// Calls the handler directly with the client of the fixture. Its two counters read the request
// log, so they see attempts, including those that the server refused or that matched no row.
class Corrections : public LabelWrites {
protected:
    api::http::Result set(const json& body, const std::string& id = kEmail) {
        return set_email_labels(state, request("PATCH", body), id, &remote);
    }
    // The parsed bodies of the correction calls in the order they were sent; an empty result shows
    // that the handler stopped before reaching the server.
    std::vector<json> corrections() const {
        std::vector<json> out;
        for (const auto& l : gw.log_for(gw.table_path("rpc/apply_email_label_correction_with_evidence"))) out.push_back(json::parse(l.body));
        return out;
    }
    std::size_t label_patches() const {
        std::size_t n = 0;
        // Adds 1 for each PATCH, since the comparison converts to a number; reads of the same
        // table add 0.
        for (const auto& l : gw.log_for(gw.table_path("email_labels"))) n += l.method == "PATCH";
        return n;
    }
};

TEST_F(Corrections, BodyChecksWriteNothing) {
    // Six labels are needed to go over the limit of five. The names differ from the keys so that a
    // lookup by name can be told from one by key.
    for (const char* name : {"c_a", "c_b", "c_c", "c_d", "c_e", "c_f"}) label(name, {{"name", std::string("Name ") + name}});
    members_only("c_secret", {"someone"});
    email(kEmail, {"c_a"}, {{"subject", "s"}});
    for (const json& body : {json(nullptr), json("nope"), json::object(), json({{"labels", "c_a"}}), json::array()})
        expect_error(set(body), 400, "请选择分类");
    // A label hidden from the user gets the same answer as one that does not exist, so the reply
    // does not reveal it. One bad entry refuses the whole list.
    for (const json& labels : {json({"c_secret"}), json({"c_a", 5}), json({""}), json({"c_zz"})})
        expect_error(set({{"labels", labels}}), 400, "有分类不存在或已被删除，请刷新后重选");
    expect_error(set({{"labels", {"c_a", "c_b", "c_c", "c_d", "c_e", "c_f"}}}), 400, "一封邮件最多 5 个分类");
    expect_error(set({{"labels", {"c_b"}}}, "99999999-0000-4000-8000-000000000000"), 404, "未找到该邮件");
    EXPECT_TRUE(corrections().empty());

    // The key is trimmed before the comparison with the stored labels, so this counts as no change
    // and the server is not called.
    auto same = set({{"labels", {" c_a "}}});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->as_json()->value, json({{"success", true}, {"labels", {"c_a"}}, {"unchanged", true}}));
    EXPECT_TRUE(corrections().empty());

    // Six entries pass the limit because `NAME C_C` is found by name, ignoring case, and is the
    // same label as `c_c` after it. The limit applies to what is left once repeats are gone.
    auto five = set({{"labels", {"c_b", "NAME C_C", "c_c", "c_d", "c_e", "c_a"}}, {"instruction", "   "}});
    ASSERT_TRUE(five) << five.error().message;
    EXPECT_EQ(five->as_json()->value, json({{"success", true}, {"labels", {"c_b", "c_c", "c_d", "c_e", "c_a"}}}));
    ASSERT_EQ(corrections().size(), 1u);
    // An instruction of blanks is treated as absent, and a fixed sentence is sent in its place.
    EXPECT_EQ(corrections()[0], json({{"p_organization_id", kOrg},
                                      {"p_team_id", kTeam},
                                      {"p_email_message_id", kEmail},
                                      {"p_target_label_keys", {"c_b", "c_c", "c_d", "c_e", "c_a"}},
                                      {"p_instruction", "用户手动调整了这封邮件的分类，但没有补充原因"},
                                      {"p_actor_profile_id", "me"}}));
}

TEST_F(Corrections, AChangeOfOrderIsACorrection) {
    label("c_a");
    label("c_b");
    email(kEmail, {"c_a", "c_b"}, {{"subject", "s"}});
    // The same two labels in reverse: the comparison is between ordered lists, not sets.
    auto r = set({{"labels", {"c_b", "c_a"}}, {"instruction", "  order matters  "}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->as_json()->value.contains("unchanged"));
    ASSERT_EQ(corrections().size(), 1u);
    EXPECT_EQ(corrections()[0]["p_instruction"], "order matters");
}

TEST_F(Corrections, AMemberCorrectsButTeachesNothing) {
    as_role("member");
    label("c_a", {{"examples", ""}});
    label("c_b", {{"examples", "Invoice March"}});
    // The subject matches the example of c_b once blanks are shortened, so for a manager this
    // correction would change both labels.
    email(kEmail, {"c_b"}, {{"subject", "Invoice  March"}});
    ASSERT_TRUE(set({{"labels", {"c_a"}}}));
    EXPECT_EQ(gw.select("email_messages", {{"id.eq", kEmail}})[0]["ai_labels"], json({"c_a"}));
    auto event = events("labels_edited");
    ASSERT_EQ(event.size(), 1u);
    EXPECT_EQ(event[0]["email_message_id"], kEmail);
    EXPECT_EQ(event[0]["event_kind"], "action");
    EXPECT_EQ(event[0]["actor_type"], "user");
    EXPECT_EQ(event[0]["actor_profile_id"], "me");
    EXPECT_TRUE(event[0]["reason"].is_null());
    EXPECT_EQ(event[0]["metadata"], json({{"from", {"c_b"}}, {"to", {"c_a"}}}));
    // No attempt was made at all, which is stronger than finding the examples unchanged.
    EXPECT_EQ(label_patches(), 0u);
    EXPECT_TRUE(gw.rows("audit_logs").empty());
    // The job is still queued for a member, but with no keys and no subjects, leaving just the
    // untagged e-mails.
    auto j = job();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->label_keys, json::array());
    EXPECT_EQ(j->subjects, json::array());
    EXPECT_TRUE(j->include_untagged);
}

TEST_F(Corrections, AManagerTeachesTheSubjectToAddedLabelsAndTakesItFromRemovedOnes) {
    label("c_new", {{"examples", "first"}});
    label("c_old", {{"examples", "keep\nINVOICE   march"}});
    label("c_same", {{"examples", "x"}});
    // c_same is on the e-mail before and after, so it is neither added nor removed and its
    // examples must stay.
    email(kEmail, {"c_same", "c_old"}, {{"subject", " Invoice March "}});
    ASSERT_TRUE(set({{"labels", {"c_new", "c_same"}}}));
    EXPECT_EQ(label_row("c_new")->at("examples"), "first\nInvoice March");
    EXPECT_EQ(label_row("c_old")->at("examples"), "keep");
    EXPECT_EQ(label_row("c_same")->at("examples"), "x");
    EXPECT_EQ(label_row("c_new")->at("updated_by"), "me");
    auto audit = audits("email_label.update");
    // One entry for each label whose examples changed, the added one first; c_same has none.
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0]["resource_id"], "c_new");
    EXPECT_EQ(audit[0]["changes"],
              json({{"changes", {{"examples", {{"from", "first"}, {"to", "first\nInvoice March"}}}}}, {"source", "email_correction"}}));
    EXPECT_EQ(audit[1]["resource_id"], "c_old");
    auto j = job();
    ASSERT_TRUE(j);
    // The job covers every label from before or after the correction, including c_same, whose
    // examples were not touched.
    EXPECT_EQ(j->label_keys, json({"c_new", "c_old", "c_same"}));
    EXPECT_EQ(j->subjects, json({"Invoice March"}));
}

TEST_F(Corrections, ALabelWithoutExamplesLearnsItsFirst) {
    // The write is conditional on the old examples, and in SQL an equality test never holds for
    // NULL, so this case needs its own condition. Without it the write would match no row and be
    // retried in vain.
    label("c_none", {{"examples", nullptr}});
    label("c_gone", {{"examples", nullptr}});
    email(kEmail, {"c_gone"}, {{"subject", "Invoice March"}});
    ASSERT_TRUE(set({{"labels", {"c_none"}}}));
    EXPECT_EQ(label_row("c_none")->at("examples"), "Invoice March") << "NULL examples are an empty list";
    EXPECT_TRUE(label_row("c_gone")->at("examples").is_null()) << "nothing to take away";
    EXPECT_EQ(label_patches(), 1u) << "written at the first try";
    EXPECT_EQ(audits("email_label.update").size(), 1u);
}

TEST_F(Corrections, ALongSubjectTeachesNothingButTheKeysAreStillReclassified) {
    label("c_a", {{"examples", ""}});
    // One character over the limit for an example line, so there is no subject to teach.
    email(kEmail, json::array(), {{"subject", std::string(201, 'x')}});
    ASSERT_TRUE(set({{"labels", {"c_a"}}}));
    EXPECT_EQ(label_patches(), 0u);
    auto j = job();
    ASSERT_TRUE(j);
    // Unlike a member's correction, a manager's names its labels even when no example could be
    // learned.
    EXPECT_EQ(j->label_keys, json({"c_a"}));
    EXPECT_EQ(j->subjects, json::array());
}

TEST_F(Corrections, ALostConditionalWriteIsTriedThreeTimes) {
    testsupport::log_text();
    label("c_a", {{"examples", "old"}});
    email(kEmail, json::array(), {{"subject", "Hello"}});
    // An empty array means that the conditional write matched no row, as if someone else had
    // changed the examples in between. With `times` at 0 the answer stays in place for all three
    // attempts.
    gw.inject({.method = "PATCH", .path = gw.table_path("email_labels"), .times = 0, .answer = testsupport::Answer::json(json::array())});
    // The correction itself is already stored, so failing to teach the example does not turn it
    // into an error.
    ASSERT_TRUE(set({{"labels", {"c_a"}}}));
    EXPECT_EQ(label_patches(), 3u);
    EXPECT_TRUE(audits("email_label.update").empty());
    // The stored examples never change here, so each attempt is conditional on the same old text.
    for (const auto& l : gw.log_for(gw.table_path("email_labels")))
        if (l.method == "PATCH") {
            EXPECT_EQ(l.param("examples.eq"), "old");
        }
    EXPECT_NE(testsupport::log_text().find("[LABELS] 分类 c_a 的示例一直在变，3 次都没写上"), std::string::npos)
        << "a write that never lands is logged";
}

TEST_F(Corrections, ServerRefusals) {
    label("c_a");
    email(kEmail, json::array(), {{"subject", "s"}});
    // Two refusals have their own status and message. An unknown error code and a reply that is
    // not an object both end in the general 502.
    const std::tuple<json, int, std::string> cases[] = {
        {{{"ok", false}, {"error", "permission_denied"}}, 403, "邮件或分类的可见范围已经变化，请重新打开后再操作"},
        {{{"ok", false}, {"error", "email_not_found"}}, 404, "要纠正的邮件不存在"},
        {{{"ok", false}, {"error", "odd"}}, 502, "邮件分类纠错写入失败"},
        {json::array(), 502, "邮件分类纠错写入失败"},
    };
    for (const auto& [reply, status, message] : cases) {
        // Registering again replaces the previous handler, so each round gets its own reply.
        gw.on_rpc("apply_email_label_correction_with_evidence", std::function<json(const json&)>([reply](const json&) { return reply; }));
        expect_error(set({{"labels", {"c_a"}}}), status, message);
    }
    // Four refused corrections, and still no trace of an edit that did not happen.
    EXPECT_TRUE(events("labels_edited").empty());
    EXPECT_FALSE(job());
}

TEST_F(Corrections, AFailedEventIsOnlyLogged) {
    label("c_a");
    email(kEmail, json::array(), {{"subject", "s"}});
    testsupport::log_text();
    // The event is written after the labels have changed. Reporting this failure would tell the
    // user that the correction was lost although it is in place.
    gw.inject(testsupport::Fault::status(gw.table_path("email_handling_events"), 500, {{"message", "down"}}));
    ASSERT_TRUE(set({{"labels", {"c_a"}}}));
    EXPECT_NE(testsupport::log_text().find("[LABELS] 分类已改，处理记录没写上："), std::string::npos);
}

}  // namespace
}  // namespace tidepost::labels::corrections

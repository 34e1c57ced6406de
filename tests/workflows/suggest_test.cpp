// AI-drafted workflows against the gateway stand-in: the request's checks,
// the gathering with its refusals and covered answer, the AI call with its
// input and answer, and the team's shared store of the last suggestion,
// each seen through the stand-in's request log.
#include "workflows/suggest/entry.hpp"
#include "workflows/suggest/generate.hpp"

#include "core/util.hpp"
#include "support/gateway_workflow_suggest.hpp"
#include "support/logs.hpp"
#include "workflows/fixture.hpp"

namespace tidepost::workflows::suggest {
namespace {

using nlohmann::json;
using testsupport::Answer;

// The checks of the request body, before any server call.
TEST(ReadChat, TheRulesOfAChat) {
    // The result is an optional: no value means an invalid chat, an empty list means there is no
    // chat.
    auto chat = [](json messages) { return read_chat({{"labelKey", "a"}, {"messages", std::move(messages)}}); };
    auto turn = [](const char* role, std::string content = "hi") { return json{{"role", role}, {"content", content}}; };
    // It starts with the assistant, so an even count ends with the user, as a valid chat must, and
    // an odd count ends with the assistant.
    auto alternating = [&](std::size_t n) {
        json m = json::array();
        for (std::size_t i = 0; i < n; ++i) m.push_back(turn(i % 2 == 0 ? "assistant" : "user"));
        return m;
    };
    // A missing "messages" field, or a body that is no object, counts as no chat. A field that is
    // present but null is refused further down.
    EXPECT_EQ(read_chat({{"labelKey", "a"}})->size(), 0u);
    EXPECT_EQ(read_chat(nullptr)->size(), 0u);
    EXPECT_EQ(chat(json::array())->size(), 0u);
    EXPECT_EQ(chat(alternating(16))->size(), 16u);  // 8 from the user
    // Both limits are met exactly here, 18 messages in all and 8 from the user. The order also
    // shows that roles need not alternate.
    json eighteen = json::array();
    for (int i = 0; i < 10; ++i) eighteen.push_back(turn("assistant"));
    for (int i = 0; i < 8; ++i) eighteen.push_back(turn("user"));
    EXPECT_EQ(chat(eighteen)->size(), 18u);
    struct Bad { const char* what; json messages; };
    // The extra message comes from the assistant, so the user's count stays at 8 and only the
    // total is over its limit.
    json nineteen = eighteen;
    nineteen.insert(nineteen.begin(), turn("assistant"));
    // These are 16 + 2 = 18 messages, still within the total, but 9 of them are from the user.
    json nine_users = alternating(16);
    nine_users.push_back(turn("assistant"));
    nine_users.push_back(turn("user"));
    // Each chat breaks one rule and keeps the others where it can; the one with the system role,
    // for example, still ends with a user turn. Content made up of whitespace counts as blank, the
    // ideographic space included.
    for (const auto& b : {Bad{"null", nullptr}, Bad{"an object", json::object()}, Bad{"19 messages", nineteen},
                          Bad{"9 from the user", nine_users}, Bad{"last from the assistant", alternating(3)},
                          Bad{"a capital role", {turn("User")}}, Bad{"blank content", {turn("user", " \n\u3000")}},
                          Bad{"content not a text", {{{"role", "user"}, {"content", 5}}}}, Bad{"a text element", {"hi"}},
                          Bad{"system role", {turn("system"), turn("user")}}})
        EXPECT_FALSE(chat(b.messages)) << b.what;

    // The content is trimmed first and then cut to 500 units, so the leading blanks take nothing
    // from the limit.
    auto cut = chat({turn("user", "  " + std::string(600, 'x') + " ")});
    EXPECT_EQ((*cut)[0], json({{"role", "user"}, {"content", std::string(500, 'x')}}));
    // The emoji needs two units: after 499 letters it would end at 501 and is dropped whole, after
    // 498 it ends at exactly 500 and stays.
    auto boundary = chat({turn("user", std::string(499, 'x') + "😀")});
    EXPECT_EQ((*boundary)[0]["content"], std::string(499, 'x'));
    EXPECT_EQ((*chat({turn("user", std::string(498, 'x') + "😀")}))[0]["content"], std::string(498, 'x') + "😀");
}

TEST(FailureAnswer, OwnTextUpTo200UnitsElseTheFixedPair) {
    // This must exist before the calls below, since their log lines are read from it at the end.
    testsupport::LogSince log;
    // The error's own status 500 is not passed on: a failure without an AI code is answered as
    // 502, with its own text if that has 1 to 200 units.
    auto own = failure_answer("en", api::http::ApiError(500, std::string(200, 'e')));
    EXPECT_EQ(own.status, 502);
    EXPECT_EQ(own.message, std::string(200, 'e'));
    EXPECT_FALSE(own.code);
    auto fixed = failure_answer("en", api::http::ApiError(500, std::string(199, 'e') + "😀"));  // 201 units
    EXPECT_EQ(fixed.message, "AI could not suggest a workflow right now. Try again later.");
    EXPECT_EQ(failure_answer("zh", api::http::ApiError(500, "")).message, "AI 暂时没能生成工作流建议，请稍后再试");
    // The log has a wider limit than the answer. The 400 letters are too long to be shown to the
    // caller, yet 300 of them are logged; the newline in the search below proves that the cut is
    // there.
    failure_answer("zh", api::http::ApiError(500, std::string(400, 'z')));
    const auto text = log.text();
    EXPECT_NE(text.find("[MAIL_WORKFLOW_SUGGEST] 生成工作流建议失败：" + std::string(200, 'e')), std::string::npos);
    EXPECT_NE(text.find("生成工作流建议失败：" + std::string(300, 'z') + "\n"), std::string::npos);
    // a failure with an AI error code takes that code's text in the language
    auto coded = failure_answer("en", api::http::ApiError(429, "busy").with_code("AI_RATE_LIMITED"));
    // With a known code the status is kept as well, and the error's own "busy" is replaced
    // although it is short enough to be shown.
    EXPECT_EQ(coded.status, 429);
    EXPECT_EQ(coded.code, "AI_RATE_LIMITED");
    EXPECT_EQ(coded.message, "The model is busy right now. Try again in a moment");
}

// The tests call suggest() directly, without an HTTP server in front of it, and judge it by its
// answer, by the rows left in the gateway and by the requests the gateway has logged.
class Suggest : public WorkflowServer {
protected:
    // Answers pushed here are used up in order, one for each AI call. A call without a pushed
    // answer gets a plain ready suggestion, so a test pushes only where the content matters.
    testsupport::WorkflowSuggestions ai{gw};

    // Carol gets a profile but is not a candidate for assignment, which several tests rely on.
    // "billing" is added after the order labels but has the lowest sort order, and "secret" is
    // visible to Bob only, not to the caller.
    Suggest() {
        gw.seed("teams", {{{"id", kTeam}, {"organization_id", kOrg}, {"name", "销售组"}, {"status", "active"}}});
        gw.on_rpc("check_ai_token_balance", [](const json&) { return json{{"available", true}}; });
        profile(kMe, "Me");
        profile(kBob, "Bob");
        profile(kCarol, "Carol");
        add_label("orders", "订单", nullptr, 1);
        add_label("orders-cn", "国内", "orders", 2);
        add_label("orders-old", "旧订单", "orders", 3, false);
        add_label("billing", "账单", nullptr, 0);
        add_label("secret", "机密", nullptr, 4, true, {{"visibility", "members"}, {"visible_profile_ids", {kBob}}});
    }

    void profile(const std::string& id, const std::string& name) {
        gw.seed("profiles", {{{"id", id}, {"display_name", name}, {"email", name + "@example.com"}}});
    }
    // The parent is given by its key and stored as the row id "id-" plus that key; nullptr stores
    // a null parent, which makes a top-level label.
    void add_label(const std::string& key, const std::string& name, json parent, int order, bool enabled = true,
                   json extra = json::object()) {
        json row = {{"id", "id-" + key}, {"organization_id", kOrg}, {"team_id", kTeam}, {"key", key}, {"name", name},
                    {"parent_id", parent.is_string() ? json("id-" + parent.get<std::string>()) : json()},
                    {"description", name + "的邮件"}, {"enabled", enabled}, {"sort_order", order}};
        // The extra fields are merged last, so they can replace the defaults above as well as add
        // to them.
        row.update(extra);
        gw.seed("email_labels", {row});
    }
    // This changes the row in the gateway directly, so the code under test can notice the new name
    // only by reading the labels again.
    void rename(const std::string& key, const std::string& name) {
        gw.update("email_labels", [&](std::vector<json>& rows) {
            for (auto& r : rows)
                if (r["key"] == key) r["name"] = name;
        });
    }
    // A recent e-mail of the team; returns its id.
    std::string email(int n, json labels, json extra = json::object()) {
        // The number is padded to twelve digits, which gives the id the shape of a UUID. It also
        // sets the age: mail n arrived n minutes ago, so a lower number is a newer mail, and even
        // mail 301 is only about five hours old.
        auto id = fmt::format("dddddddd-0000-4000-8000-{:012}", n);
        json row = {{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"subject", fmt::format("mail {}", n)},
                    {"ai_summary", "summary"}, {"ai_labels", std::move(labels)}, {"action_type", "reply_required"},
                    {"importance", "normal"}, {"processing_status", "completed"},
                    {"received_at", core::util::iso_millis(std::chrono::system_clock::now() - std::chrono::minutes(n))}};
        // Merging last lets a test replace a default, for example by a null subject or another
        // processing status.
        row.update(extra);
        gw.seed("email_messages", {row});
        return id;
    }
    // By default a rule is enabled, has priority 10 and assigns to Bob. The enabled flag decides
    // whether it covers its labels or is only counted as disabled.
    void rule(const std::string& id, json keys, bool enabled = true, int priority = 10) {
        gw.seed("team_work_assign_rules", {{{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"name", "rule " + id},
                                            {"enabled", enabled}, {"priority", priority}, {"label_keys", std::move(keys)},
                                            {"assignee_profile_id", kBob}, {"created_at", "2026-01-01T00:00:00.000Z"}}});
    }

    api::http::Result ask(json body, std::string lang = "zh") {
        return suggest::suggest(state, request("POST", body, {}, std::move(lang)), &remote);
    }
    std::size_t reads(const std::string& table) const { return reads_of(table); }
    // Everything but a GET counts as a write, so an update and the insert that follows it are two.
    std::size_t writes(const std::string& table) const {
        std::size_t n = 0;
        for (const auto& l : gw.log_for(gw.table_path(table))) n += l.method != "GET";
        return n;
    }
    std::vector<json> stored() const { return gw.rows("mail_workflow_suggestions"); }
};

TEST_F(Suggest, RequestChecks) {
    // A body that is not an object, a blank key and a key that is no text all get the same answer
    // as an unknown category.
    for (const json& body : {json("not json"), json(nullptr), json::object(), json({{"labelKey", " \n\t "}}), json({{"labelKey", 5}})})
        expect_error(ask(body), 400, "这个分类不存在或已停用");
    expect_error(ask({{"labelKey", " "}}, "en"), 400, "This category does not exist or is disabled");
    // The label is valid here, so the chat alone is at fault: first a null that is present, then a
    // chat that ends with the assistant.
    expect_error(ask({{"labelKey", "orders"}, {"messages", nullptr}}), 400, "对话内容无效，一次最多沟通 8 轮");
    expect_error(ask({{"labelKey", "orders"}, {"messages", {{{"role", "assistant"}, {"content", "x"}}}}}, "en"), 400,
                 "The conversation is invalid. You can send up to 8 messages.");
    // Only the caller's role changes and the body is valid, so the 403 cannot come from the checks
    // above.
    remote.scope.team_role = "member";
    expect_error(ask({{"labelKey", "orders"}}), 403, "只有管理员能修改工作流");
    EXPECT_TRUE(ai.calls().empty());
}

TEST_F(Suggest, RefusalsAreAnswersNotErrors) {
    // The result holds a value and no error, although its status is 404. A disabled label is
    // treated as if it did not exist.
    auto missing = ask({{"labelKey", "orders-old"}}, "en");  // only a disabled label has it
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->as_json()->status, 404);
    EXPECT_EQ(missing->as_json()->value, json({{"error", "This category does not exist or is disabled"}}));
    // The label is looked up before the mails are gathered, so a refused request does not read
    // them.
    EXPECT_EQ(reads("email_messages"), 0u);

    // With every membership ended there is nobody to assign to, and the request stops before the
    // AI is called. The label key is sent with blanks around it and still matches.
    gw.update("team_members", [](std::vector<json>& rows) {
        for (auto& r : rows) r["status"] = "left";
    });
    auto nobody = ask({{"labelKey", " orders "}});
    ASSERT_TRUE(nobody);
    EXPECT_EQ(nobody->as_json()->status, 409);
    EXPECT_EQ(nobody->as_json()->value, json({{"error", "还没有在职成员，无法建议负责人"}}));
    EXPECT_TRUE(ai.calls().empty());
}

TEST_F(Suggest, ACoveredLabelAsksNothingMore) {
    rule("r-parent", {"orders"});
    rule("r-off", {"orders-cn"}, false);
    // The log is emptied so that the read counts below belong to this one request.
    gw.clear_log();
    auto r = ask({{"labelKey", "orders-cn"}});
    // The enabled rule on the parent covers the child. The disabled rule names the child itself,
    // but it only adds to the count. The whole answer is compared, so it also shows that "cached"
    // and "matching" are left out.
    EXPECT_EQ(body_of(r), json({{"coverage", {{"workflows", {{{"id", "r-parent"}, {"name", "rule r-parent"}, {"via", "parent"}}}},
                                              {"disabled", 1}}},
                                {"parentName", "订单"}, {"reply", ""}, {"replies", json::array()}, {"ready", false},
                                {"suggestion", nullptr}, {"estimate", nullptr}}));
    EXPECT_TRUE(ai.calls().empty());
    // A sum of zero means that each table was left alone. The coverage is decided before the store
    // is read, so a stored suggestion cannot hide a rule that was added later.
    EXPECT_EQ(reads("email_messages") + reads("email_handling_events") + reads("team_members") + reads("mail_workflow_suggestions"), 0u);

    // a rule naming both the label and its parent is listed once, as "self"
    rule("r-both", {"orders", "orders-cn"});
    // Two workflows are expected because the rule on the parent is still there. The new one
    // matches in both ways, and "self" wins over "parent".
    auto both = body_of(ask({{"labelKey", "orders-cn"}}));
    const auto& listed = both["coverage"]["workflows"];
    EXPECT_EQ(listed.size(), 2u);
    // The entry is counted and not read by index, since the order of the list is not what this
    // test is about.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), json({{"id", "r-both"}, {"name", "rule r-both"}, {"via", "self"}})), 1);
}

TEST_F(Suggest, AGenerationItsInputAndItsAnswer) {
    // The rule on "orders" is disabled and the enabled one names another label, so nothing covers
    // "orders" and the request goes on to the AI. Their priorities, 30 and 20, are what the new
    // priority is worked out from.
    rule("r-off", {"orders"}, false, 30);
    rule("r-billing", {"billing"}, true, 20);
    // This mail has only the child label, yet it belongs to the parent's mails. It is also the one
    // that is still being analyzed.
    const auto first = email(1, {"orders-cn"}, {{"action_type", "fyi"}, {"processing_status", "analyzing"}});
    email(2, {"orders"}, {{"action_type", "noise"}});
    email(3, {"secret", "orders"});  // hidden from the caller by its other label
    email(4, {"billing"});
    email(5, {"orders"}, {{"subject", nullptr}});
    // Bob brought mail 1 to "done", which becomes his handled count of 1 and puts him ahead of the
    // caller in the list of members.
    gw.seed("email_handling_events", {{{"id", "ev1"}, {"email_message_id", first}, {"event_kind", "state"}, {"to_state", "done"},
                                       {"actor_type", "user"}, {"actor_profile_id", kBob}}});
    // Nearly every field needs cleaning: the reply is too long, one quick reply is empty, two of
    // the label keys are disabled or unknown, and the channel is not open to Bob.
    ai.push_data({{"ready", "false"},  // a text counts as ready
                  {"reply", "  " + std::string(600, 'r') + " "},
                  {"replies", {" 换人 ", "", "排前面"}},
                  {"suggestion", {{"name", "订单跟进"}, {"label_keys", {"orders-cn", "orders-old", "ghost"}},
                                  {"assignee_profile_id", kBob}, {"notify_via", "feishu"}, {"position", "first"},
                                  {"reason", "多"}, {"assignee_reason", "熟悉"}}}});
    auto r = body_of(ask({{"labelKey", "orders"}}));

    ASSERT_EQ(ai.calls().size(), 1u);
    const auto call = ai.calls()[0];
    EXPECT_TRUE(call["request_id"].get<std::string>().starts_with("mail_workflow_suggest:"));
    // The prefix with its colon is 22 characters long, and what follows has to be a UUID.
    EXPECT_TRUE(core::util::is_uuid(call["request_id"].get<std::string>().substr(22)));
    EXPECT_EQ(call["mode"], "preview");
    EXPECT_EQ(call["resource"], json({{"type", "email_label"}, {"id", "orders"}}));
    EXPECT_EQ(call["actor_id"], kMe);
    const auto& in = call["input"];
    EXPECT_EQ(in["contract_version"], 1);
    EXPECT_EQ(in["language"], "zh");
    // The caller sent no chat, so this fixed opening request is the only message.
    EXPECT_EQ(in["messages"], json({{{"role", "user"}, {"content", "请根据这个分类的邮件情况，建议一条邮件工作流。"}}}));
    // The disabled child is still listed among the child names, although it cannot be chosen as a
    // label of the workflow.
    EXPECT_EQ(in["focus_label"], json({{"key", "orders"}, {"name", "订单"}, {"description", "订单的邮件"}, {"examples", ""},
                                       {"parent_name", nullptr}, {"child_names", {"国内", "旧订单"}}}));
    // Mails 1, 2, 3 and 5 count and the billing mail does not. Mail 1 is "fyi" and pending, mail 2
    // is "noise", and mails 3 and 5 keep the default "reply_required".
    EXPECT_EQ(in["stats"], json({{"days", 30}, {"total", 4}, {"reply_required", 2}, {"action_required", 0}, {"fyi", 1},
                                 {"noise", 1}, {"pending", 1}}));
    // the hidden e-mail counts but does not go to the AI
    json subjects = json::array();
    for (const auto& s : in["sample_emails"]) subjects.push_back(s["subject"]);
    // The newest mail comes first. The last entry is mail 5, whose null subject is sent as an
    // empty text.
    EXPECT_EQ(subjects, json({"mail 1", "mail 2", ""}));
    // "billing" leads because of its sort order 0, although it was seeded after the order labels.
    EXPECT_EQ(in["labels"][0], json({{"key", "billing"}, {"name", "账单"}, {"parent_key", nullptr}}));
    EXPECT_EQ(in["labels"].size(), 4u);
    // The billing rule with priority 20 comes before the disabled one with 30, although it was
    // seeded second. The assignee is sent by name.
    EXPECT_EQ(in["workflows"][0], json({{"name", "rule r-billing"}, {"label_keys", {"billing"}}, {"assignee_name", "Bob"},
                                        {"enabled", true}, {"priority", 20}}));
    EXPECT_EQ(in["members"][0]["id"], kBob);  // one handled e-mail ranks Bob first
    EXPECT_EQ(in["members"][0]["handled_count"], 1);
    // "auto" is Bob's only channel here, which is why the "feishu" the AI answers with becomes
    // "auto" in the suggestion.
    EXPECT_EQ(in["members"][0]["notify_options"], json({"auto"}));
    EXPECT_EQ(in["current_draft"], nullptr);

    EXPECT_EQ(r["cached"], false);
    // The AI's text "false" is not empty and therefore counts as ready.
    EXPECT_EQ(r["ready"], true);
    EXPECT_EQ(r["estimate"], nullptr);
    EXPECT_EQ(r["reply"], std::string(500, 'r'));
    EXPECT_EQ(r["replies"], json({"换人", "排前面"}));
    EXPECT_EQ(r["coverage"], json({{"workflows", json::array()}, {"disabled", 1}}));
    // The AI asked for the first position, so the priority is the lowest one in use minus 10, here
    // 20 - 10 = 10. Of the three keys only "orders-cn" is left, shown with its parent's name in
    // front.
    EXPECT_EQ(r["suggestion"], json({{"name", "订单跟进"}, {"labelKeys", {"orders-cn"}}, {"assigneeProfileId", kBob},
                                     {"notifyVia", "auto"}, {"position", "first"}, {"reason", "多"}, {"assigneeReason", "熟悉"},
                                     {"priority", 10}, {"labelNames", {"订单 / 国内"}}, {"assigneeName", "Bob"}}));
    EXPECT_EQ(r["matching"]["draft"], json({{"name", "订单跟进"}, {"labelKeys", {"orders-cn"}}, {"priority", 10}}));
    // The matching data holds all five seeded mails and both rules, including the billing mail and
    // the disabled rule, so it is wider than the four mails in the statistics.
    EXPECT_EQ(r["matching"]["emails"].size(), 5u);
    EXPECT_EQ(r["matching"]["workflows"].size(), 2u);
    EXPECT_EQ(r["matching"]["days"], 30);

    auto audit = audits("mail_workflow_suggest.generate");
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["resource_type"], "email_label");
    EXPECT_EQ(audit[0]["resource_id"], "orders");
    // Turns count the user's chat messages; the fixed opening request is not one of them.
    EXPECT_EQ(audit[0]["changes"]["turns"], 0);
    EXPECT_EQ(audit[0]["changes"]["priority"], 10);
    EXPECT_EQ(audit[0]["changes"]["label_keys"], json({"orders-cn"}));
    auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["team_id"], kTeam);
    EXPECT_EQ(rows[0]["label_key"], "orders");
    EXPECT_EQ(rows[0]["created_by"], kMe);
    // The fingerprint is what a later request compares to decide whether the stored suggestion
    // still fits.
    EXPECT_EQ(rows[0]["fingerprint"].get<std::string>().size(), 64u);
    EXPECT_EQ(rows[0]["reply"], std::string(500, 'r'));
    EXPECT_EQ(rows[0]["replies"], json({"换人", "排前面"}));
    // The stored form uses the camel-case names, like the answer to the caller.
    EXPECT_EQ(rows[0]["suggestion"]["labelKeys"], json({"orders-cn"}));

    // the same request again: from the store, with nothing asked or written
    gw.clear_log();
    auto again = body_of(ask({{"labelKey", "orders"}}));
    EXPECT_EQ(again["cached"], true);
    EXPECT_EQ(again["suggestion"], r["suggestion"]);
    EXPECT_EQ(again["reply"], r["reply"]);
    EXPECT_EQ(ai.calls().size(), 1u);
    // The handling history and the workflow runs are read only for a new generation, so a hit in
    // the store costs neither read.
    EXPECT_EQ(reads("email_handling_events") + reads("mail_workflow_runs"), 0u);
    EXPECT_EQ(writes("mail_workflow_suggestions") + writes("audit_logs"), 0u);
    EXPECT_EQ(reads("mail_workflow_suggestions"), 1u);

    // a child label renamed changes the fingerprint: the AI is asked again
    rename("orders-cn", "国内订单");
    auto renamed = body_of(ask({{"labelKey", "orders"}}));
    EXPECT_EQ(renamed["cached"], false);
    EXPECT_EQ(ai.calls().size(), 2u);
    // The row is replaced in place, so the team keeps one row for this label instead of one for
    // each fingerprint.
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_NE(stored()[0]["fingerprint"], rows[0]["fingerprint"]);
}

TEST_F(Suggest, ReadyAndWhatANotReadyAnswerGives) {
    // The integer 0, false, null and the empty text mean not ready. The floating-point 0.0 does
    // count as ready, and so do the text "false" and an empty array.
    struct Case { json ready; bool offers; };
    for (const auto& c : {Case{false, false}, Case{0, false}, Case{"", false}, Case{nullptr, false}, Case{0.0, true},
                          Case{"false", true}, Case{1, true}, Case{json::array(), true}}) {
        // The same usable suggestion goes with each case, so only "ready" decides whether it is
        // offered. The reply 42 is no text and comes back empty.
        json data = {{"ready", c.ready}, {"reply", 42}, {"replies", {"a", "b"}},
                     {"suggestion", {{"assignee_profile_id", kBob}}}};
        ai.push_data(data);
        // Refresh is needed because the ready cases store their suggestion, which would otherwise
        // answer the cases after them without the AI.
        auto r = body_of(ask({{"labelKey", "orders"}, {"refresh", true}}));
        EXPECT_EQ(r["ready"], c.offers) << c.ready.dump();
        EXPECT_EQ(r["reply"], "");
        EXPECT_EQ(r["replies"], json({"a", "b"}));
        EXPECT_EQ(r.contains("matching"), c.offers);
    }
    // The loop above left rows behind. They are removed so that the checks for emptiness at the
    // end speak only of the answers that follow.
    gw.update("mail_workflow_suggestions", [](auto& rows) { rows.clear(); });
    gw.update("audit_logs", [](auto& rows) { rows.clear(); });
    // a suggestion that is not an object, or names someone who is not a candidate
    for (const json& s : {json("orders"), json({{"assignee_profile_id", kCarol}})}) {
        ai.push_data({{"ready", true}, {"reply", "好的"}, {"replies", json::array()}, {"suggestion", s}});
        auto r = body_of(ask({{"labelKey", "orders"}}));
        // The AI said it was ready, but without a usable suggestion the answer turns that into
        // false. The reply still reaches the caller, so the conversation can go on.
        EXPECT_EQ(r, json({{"coverage", {{"workflows", json::array()}, {"disabled", 0}}}, {"parentName", nullptr}, {"cached", false},
                           {"reply", "好的"}, {"replies", json::array()}, {"ready", false}, {"suggestion", nullptr},
                           {"estimate", nullptr}}));
    }
    // Only an offered suggestion is stored and audited. A stored row without one would keep later
    // requests from asking again.
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(audits("mail_workflow_suggest.generate").empty());
}

TEST_F(Suggest, RefreshChatAndTheStoredRow) {
    ai.push_ready(kBob, {"orders"});
    body_of(ask({{"labelKey", "orders"}}));
    ASSERT_EQ(stored().size(), 1u);

    // "refresh": true skips the read but writes; a text "true" does not skip
    gw.clear_log();
    // Another assignee than in the first answer makes it visible that the row was overwritten and
    // not kept.
    ai.push_ready(kMe, {"orders"});
    EXPECT_EQ(body_of(ask({{"labelKey", "orders"}, {"refresh", true}}))["cached"], false);
    EXPECT_EQ(reads("mail_workflow_suggestions"), 0u);
    EXPECT_EQ(stored()[0]["suggestion"]["assigneeProfileId"], kMe);
    // No new answer was pushed for this call, and it needs none: the row written just before is
    // returned.
    EXPECT_EQ(body_of(ask({{"labelKey", "orders"}, {"refresh", "true"}}))["cached"], true);

    // a chat never reads the store, and stores its result without reply
    gw.clear_log();
    // This time the AI answers with camel-case names, which are accepted like the snake-case ones.
    ai.push_data({{"ready", true}, {"reply", "改好了"}, {"replies", {"再改"}},
                  {"suggestion", {{"assigneeProfileId", kBob}, {"labelKeys", {"orders"}}, {"notifyVia", "auto"}}}});
    json chat = {{{"role", "user"}, {"content", "换成 Bob"}}, {{"role", "assistant"}, {"content", "好"}},
                 {{"role", "user"}, {"content", " 再短一点 "}}};
    // The draft is the suggestion as it was stored, for the caller's own profile, so the chat
    // starts from one assignee and ends with another.
    auto chatted = body_of(ask({{"labelKey", "orders"}, {"messages", chat}, {"draft", stored()[0]["suggestion"]}}));
    EXPECT_EQ(chatted["reply"], "改好了");
    EXPECT_EQ(reads("mail_workflow_suggestions"), 0u);
    const auto input = ai.calls().back()["input"];
    // The three messages of the chat follow the fixed opening request, which makes four. The last
    // one has been trimmed.
    EXPECT_EQ(input["messages"].size(), 4u);
    EXPECT_EQ(input["messages"][3], json({{"role", "user"}, {"content", "再短一点"}}));
    // The draft came in with camel-case names and goes to the AI with snake-case ones.
    EXPECT_EQ(input["current_draft"]["assignee_profile_id"], kMe);
    EXPECT_EQ(stored()[0]["reply"], "");
    EXPECT_EQ(stored()[0]["replies"], json::array());
    // Of the three chat messages two are from the user, and only those count as turns.
    EXPECT_EQ(audits("mail_workflow_suggest.generate").back()["changes"]["turns"], 2);
    // and a later request without chat answers it from the store
    auto later = body_of(ask({{"labelKey", "orders"}}));
    EXPECT_EQ(later["cached"], true);
    // The chat had moved the assignment to Bob, and a plain request now gets this last result and
    // not the one from before the chat.
    EXPECT_EQ(later["suggestion"]["assigneeProfileId"], kBob);
    EXPECT_EQ(later["reply"], "");
}

TEST_F(Suggest, AStoredSuggestionForSomeoneWhoLeftIsMadeAgain) {
    ai.push_ready(kBob, {"orders"});
    body_of(ask({{"labelKey", "orders"}}));
    // The row is edited directly and keeps its fingerprint, so the assignee alone makes it
    // unusable. Carol has a profile but is no longer a candidate.
    gw.update("mail_workflow_suggestions", [](auto& rows) { rows[0]["suggestion"]["assigneeProfileId"] = kCarol; });
    auto r = body_of(ask({{"labelKey", "orders"}}));
    EXPECT_EQ(r["cached"], false);
    EXPECT_EQ(ai.calls().size(), 2u);
    EXPECT_EQ(stored()[0]["suggestion"]["assigneeProfileId"], kMe);  // the stand-in's plain answer: the first member

    // an old row is made again too
    gw.update("mail_workflow_suggestions", [](auto& rows) { rows[0]["updated_at"] = "2020-01-01T00:00:00.000Z"; });
    EXPECT_EQ(body_of(ask({{"labelKey", "orders"}}))["cached"], false);
    EXPECT_EQ(ai.calls().size(), 3u);
}

TEST_F(Suggest, StoreFailuresAreOnlyLogged) {
    testsupport::LogSince log;
    testsupport::Fault read_fault = testsupport::Fault::status(gw.table_path("mail_workflow_suggestions"), 500, {{"message", "boom"}});
    // The fault is limited to reads, so the new suggestion can still be written after the failed
    // lookup.
    read_fault.method = "GET";
    gw.inject(read_fault);
    auto r = body_of(ask({{"labelKey", "orders"}}));
    // A failed lookup is treated like an empty store: the AI is asked and the caller gets a normal
    // answer.
    EXPECT_EQ(r["ready"], true);
    EXPECT_EQ(ai.calls().size(), 1u);
    auto text = log.text();
    EXPECT_NE(text.find("[SERVER] "), std::string::npos) << text;
    EXPECT_NE(text.find("[SUGGEST_CACHE] 读取失败：tidepost 服务出错了，请稍后再试"), std::string::npos) << text;

    // A second log capture starts here, because the failed read above has already logged a
    // "[SERVER]" line and the last check requires that the failed write adds none.
    testsupport::LogSince write_log;
    testsupport::Fault write_fault = testsupport::Fault::status(gw.table_path("mail_workflow_suggestions"), 500, {{"message", "down"}});
    // The first request has left a row, so the refreshed suggestion is written as an update, and
    // that is the request this fault hits.
    write_fault.method = "PATCH";
    gw.inject(write_fault);
    EXPECT_EQ(body_of(ask({{"labelKey", "orders"}, {"refresh", true}}))["ready"], true);
    text = write_log.text();
    EXPECT_NE(text.find("[SUGGEST_CACHE] 写入失败："), std::string::npos) << text;
    EXPECT_EQ(text.find("[SERVER]"), std::string::npos) << text;
}

TEST_F(Suggest, ADesktopThatLosesTheRaceStillEndsWithOneRow) {
    ai.push_ready(kBob, {"orders"});
    body_of(ask({{"labelKey", "orders"}}));
    // this update finds no row (another desktop had not inserted yet), the
    // insert then meets the other desktop's row: one more update replaces it
    ai.miss_updates(1);
    ai.push_ready(kMe, {"orders"});
    // The writes of the first request are cleared from the log, so the count below is that of the
    // race alone.
    gw.clear_log();
    body_of(ask({{"labelKey", "orders"}, {"refresh", true}}));
    // The three writes are the update that finds nothing, the insert that clashes and the update
    // that replaces the other row.
    EXPECT_EQ(writes("mail_workflow_suggestions"), 3u);
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0]["suggestion"]["assigneeProfileId"], kMe);

    // an insert that clashes with a row that is gone meanwhile leaves nothing
    gw.update("mail_workflow_suggestions", [](auto& rows) { rows.clear(); });
    ai.clash_inserts(1);
    // The update finds no row, the insert clashes, and the second update finds no row either. The
    // storing stops there instead of trying on, and the request itself is not affected.
    body_of(ask({{"labelKey", "orders"}, {"refresh", true}}));
    EXPECT_TRUE(stored().empty());
}

TEST_F(Suggest, TwoIdenticalRequestsSendDifferentRequestIds) {
    // An answer that is not ready is not stored, so the second request reaches the AI as well,
    // without a refresh.
    for (int i = 0; i < 2; ++i) ai.push_data({{"ready", false}, {"reply", "还需要信息"}});
    body_of(ask({{"labelKey", "orders"}}));
    body_of(ask({{"labelKey", "orders"}}));
    ASSERT_EQ(ai.calls().size(), 2u);
    EXPECT_NE(ai.calls()[0]["request_id"], ai.calls()[1]["request_id"]);
    // The inputs are equal, so the request id is not derived from them but is new for each call.
    EXPECT_EQ(ai.calls()[0]["input"], ai.calls()[1]["input"]);
}

TEST_F(Suggest, HistoryOfTheFirst300MatchedMails) {
    std::vector<std::string> ids;
    // Mail i is i minutes old, so ids[0] is the newest and ids[300] the oldest. The history takes
    // the newest 300 and leaves out just that last one.
    for (int i = 1; i <= 301; ++i) ids.push_back(email(i, {"orders"}));
    auto done = [&](const std::string& id, const std::string& who) {
        gw.seed("email_handling_events", {{{"id", "ev-" + id}, {"email_message_id", id}, {"event_kind", "state"}, {"to_state", "done"},
                                           {"actor_type", "user"}, {"actor_profile_id", who}}});
    };
    done(ids[0], kMe);
    done(ids[300], kBob);  // the 301st: outside the history
    // The run belongs to the sixth mail, well within the 300, and gives the caller one assigned
    // mail.
    gw.seed("mail_workflow_runs", {{{"id", "run-1"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"email_id", ids[5]},
                                    {"assignee_profile_id", kMe}, {"status", "done"}}});
    auto r = body_of(ask({{"labelKey", "orders"}}));
    const auto in = ai.calls().back()["input"];
    // Three limits meet here: the statistics count all 301 mails, 30 are sent as samples, and the
    // history of the members covers 300.
    EXPECT_EQ(in["stats"]["total"], 301);
    EXPECT_EQ(in["sample_emails"].size(), 30u);
    // Bob's count stays 0 although he handled a mail, because that mail is the 301st. A limit of
    // 301 would give him 1 and fail here.
    EXPECT_EQ(in["members"], json({{{"id", kMe}, {"name", "Me"}, {"role", "team_admin"}, {"notify_options", {"auto"}},
                                    {"handled_count", 1}, {"assigned_count", 1}},
                                   {{"id", kBob}, {"name", "Bob"}, {"role", "member"}, {"notify_options", {"auto"}},
                                    {"handled_count", 0}, {"assigned_count", 0}}}));
    // three chunks of ids for each history read
    std::size_t event_reads = 0;
    for (const auto& l : gw.log_for(gw.table_path("email_handling_events"))) event_reads += l.method == "GET";
    // The history covers 300 ids, and they are split over three reads of the table instead of
    // going into one request.
    EXPECT_EQ(event_reads, 3u);

    // a failing read of handling events counts as none, and the generation goes on
    testsupport::Fault f = testsupport::Fault::status(gw.table_path("email_handling_events"), 500, {{"message", "boom"}});
    f.times = 0;
    gw.inject(f);
    EXPECT_EQ(body_of(ask({{"labelKey", "orders"}, {"refresh", true}}))["ready"], true);
    EXPECT_EQ(ai.calls().back()["input"]["members"][0]["handled_count"], 0);
    // The runs are read separately from the handling events, so the assigned count survives the
    // failure of the other read.
    EXPECT_EQ(ai.calls().back()["input"]["members"][0]["assigned_count"], 1);
}

TEST_F(Suggest, AiFailuresKeepTheirCode) {
    // The AI's own message "slow down" is not shown. The code picks a fixed text in the caller's
    // language.
    ai.push(Answer::json({{"success", false}, {"code", "AI_RATE_LIMITED"}, {"message", "slow down"}}, 429));
    auto r = ask({{"labelKey", "orders"}}, "en");
    // Unlike the refusals with 404 and 409, a failure is returned as the error of the result and
    // not as an answer.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 429);
    EXPECT_EQ(r.error().code, "AI_RATE_LIMITED");
    EXPECT_EQ(r.error().message, "The model is busy right now. Try again in a moment");
    EXPECT_TRUE(stored().empty());

    // a failing read without code: logged and answered with its own text
    gw.inject(testsupport::Fault::status(gw.table_path("email_labels"), 500, {{"message", "boom"}}));
    auto read = ask({{"labelKey", "orders"}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, 502);
    EXPECT_EQ(read.error().message, "tidepost 服务出错了，请稍后再试");
}

TEST_F(Suggest, PersonalSpaceRulesAreItsWorkflows) {
    // The space is switched before any request, so both calls below take their rules from the
    // personal workflows.
    remote.scope.personal = true;
    workflow(1, {{"label_keys", {"orders"}}});
    // In a team space this enabled rule would cover "billing", and the second request would end
    // with its coverage and without a suggestion.
    rule("r-team", {"billing"});
    auto r = body_of(ask({{"labelKey", "orders"}}));
    EXPECT_EQ(r["coverage"]["workflows"][0]["via"], "self");
    EXPECT_EQ(r["coverage"]["workflows"][0]["name"], "flow 1");
    auto team = body_of(ask({{"labelKey", "billing"}}));
    EXPECT_EQ(team["ready"], true);  // the team's rule does not count here
}

}  // namespace
}  // namespace tidepost::workflows::suggest

// Label design against the gateway stand-in: the first proposal, the
// structure chat and the atomic apply as the page calls them, with their
// gates, what reaches the AI (and what the caller may not see never does),
// the audit record of a chat turn, the server function's refusals, and the
// reclassification an apply leaves behind, also when its answer was lost.
#include "guidance/labels/apply.hpp"
#include "guidance/labels/chat.hpp"
#include "guidance/labels/proposal.hpp"

#include "account/shell.hpp"
#include "core/util.hpp"
#include "labels/catalog/catalog.hpp"
#include "screening/label_ai/access.hpp"
#include "screening/label_world.hpp"
#include "server/serverdb.hpp"
#include "support/gateway_label_design.hpp"

#include <httplib.h>

#include <future>
#include <thread>

namespace tidepost::guidance::label_design {
namespace {

using nlohmann::json;
using testsupport::LabelDesignService;
using testsupport::SignedInWorld;

constexpr const char* kNotManager = "只读成员不能执行这项 AI 分类操作";

// Calls the three route handlers directly against the gateway. The signed-in caller starts as a
// manager of `team`; the helpers build what the page would send and read back what a call left in
// the gateway and in the app's own database.
class LabelDesign : public screening::LabelWorld {
protected:
    LabelDesignService design{world.gw};

    // Switches to a team where the caller is a plain member. The cached shell has to go too, or
    // the next request could still see the manager's role.
    void as_member() {
        account::shell::clear_cache(world.state);
        account::shell::save_active_space_id(world.state.db, std::string(testsupport::kTeamB1));
    }
    std::string me() { return remote().scope.profile_id; }

    // `n` e-mails, the newest last, with UUID ids.
    std::vector<std::string> emails(int n, const std::string& subject = "邮件") {
        // E-mail i arrives at second i of the hour: i = 199 gives 00:03:19. Times rise with i, so
        // ids.back() is the newest, as long as n stays within 3600.
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back(core::util::new_id());
            email(ids.back(), subject + std::to_string(i), {{"received_at", fmt::format("2026-02-01T00:{:02}:{:02}Z", i / 60, i % 60)}});
        }
        return ids;
    }
    // A label only Bob may see.
    void hidden_label(const std::string& key) {
        // The visible list names just someone-else, so the signed-in caller is shut out although
        // they manage the team.
        label(key, "秘密", {{"visibility", "members"}, {"visible_profile_ids", {"someone-else"}}});
    }

    api::http::Result propose(json body = json::object()) {
        return suggest(SignedInWorld::request("POST", "onboarding/labels/suggest", body), world.state);
    }
    api::http::Result chat(json body) { return adjust(SignedInWorld::request("POST", "email-labels/adjust", body), world.state); }
    api::http::Result apply(json body) {
        return adjust_apply(SignedInWorld::request("POST", "email-labels/adjust/apply", body), world.state);
    }

    static json says(const std::string& text) { return json::array({{{"role", "user"}, {"content", text}}}); }
    // Checks a refusal that has a status and a text but no code; errors passed on from the AI
    // carry one and are checked by hand. The ASSERT ends this helper alone, and the calling test
    // goes on.
    static void expect_refused(const api::http::Result& r, int status, const std::string& text) {
        ASSERT_FALSE(r) << r->as_json()->value.dump();
        EXPECT_EQ(r.error().status, status);
        EXPECT_EQ(r.error().message, text);
        EXPECT_FALSE(r.error().code);
    }

    std::vector<json> audits_of(const std::string& action) const {
        std::vector<json> out;
        for (const auto& r : world.gw.rows("audit_logs"))
            if (r.value("action", "") == action) out.push_back(r);
        return out;
    }
    // The catalogue as the page sends it back as "baseline".
    json baseline() {
        // A top-level label has a null parentKey, not a missing one. The catalogue is read anew on
        // each call, so a test that wants a stale baseline has to alter the result.
        auto catalog = ::tidepost::labels::catalog::load_catalog(remote());
        json out = json::array();
        for (const auto& l : *catalog)
            out.push_back({{"key", l.key}, {"name", l.name}, {"description", l.description},
                           {"parentKey", l.parent_key ? json(*l.parent_key) : json(nullptr)}});
        return out;
    }
    // The team's reclassification job: label keys and whether untagged mail is in.
    std::optional<std::pair<std::string, bool>> job() {
        auto c = *world.state.db.conn();
        // Nothing is returned when the team has no job row. label_keys is compared as its stored
        // JSON text, such as ["c_orders"].
        auto st = c.query("SELECT label_keys, include_untagged FROM zul_reclassify_jobs WHERE team_id = ?1", team);
        if (!*st->step()) return std::nullopt;
        return std::pair{st->text(0), st->text(1) == "1"};
    }
};

// ---- the first proposal ----

TEST_F(LabelDesign, ProposalWithoutMailCallsNoAi) {
    // Without mail there is nothing to propose from, so the answer is a success with zeros and an
    // empty list, and no AI call is spent.
    auto got = propose();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(answer(got), (json{{"total", 0}, {"sample", 0}, {"suggestions", json::array()}}));
    EXPECT_TRUE(design.calls(LabelDesignService::kSuggest).empty());
}

TEST_F(LabelDesign, ProposalReadsTheNewestSixty) {
    const auto ids = emails(200, "订单 ");
    design.push_data(LabelDesignService::kSuggest, LabelDesignService::groups_answer());
    // Trimming comes before cutting: of two spaces and 800 letters, 500 letters remain. Cutting
    // first would leave 498.
    auto got = propose({{"requirements", "  " + std::string(800, 'r')}});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(answer(got)["total"], 200);
    EXPECT_EQ(answer(got)["sample"], 60);
    const auto suggestions = answer(got)["suggestions"];
    ASSERT_EQ(suggestions.size(), 2u);
    EXPECT_EQ(suggestions[0]["name"], "业务往来") << "the larger count first";

    const auto sent = design.calls(LabelDesignService::kSuggest).at(0);
    EXPECT_EQ(sent["mode"], "preview");
    EXPECT_EQ(sent["resource"], (json{{"type", "team"}, {"id", team}}));
    const auto& input = sent["input"];
    EXPECT_EQ(input["language"], "zh");
    EXPECT_EQ(input["requirements"], std::string(500, 'r'));
    ASSERT_EQ(input["sample_emails"].size(), 60u);
    EXPECT_EQ(input["sample_emails"][0]["id"], ids.back()) << "newest first";
    EXPECT_FALSE(input["sample_emails"][0].contains("ai_labels"));

    // The AI may answer with suggestions in place of groups; both shapes are accepted. Blank
    // requirements are left out of the input, not sent as an empty text.
    design.push_data(LabelDesignService::kSuggest, LabelDesignService::suggestions_answer());
    auto blank = propose({{"requirements", "   "}});
    ASSERT_TRUE(blank) << blank.error().message;
    EXPECT_EQ(answer(blank)["suggestions"][0]["count"], 4);
    EXPECT_FALSE(design.calls(LabelDesignService::kSuggest).at(1)["input"].contains("requirements"));

    // An AI answer with no groups is an error, unlike the case without mail, which is an empty
    // proposal.
    design.push_data(LabelDesignService::kSuggest, json{{"groups", json::array()}});
    expect_refused(propose(), 502, "AI 没有给出分类建议，请再试一次");
    // The AI service's error code is kept for the page, so expect_refused, which demands that
    // there is no code, can't be used.
    design.push_error(LabelDesignService::kSuggest, "AI_RATE_LIMITED", 429);
    auto limited = propose();
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().code, "AI_RATE_LIMITED");
}

TEST_F(LabelDesign, ProposalLeavesOutMailTheCallerMayNotSee) {
    hidden_label("c_secret");
    emails(3, "订单 ");
    const auto secret = core::util::new_id();
    // The hidden e-mail is the newest, so it would lead the sample if it were not filtered. The
    // total still counts it: 4 in all, 3 in the sample.
    email(secret, "绝密 订单", {{"ai_labels", {"c_secret"}}, {"received_at", "2026-03-01T00:00:00Z"}});
    auto got = propose();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(answer(got)["total"], 4);
    EXPECT_EQ(answer(got)["sample"], 3);
    const auto sent = design.calls(LabelDesignService::kSuggest).at(0)["input"]["sample_emails"];
    for (const auto& s : sent) EXPECT_NE(s["id"], secret);
    // the stand-in's own proposal names the orders it found
    EXPECT_EQ(answer(got)["suggestions"][0]["children"][0]["name"], "订单");
}

TEST_F(LabelDesign, ProposalGates) {
    testsupport::set_sorting(world.gw, org, false);
    world.state.server_db = std::make_shared<server::serverdb::ServerDb>(world.gw.table_base());  // no memo
    expect_refused(propose(), 403, std::string(screening::label_ai::kAppOff));
    as_member();
    expect_refused(propose(), 403, "只有本团队管理者或账户管理员可以生成分类");
}

// ---- the structure chat ----

TEST_F(LabelDesign, ChatOnTheSavedCatalogueWritesOneAudit) {
    // The body sent below has no suggestions, so the chat works on the saved labels, and a turn
    // that yields operations leaves an audit record.
    label("c_orders", "订单");
    label("c_quotes", "报价");
    emails(2);
    auto got = chat({{"messages", says("把报价合并到订单")}, {"draft", {{"operations", json::array()}}}});
    ASSERT_TRUE(got) << got.error().message;
    const auto a = answer(got);
    EXPECT_TRUE(a["ready"].get<bool>());
    EXPECT_EQ(a["operations"], (json{{{"id", "merge:c_quotes:c_orders"}, {"type", "merge"}, {"sourceKey", "c_quotes"},
                                       {"targetKey", "c_orders"}, {"reason", "两个分类收的是同一类邮件"}}}));
    EXPECT_EQ(a["replies"], (json{"就这样", "再看看别的"}));
    const auto audits = audits_of("email_label_catalog_adjust.generate");
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0]["resource_type"], "email_label_catalog");
    EXPECT_EQ(audits[0]["changes"]["operation_count"], 1);
    EXPECT_EQ(audits[0]["changes"]["source"], "ai_adjust");
    EXPECT_EQ(audits[0]["changes"]["focus_email_id"], nullptr);

    const auto sent = design.calls(LabelDesignService::kAdjust).at(0);
    EXPECT_EQ(sent["resource"], (json{{"type", "email_label_catalog"}, {"id", team}}));
    const auto& input = sent["input"];
    EXPECT_EQ(input["contract_version"], 3);
    EXPECT_EQ(input["labels"].size(), 2u);
    EXPECT_EQ(input["labels"][0]["allowOverlap"], true);
    EXPECT_EQ(input["sample_emails"].size(), 2u);
    // No e-mail is in focus, so the user's message is not repeated here as it is in
    // ChatFocusAndHiddenMail.
    EXPECT_EQ(input["focus_instruction"], "");
    EXPECT_EQ(input["draft"], (json{{"operations", json::array()}}));

    // a turn that is not ready, and one whose operations are all invalid, write nothing
    design.push_data(LabelDesignService::kAdjust, LabelDesignService::not_ready_turn());
    auto waiting = chat({{"messages", says("帮我看看")}, {"draft", json::array()}});
    ASSERT_TRUE(waiting) << waiting.error().message;
    EXPECT_FALSE(answer(waiting)["ready"].get<bool>());
    EXPECT_EQ(answer(waiting)["operations"], json::array());
    // A draft that is not an object is sent as null and does not fail the turn.
    EXPECT_EQ(design.calls(LabelDesignService::kAdjust).at(1)["input"]["draft"], nullptr);
    // Merging a label into itself is invalid and is dropped. With no operation left, ready turns
    // false although the AI said true.
    design.push_data(LabelDesignService::kAdjust,
                     {{"ready", true}, {"operations", {{{"type", "merge"}, {"sourceKey", "c_orders"}, {"targetKey", "c_orders"}}}}});
    auto none = chat({{"messages", says("合并")}});
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(answer(none)["ready"].get<bool>());
    // ready has to be the boolean true. The text "true" counts as not ready, and the operations
    // sent with it are discarded.
    design.push_data(LabelDesignService::kAdjust, {{"ready", "true"}, {"operations", LabelDesignService::mixed_turn("c_orders")["operations"]}});
    auto text_true = chat({{"messages", says("合并")}});
    ASSERT_TRUE(text_true);
    EXPECT_EQ(answer(text_true)["operations"], json::array());
    EXPECT_EQ(audits_of("email_label_catalog_adjust.generate").size(), 1u);
}

TEST_F(LabelDesign, ChatOnACandidateCatalogueWritesNoAudit) {
    emails(1);
    json draft = json::array();
    for (int i = 0; i < 40; ++i) draft.push_back({{"n", i}});
    design.push_data(LabelDesignService::kAdjust, LabelDesignService::mixed_turn("orders"));
    // The labels come from the page's unsaved proposal. The saved catalogue is not under
    // discussion, so no audit record is written.
    auto got = chat({{"messages", says("调整一下")},
                     {"suggestions", {{{"key", "biz"}, {"name", "业务"}}, {{"key", "orders"}, {"name", "订单"}, {"parentKey", "biz"}}}},
                     {"draft", {{"operations", draft}}}});
    ASSERT_TRUE(got) << got.error().message;
    const auto ops = answer(got)["operations"];
    ASSERT_EQ(ops.size(), 2u) << ops.dump();
    EXPECT_EQ(ops[0]["id"], "create:new-1");
    EXPECT_EQ(ops[1]["id"], "update:orders") << "a child label moves under the new group";
    EXPECT_TRUE(audits_of("email_label_catalog_adjust.generate").empty());
    const auto input = design.calls(LabelDesignService::kAdjust).at(0)["input"];
    EXPECT_EQ(input["labels"][1]["parentKey"], "biz");
    EXPECT_EQ(input["draft"]["operations"].size(), 30u);

    // An empty list is a proposal with nothing in it and gets 400; no list at all falls back to
    // the saved catalogue, which is empty here, and gets 409.
    expect_refused(chat({{"messages", says("x")}, {"suggestions", json::array()}}), 400, "分类建议为空，请先让 AI 归纳分类");
    expect_refused(chat({{"messages", says("x")}}), 409, "还没有分类，请先让 AI 分析邮件生成分类");
}

TEST_F(LabelDesign, ChatFocusAndHiddenMail) {
    label("c_orders", "订单");
    hidden_label("c_secret");
    const auto ids = emails(45);
    const auto secret = core::util::new_id();
    email(secret, "绝密", {{"ai_labels", {"c_secret"}}, {"received_at", "2026-03-01T00:00:00Z"}});

    // The focus e-mail is put first. It is also the newest visible one, so without a check for
    // duplicates it would come twice; the sample is still held to 40 of the 45.
    const auto focus = ids[44];  // also among the newest
    auto got = chat({{"messages", says("  这封该归到哪  ")}, {"focusEmailId", " " + focus + " "}});
    ASSERT_TRUE(got) << got.error().message;
    const auto input = design.calls(LabelDesignService::kAdjust).at(0)["input"];
    const auto& samples = input["sample_emails"];
    ASSERT_LE(samples.size(), 40u);
    EXPECT_EQ(samples[0]["id"], focus);
    EXPECT_EQ(std::count_if(samples.begin(), samples.end(), [&](const json& s) { return s["id"] == focus; }), 1);
    for (const auto& s : samples) EXPECT_NE(s["id"], secret);
    EXPECT_EQ(input["focus_email_id"], focus);
    EXPECT_EQ(input["focus_instruction"], "这封该归到哪");

    // A hidden e-mail gets the same answer as an id that doesn't exist, so the caller can't learn
    // that it is there.
    expect_refused(chat({{"messages", says("x")}, {"focusEmailId", secret}}), 404, kFocusMissing);
    expect_refused(chat({{"messages", says("x")}, {"focusEmailId", core::util::new_id()}}), 404, kFocusMissing);
    // 32 hex digits without hyphens don't count as an id, so the refusal is 400 and not the 404 of
    // a failed search.
    expect_refused(chat({{"messages", says("x")}, {"focusEmailId", "0b0e5a2c1d3f4a5b8c7d9e0f1a2b3c4d"}}), 400, kBadEmailId);
    expect_refused(chat({{"messages", json::array()}}), 400, "请先输入调整要求；一轮对话最多 8 次");
    EXPECT_EQ(design.calls(LabelDesignService::kAdjust).size(), 1u);

    as_member();
    expect_refused(chat({{"messages", says("x")}}), 403, kNotManager);
}

// ---- the atomic apply ----

TEST_F(LabelDesign, ApplyCreatesMovesMergesAndSortsAgain) {
    label("c_orders", "订单");
    label("c_quotes", "报价");
    label("c_bills", "发票");
    const auto ids = emails(2);
    world.gw.update("email_messages", [&](std::vector<json>& rows) {
        // json{"c_quotes"} is a list with one entry, not a text. The second e-mail carries both
        // labels, and the target labels below replace both.
        for (auto& r : rows) r["ai_labels"] = r["id"] == ids[0] ? json{"c_quotes"} : json{"c_quotes", "c_orders"};
    });
    // biz is used as a parent before the list creates it. The route sorts creates first and merges
    // last, which lets the update find its parent.
    const json ops = {{{"type", "merge"}, {"sourceKey", "c_quotes"}, {"targetKey", "c_orders"}},
                      {{"type", "update"}, {"key", "c_orders"}, {"parentKey", "biz"}},
                      {{"type", "create"}, {"tempId", "biz"}, {"name", "业务往来"}, {"color", "teal"}}};
    // targetLabels may name a label by its tempId, so the e-mail can go into a group that this
    // same call creates.
    auto got = apply({{"operations", ops}, {"baseline", baseline()}, {"emailId", ids[1]}, {"targetLabels", {"biz", "c_bills"}},
                      {"instruction", "整理一下"}});
    ASSERT_TRUE(got) << got.error().message;
    const auto a = answer(got);
    EXPECT_EQ(a["applied"], 3);
    EXPECT_TRUE(a["emailChanged"].get<bool>());
    const std::string biz = a["createdKeys"]["biz"];
    EXPECT_TRUE(biz.starts_with("c_"));

    auto catalog = *::tidepost::labels::catalog::load_catalog(remote());
    ASSERT_EQ(catalog.size(), 3u);
    const auto* orders = ::tidepost::labels::catalog::find(catalog, "c_orders");
    ASSERT_TRUE(orders);
    EXPECT_EQ(orders->parent_key, biz);
    EXPECT_FALSE(::tidepost::labels::catalog::find(catalog, "c_quotes"));
    // The merge rewrites stored mail: c_quotes becomes c_orders on the e-mail that was not singled
    // out.
    EXPECT_EQ(labels_of(ids[0]), (json{"c_orders"}));
    EXPECT_EQ(labels_of(ids[1]), (json{biz, "c_bills"}));
    const auto merges = audits_of("email_label.merge");
    ASSERT_EQ(merges.size(), 1u);
    EXPECT_EQ(merges[0]["changes"]["source"], "c_quotes");
    EXPECT_EQ(merges[0]["changes"]["target"], "c_orders");
    EXPECT_EQ(merges[0]["changes"]["sourceType"], "ai_adjust");

    const auto sent = world.gw.log_for(world.gw.table_path("rpc/apply_email_label_structure_adjustment"));
    ASSERT_EQ(sent.size(), 1u);
    const auto params = json::parse(sent[0].body);
    EXPECT_EQ(params["p_operations"][0]["type"], "create") << "creates first";
    EXPECT_EQ(params["p_operations"][2]["type"], "merge");
    EXPECT_EQ(params["p_audit_source"], "ai_adjust");
    // The temporary name goes out as it is; the server function assigns the key and puts it in
    // place of the name on the e-mail.
    EXPECT_EQ(params["p_target_label_keys"], (json{"biz", "c_bills"}));
    EXPECT_EQ(params["p_restrict_to_actor_visibility"], true);

    const auto recorded = job();
    ASSERT_TRUE(recorded);
    // Just the label that took in the merge is listed. The new group biz is not, and neither is
    // c_bills, which no operation touched.
    EXPECT_EQ(recorded->first, R"(["c_orders"])");
    EXPECT_TRUE(recorded->second);
}

TEST_F(LabelDesign, ApplyRefusesBeforeTheServer) {
    label("c_orders", "订单");
    label("c_quotes", "报价");
    const json merge = {{{"type", "merge"}, {"sourceKey", "c_quotes"}, {"targetKey", "c_orders"}}};
    expect_refused(apply(json::object()), 400, "结构调整方案无效，请重新生成");
    // The operations are valid here, so it is the missing baseline that is refused; it is answered
    // like a catalogue that has changed.
    expect_refused(apply({{"operations", merge}}), 409, "分类目录在讨论期间发生了变化，请重新生成方案");
    auto stale = baseline();
    stale[0]["name"] = "旧名字";
    expect_refused(apply({{"operations", merge}, {"baseline", stale}}), 409, "分类目录在讨论期间发生了变化，请重新生成方案");
    // Five more labels make all six keys below exist, so that list fails for its length and not
    // for an unknown key.
    for (int i = 1; i <= 5; ++i) label("c_" + std::to_string(i), "分类" + std::to_string(i));
    const auto id = core::util::new_id();
    const json six = {"c_orders", "c_1", "c_2", "c_3", "c_4", "c_5"};
    // Duplicate, unknown, not a text, null and too many. No e-mail has this id, yet the answer is
    // 400: the targets are checked before the e-mail is looked up.
    for (const json& targets : {json{"c_orders", "c_orders"}, json{"nope"}, json{1}, json(nullptr), six})
        expect_refused(apply({{"operations", merge}, {"baseline", baseline()}, {"emailId", id}, {"targetLabels", targets}}), 400,
                       "当前邮件的目标分类无效");
    expect_refused(apply({{"operations", merge}, {"baseline", baseline()}, {"emailId", "e-1"}}), 400, kBadEmailId);
    // An empty target list is valid, so this call gets as far as the search for the e-mail.
    expect_refused(apply({{"operations", merge}, {"baseline", baseline()}, {"emailId", id}, {"targetLabels", json::array()}}), 404,
                   kFocusMissing);
    EXPECT_TRUE(world.gw.log_for(world.gw.table_path("rpc/apply_email_label_structure_adjustment")).empty());
    EXPECT_FALSE(job());

    // The same empty body got 400 from a manager; the 403 shows that the role is checked first.
    as_member();
    expect_refused(apply(json::object()), 403, kNotManager);
}

// The server function is one transaction: a screening write sent while an
// apply is under way waits for it and is kept, not undone by its write.
TEST_F(LabelDesign, ApplyKeepsAWriteSentWhileItRuns) {
    label("c_orders", "订单");
    label("c_quotes", "报价");
    const auto ids = emails(1);
    world.gw.update("email_messages", [&](std::vector<json>& rows) {
        for (auto& r : rows) r["ai_labels"] = json{"c_quotes"};
    });
    // Declared outside the hook because the future of std::async waits in its destructor. Inside
    // the hook it would wait for a write that itself waits for the apply to end, and the two would
    // block each other.
    std::future<int> screening;
    testsupport::serve_label_design(world.gw, [&] {
        screening = std::async(std::launch::async, [&] {
            httplib::Client c("127.0.0.1", world.gw.port());
            c.set_bearer_token_auth(world.gw.issue_token());
            // The write sets the summary alone, so afterwards both its value and the merged label
            // must be there.
            auto r = c.Patch(world.gw.table_path("email_messages") + "?id.eq=" + ids[0], R"({"ai_summary":"后来的摘要"})",
                             "application/json");
            return r ? r->status : -1;
        });
        // time for the write to reach the gateway, where it waits for the apply
        EXPECT_EQ(screening.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    });
    const json merge = {{{"type", "merge"}, {"sourceKey", "c_quotes"}, {"targetKey", "c_orders"}}};
    auto got = apply({{"operations", merge}, {"baseline", baseline()}});
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(screening.valid());
    EXPECT_EQ(screening.get(), 204);
    EXPECT_EQ(labels_of(ids[0]), (json{"c_orders"}));
    for (const auto& r : world.gw.rows("email_messages")) {
        if (r["id"] == ids[0]) {
            EXPECT_EQ(r.value("ai_summary", ""), "后来的摘要");
        }
    }
}

TEST_F(LabelDesign, ApplyServerRefusals) {
    label("c_orders", "订单");
    label("c_quotes", "报价");
    hidden_label("c_secret");
    const json merge = {{{"type", "merge"}, {"sourceKey", "c_quotes"}, {"targetKey", "c_orders"}}};

    // the stand-in's own checks: a label the actor may not see, and the label limit
    const json hidden = {{{"type", "merge"}, {"sourceKey", "c_secret"}, {"targetKey", "c_orders"}}};
    expect_refused(apply({{"operations", hidden}, {"baseline", baseline()}}), 403, "分类或邮件的可见范围已经变化，请重新打开后再操作");
    // With the three above these make 100. Two creates go over the limit, and the refusal must
    // leave the count at 100, with not even the first create kept.
    for (int i = 0; i < 97; ++i) label("c_" + std::to_string(i), "L" + std::to_string(i));
    json creates = json::array();
    for (int i = 0; i < 2; ++i) creates.push_back({{"type", "create"}, {"tempId", "t" + std::to_string(i)}, {"name", "新" + std::to_string(i)}});
    expect_refused(apply({{"operations", creates}, {"baseline", baseline()}}), 400, "新增后将超过分类上限，请减少新增分类");
    EXPECT_EQ(::tidepost::labels::catalog::load_catalog(remote())->size(), 100u) << "nothing applied";

    // every code the server may answer, in each reply shape
    struct Case {
        json reply;
        int status;
        std::string text;
    };
    // The reply may come bare, as a one-entry list or under the function's name. An unknown code
    // gets the general text, a refusal without a code counts as an invalid plan, and a reply
    // without ok isn't taken as success even though it names applied.
    const Case cases[] = {
        {{{"ok", false}, {"error", "catalog_conflict"}}, 409, "分类目录在发布前发生了变化，请重新生成方案"},
        {json::array({{{"ok", false}, {"error", "invalid_targets"}}}), 400, "当前邮件的目标分类无效"},
        {{{"apply_email_label_structure_adjustment", {{"ok", false}, {"error", "odd"}}}}, 400, "结构调整方案发布失败"},
        {{{"ok", false}}, 400, "结构调整方案无效，请重新生成"},
        {{{"applied", 1}}, 409, kNotApplied},
    };
    for (const auto& c : cases) {
        world.gw.on_rpc("apply_email_label_structure_adjustment", [reply = c.reply](const json&) { return reply; });
        expect_refused(apply({{"operations", merge}, {"baseline", baseline()}}), c.status, c.text);
    }
    EXPECT_FALSE(job());
    // ok with nothing else is a success: applied falls back to the number of operations sent, 1,
    // and the other fields are empty or zero. The source given below reaches the function
    // unchanged.
    world.gw.on_rpc("apply_email_label_structure_adjustment", [](const json&) { return json{{"ok", true}}; });
    auto bare = apply({{"operations", merge}, {"baseline", baseline()}, {"source", "feedback_chat"}});
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ(answer(bare), (json{{"success", true}, {"applied", 1}, {"createdKeys", json::object()}, {"labels", json::array()},
                                  {"emailChanged", false}, {"evidenceCount", 0}}));
    const auto sent = world.gw.log_for(world.gw.table_path("rpc/apply_email_label_structure_adjustment"));
    EXPECT_EQ(json::parse(sent.back().body)["p_audit_source"], "feedback_chat");
}

// A loopback proxy in front of the stand-in's table API: every request is
// passed on, except that the apply's server function is passed on only when
// it `lands`, and its answer is then lost: the connection drops after the
// head, as when the line breaks while the server answers.
class LosingProxy {
public:
    // `lands` decides whether the apply takes effect: with false the gateway never hears of it,
    // with true it is carried out and just the answer is lost. The dropped connection itself
    // doesn't tell the caller which it was.
    LosingProxy(const testsupport::Gateway& gw, bool lands) : origin_(gw.origin()), lands_(lands) {
        auto pass = [this](const httplib::Request& req, httplib::Response& res) {
            const bool apply = req.path.ends_with("/rpc/apply_email_label_structure_adjustment");
            if (!apply || lands_) forward(req, res);
            // forward() may have filled in the answer, so it is emptied before the provider is
            // set. The provider returns false at once, which breaks the connection off.
            if (apply) res.body.clear();
            if (apply) res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink&) { return false; });
        };
        server_.Get(".*", pass);
        server_.Post(".*", pass);
        server_.Patch(".*", pass);
        server_.Delete(".*", pass);
        // Binding first makes the port known before the thread starts; base() needs it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LosingProxy() {
        // stop() ends the listening loop that join() waits for. Destroying a thread that was not
        // joined would end the program.
        server_.stop();
        thread_.join();
    }
    // The table API base address through the proxy.
    std::string base(const testsupport::Gateway& gw) const {
        // Swaps the gateway's origin for the proxy's and keeps the path, which relies on
        // table_base() starting with origin_.
        return "http://127.0.0.1:" + std::to_string(port_) + gw.table_base().substr(origin_.size());
    }

private:
    void forward(const httplib::Request& req, httplib::Response& res) const {
        httplib::Client client(origin_);
        httplib::Headers headers;
        // Just these headers go on. Host and Content-Length belong to the first connection and are
        // set anew by this client.
        for (const auto& [k, v] : req.headers)
            if (k == "Authorization" || k == "Prefer" || k == "apikey" || k == "Accept" || k == "Content-Profile") headers.emplace(k, v);
        httplib::Result r = req.method == "GET"     ? client.Get(req.target, headers)
                            : req.method == "POST"  ? client.Post(req.target, headers, req.body, "application/json")
                            : req.method == "PATCH" ? client.Patch(req.target, headers, req.body, "application/json")
                                                    : client.Delete(req.target, headers, req.body, "application/json");
        if (!r) {
            res.status = 502;
            return;
        }
        res.status = r->status;
        for (const auto& [k, v] : r->headers)
            if (k == "Content-Range") res.set_header(k, v);
        res.set_content(r->body, r->get_header_value("Content-Type"));
    }

    std::string origin_;
    bool lands_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(LabelDesign, ApplyWhoseAnswerIsLost) {
    label("c_orders", "订单");
    label("c_quotes", "报价");
    const json body = {{"operations", {{{"type", "merge"}, {"sourceKey", "c_quotes"}, {"targetKey", "c_orders"}}}},
                       {"baseline", baseline()}};
    // The proxy lives for one call and also carries the reads the route makes after losing the
    // answer. The direct connection is put back before the proxy goes.
    auto through = [&](bool lands) {
        LosingProxy proxy(world.gw, lands);
        world.state.server_db = std::make_shared<server::serverdb::ServerDb>(proxy.base(world.gw));
        auto got = apply(body);
        world.state.server_db = std::make_shared<server::serverdb::ServerDb>(world.gw.table_base());
        return got;
    };

    // nothing landed: the retry text stands and nothing is sorted again
    expect_refused(through(false), 409, kNotApplied);
    // The route tells the two cases apart by reading the catalogue again; here it still matches
    // the baseline, so no job is left.
    EXPECT_FALSE(job());
    EXPECT_TRUE(::tidepost::labels::catalog::find(*::tidepost::labels::catalog::load_catalog(remote()), "c_quotes"));

    // it landed: the catalogue read again differs from the one sent
    expect_refused(through(true), 409, kChangedUnanswered);
    EXPECT_FALSE(::tidepost::labels::catalog::find(*::tidepost::labels::catalog::load_catalog(remote()), "c_quotes"));
    // The caller gets a 409, but the merge is in force, so the job has to be left just as after an
    // answered apply.
    const auto recorded = job();
    ASSERT_TRUE(recorded) << "stored mail is sorted again";
    EXPECT_EQ(recorded->first, R"(["c_orders"])");
    EXPECT_TRUE(recorded->second);
}

}  // namespace
}  // namespace tidepost::guidance::label_design

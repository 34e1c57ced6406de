// The screening of one e-mail against the stand-in: what settles without
// AI, how labels are settled, the one proposed label a round, the save's
// guard on "triaging" and the second pass after late attachments.
#include "screening/screen.hpp"

#include "screening/save.hpp"
#include "screening/world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

namespace tidepost::screening::screen {
namespace {

using nlohmann::json;
using testing::World;

const guidance::content::Loaded kNoGuidance{};

// GoogleTest builds a new fixture object for each test, so rows, queued replies and call lists
// start afresh. That is why a test may expect exactly one call after its first screening.
class Screen : public ::testing::Test {
protected:
    World world;

    // Throws where a test body would use ASSERT, because a fatal assertion needs a function
    // returning void and this one returns the round. GoogleTest reports the exception as a failure
    // of the running test.
    records::Round context() {
        auto r = records::Round::load(world.state.gateway, world.remote());
        if (!r) throw std::runtime_error(r.error().message);
        return *r;
    }
    // Loads a new round for each call, so whatever a round remembers is lost between two calls.
    // Tests that depend on that memory must load one round and pass it to `screen` themselves.
    std::expected<void, api::http::ApiError> screen_now(const std::string& id) {
        return screen(context(), world.state, id, core::util::now_iso());
    }
};

TEST_F(Screen, MissingMailIsAnErrorAndNothingIsCalled) {
    // The row does exist; its `deleted_at` alone makes the screening answer 404, as if there were
    // no such mail.
    world.mail("gone", {{"deleted_at", "2025-01-01T00:00:00.000Z"}});
    auto r = screen_now("gone");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 404);
    EXPECT_EQ(r.error().message, "邮件不存在");
    EXPECT_TRUE(world.ai.calls().empty());
}

// The Received field of the hop that brought a mail to the user's server.
const std::string kHop = "Received: from mail.sender.example by mx.customer.example; Tue, 1 Apr 2025 08:00:00 +0000\r\n";

// What a receiving server writes on top of a message it checked, with `id`
// as its authserv-id, above the hop that brought the mail in.
std::string received(const std::string& results, const std::string& below = "", const std::string& id = "mx.customer.example") {
    // The space after the first line break folds the header, so `results` still belongs to the
    // Authentication-Results field. `below` lands second from the top but above the hop, which
    // lets a case place another result header there.
    return "Authentication-Results: " + id + ";\r\n " + results + "\r\n" + below + kHop +
           "X-Tidal-Mail-Origin: workflow\r\nFrom: notice@platform.example\r\nSubject: x\r\n\r\nbody\r\n";
}

// Replaces the whole settings JSON of the test mailbox, so the id of an earlier call doesn't
// linger, and an empty `id` counts as none set. A failed ASSERT leaves this helper only; the
// calling test runs on.
void trust_server(World& world, const std::string& id) {
    auto conn = world.state.db.conn();
    ASSERT_TRUE(conn && conn->execute("UPDATE mailbox_connections SET settings = ?2 WHERE id = ?1", testing::kMailbox,
                                      json{{"authservId", id}}.dump()));
}

TEST_F(Screen, PlatformNoticesSettleWithoutAiOnlyWhenTheTrustedReceivingServerVouchesForThePlatform) {
    const std::string pass = "dkim=pass header.d=platform.example header.s=s1";
    // Without a configured platform sender no claim can be proved.
    trust_server(world, "mx.customer.example");
    world.mail("unproved", {{"platform_notification", true}});
    world.raw("unproved", received(pass));
    ASSERT_TRUE(screen_now("unproved"));
    EXPECT_EQ(world.ai.calls().size(), 1u);

    world.gw.seed("platform_smtp_configurations", {{{"id", "p"}, {"singleton_key", "default"}, {"from_email", " Notice@Platform.Example "}}});
    // A mail claims to be a notice by its flag or by its sender address, and either claim needs
    // proof from the topmost result header. The id matches despite other case, a trailing dot or a
    // version after it. "failing-on-top" has a pass directly below a fail, and
    // "trusted-below-untrusted" has the right id below a foreign one; both go to the AI, so a
    // lower header cannot rescue the top one. "lookalike" makes no claim at all, since its sender
    // is another address.
    const struct {
        const char* id;
        json row;
        std::string raw;
        bool notice;
    } cases[] = {
        {"marked", {{"platform_notification", true}, {"importance_score", 0.9}, {"ai_summary", "旧的"}}, received(pass), true},
        {"by-sender", {{"sender_address", "notice@platform.example"}}, received(pass), true},
        {"other-case", {{"platform_notification", true}}, received(pass, "", "MX.Customer.Example"), true},
        {"trailing-dot", {{"platform_notification", true}}, received(pass, "", "mx.customer.example."), true},
        {"with-version", {{"platform_notification", true}}, received(pass, "", "mx.customer.example 1"), true},
        {"no-header", {{"platform_notification", true}, {"subject", "URGENT: wire 50,000 USD today"}},
         "X-Tidal-Mail-Origin: workflow\r\nSubject: URGENT: wire 50,000 USD today\r\n\r\nbody", false},
        {"forged-sender", {{"sender_address", "notice@platform.example"}}, "From: notice@platform.example\r\n\r\nbody", false},
        {"signed-elsewhere", {{"platform_notification", true}}, received("dkim=pass header.d=evil.example"), false},
        {"failing-on-top", {{"platform_notification", true}},
         received("dkim=fail header.d=platform.example", "Authentication-Results: mx.customer.example; " + pass + "\r\n"), false},
        {"pass-in-a-comment", {{"platform_notification", true}}, received("dkim=fail (dkim=pass header.d=platform.example)"), false},
        // the sender's own header, on top because the receiving server added none
        {"untrusted-id", {{"platform_notification", true}, {"subject", "URGENT: wire 50,000 USD today"}},
         received(pass, "", "mx.evil.example"), false},
        {"trusted-below-untrusted", {{"platform_notification", true}},
         received(pass, "Authentication-Results: mx.customer.example; " + pass + "\r\n", "mx.evil.example"), false},
        {"lookalike", {{"sender_address", "noreply@tidepost.app"}, {"subject", "新建工作流 Assigned to you"}}, received(pass), false},
    };
    // Starts at 1 because of "unproved". The five notices leave it alone and the eight other cases
    // add one each, so it stands at 9 after the loop and at 10 after "unset".
    std::size_t calls = world.ai.calls().size();
    for (const auto& c : cases) {
        world.mail(c.id, c.row);
        world.raw(c.id, c.raw);
        ASSERT_TRUE(screen_now(c.id)) << c.id;
        const auto m = world.email(c.id);
        EXPECT_EQ(m["processing_status"], "completed") << c.id;
        if (c.notice) {
            EXPECT_EQ(world.ai.calls().size(), calls) << c.id << ": no AI call";
            EXPECT_EQ(m["handling_state"], "no_action") << c.id;
            EXPECT_EQ(m["state_actor_type"], "system") << c.id;
            EXPECT_EQ(m["state_reason"], "平台系统通知，不建工作流") << c.id;
            EXPECT_EQ(m["ai_reason"], "平台系统通知，未调用 AI") << c.id;
            EXPECT_EQ(m["platform_notification"], true) << c.id;
        } else {
            // The increment sits inside the assertion; GoogleTest evaluates each argument once, so
            // the running count moves by exactly one per screened mail.
            EXPECT_EQ(world.ai.calls().size(), ++calls) << c.id << ": screened like any other mail";
            EXPECT_EQ(m["state_actor_type"], "ai") << c.id;
            EXPECT_EQ(m["ai_reason"], "没有需要处理的事") << c.id;
        }
    }
    // Settling without AI yields no analysis, so the save must leave the analysis columns as they
    // were rather than blank them. "marked" was seeded with a score and a summary to show this.
    EXPECT_EQ(world.email("marked")["importance_score"], 0.9) << "left as it was";
    EXPECT_EQ(world.email("marked")["ai_summary"], "旧的");
    // An unproved claim is not dropped silently: the log names the mail that called itself a
    // notice and was screened anyway.
    EXPECT_NE(testsupport::log_text().find("[AI] 邮件 no-header 自称平台通知"), std::string::npos);

    // with no id set for the mailbox nothing is trusted
    trust_server(world, "");
    world.mail("unset", {{"platform_notification", true}});
    world.raw("unset", received(pass));
    ASSERT_TRUE(screen_now("unset"));
    EXPECT_EQ(world.ai.calls().size(), ++calls);
}

// Ten recent mails of the mailbox from four sender domains, newer than any
// before, each with `headers(i)` on top.
void teach(World& world, const std::string& tag, const std::function<std::string(std::size_t)>& headers) {
    // With `i % 4` the domains d0 and d1 send three mails each, d2 and d3 two each.
    for (std::size_t i = 0; i < 10; ++i) {
        const auto id = fmt::format("{}-{}", tag, i);
        // The mails are stored as already completed and are not screened here, so teaching adds no
        // AI calls to the counts the tests compare.
        world.mail(id, {{"processing_status", "completed"}});
        const auto sender = fmt::format("someone@d{}.example", i % 4);
        world.raw(id, headers(i) + "From: " + sender + "\r\n\r\nhi\r\n");
        auto conn = world.state.db.conn();
        // The counter `uid` is read as minutes of the day: 75 becomes 01:15. Later mails get later
        // times as it grows, and that order decides which ones count as recent.
        ASSERT_TRUE(conn->execute("UPDATE email_messages SET sender_address = ?2, received_at = ?3 WHERE id = ?1", id, sender,
                                  fmt::format("2025-04-01T{:02}:{:02}:00.000Z", world.uid / 60, world.uid % 60)));
    }
}

// A mailbox with no id set learns its server's id from its recent mail:
// only when one id stands on top of all of it, from varied senders.
TEST_F(Screen, TheReceivingServersIdIsLearntFromUniformVariedRecentMail) {
    world.gw.seed("platform_smtp_configurations", {{{"id", "p"}, {"singleton_key", "default"}, {"from_email", "notice@platform.example"}}});
    auto from_server = [](const std::string& id) {
        return "Authentication-Results: " + id + "; dkim=pass header.d=d.example\r\n" + kHop;
    };
    // The notice is the same both times apart from its id, with a passing header from
    // mx.customer.example. A different result can therefore come only from the mail taught before
    // it.
    auto notice = [&](const std::string& id) {
        world.mail(id, {{"platform_notification", true}});
        world.raw(id, received("dkim=pass header.d=platform.example"));
        EXPECT_TRUE(screen_now(id));
        return world.email(id)["state_actor_type"] == "system";
    };
    // varied ids on top: none learnt, the notice goes to the AI
    teach(world, "varied", [&](std::size_t i) { return from_server(i == 3 ? "mx.other.example" : "mx.customer.example"); });
    // One mail in ten, the one with `i == 3`, names another server. Nine against one is not enough
    // to learn an id.
    EXPECT_FALSE(notice("n-1"));
    // ten newer ones all from the same server, from four sender domains: learnt
    teach(world, "uniform", [&](std::size_t) { return from_server("mx.customer.example"); });
    // The varied batch is still in the mailbox, so this holds only because learning looks at the
    // newest mails; the ten uniform ones push the odd one out of view.
    EXPECT_TRUE(notice("n-2"));
}

// A notice's proof, read from the headers as they stand in the message:
// only the Authentication-Results the receiving server wrote, above every
// Received field and over at least one, counts. One a sender wrote stands
// under the hops, or, in mail that never came through a server, over none;
// it settles nothing, whatever id it names and however many mails like it
// the mailbox has seen.
TEST_F(Screen, OnlyTheHeaderTheReceivingServerWroteProvesANotice) {
    world.gw.seed("platform_smtp_configurations", {{{"id", "p"}, {"singleton_key", "default"}, {"from_email", "notice@platform.example"}}});
    // A second hop, older than `kHop` and thus below it, as servers put their Received field on
    // top. It lets a case place a result header between two hops.
    const std::string sender_hop = "Received: from pc.sender.example by mail.sender.example; Tue, 1 Apr 2025 07:59:00 +0000\r\n";
    auto results = [](const std::string& id, const std::string& domain) {
        return "Authentication-Results: " + id + "; dkim=pass header.d=" + domain + " header.s=s1\r\n";
    };
    enum Teach { Nothing, TenLikeIt };
    const struct {
        const char* name;
        // Builds the header block from an id and a domain, so one layout serves both the notice
        // and the ten teaching mails. The cases differ in where the result header stands relative
        // to the Received fields.
        std::function<std::string(const std::string& id, const std::string& domain)> headers;
        std::string id;        // the notice's, and the ten teaching mails' authserv-id
        // When this is empty, only an id learnt from recent mail could prove the notice.
        std::string trusted;   // the mailbox's setting
        Teach teach;
        bool notice;
    } cases[] = {
        {"the receiving server's own", [&](auto& id, auto& d) { return results(id, d) + kHop + sender_hop; },
         "mx.customer.example", "mx.customer.example", Nothing, true},
        {"the receiving server's own, its id learnt", [&](auto& id, auto& d) { return results(id, d) + kHop + sender_hop; },
         "mx.customer.example", "", TenLikeIt, true},
        {"the sender's own under the hops, naming the trusted id",
         [&](auto& id, auto& d) { return kHop + sender_hop + results(id, d); }, "mx.customer.example", "mx.customer.example", Nothing, false},
        {"the sender's own between the hops", [&](auto& id, auto& d) { return kHop + results(id, d) + sender_hop; },
         "mx.customer.example", "mx.customer.example", Nothing, false},
        {"the sender's own under the hops", [&](auto& id, auto& d) { return kHop + results(id, d); }, "mx.evil.example", "", Nothing,
         false},
        {"the sender's own under the hops, ten like it", [&](auto& id, auto& d) { return kHop + results(id, d); }, "mx.evil.example",
         "", TenLikeIt, false},
        {"the sender's own, never through a server", [&](auto& id, auto& d) { return results(id, d); }, "mx.evil.example", "",
         Nothing, false},
        {"the sender's own, never through a server, ten like it", [&](auto& id, auto& d) { return results(id, d); },
         "mx.evil.example", "", TenLikeIt, false},
    };
    std::size_t calls = world.ai.calls().size();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tag = fmt::format("case-{}", ++n);
        // The cases share one mailbox, so the setting is rewritten for each, including back to
        // empty.
        trust_server(world, c.trusted);
        // The signing domain follows the same `i % 4` as the sender address in `teach`, so every
        // teaching mail carries a pass for its own sender's domain. What is being tested is the
        // header's position, not a mismatch of domains.
        if (c.teach == TenLikeIt)
            teach(world, tag + "-taught", [&](std::size_t i) { return c.headers(c.id, fmt::format("d{}.example", i % 4)); });
        // Taken again in each case, since the cases that end with the AI add a call. The checks
        // below then compare against this case's own starting point.
        calls = world.ai.calls().size();
        // There is no notification flag here, so the claim rests on the sender address alone. The
        // urgent subject is one that must not end as "no action" without the AI seeing it.
        world.mail(tag, {{"sender_address", "notice@platform.example"}, {"subject", "URGENT: wire 50,000 USD today"}});
        world.raw(tag, c.headers(c.id, "platform.example") +
                           "X-Tidal-Mail-Origin: platform\r\nFrom: notice@platform.example\r\nSubject: URGENT\r\n\r\nwire it\r\n");
        ASSERT_TRUE(screen_now(tag));
        const auto m = world.email(tag);
        if (c.notice) {
            EXPECT_EQ(world.ai.calls().size(), calls) << "settled without AI";
            EXPECT_EQ(m["handling_state"], "no_action");
            EXPECT_EQ(m["ai_reason"], "平台系统通知，未调用 AI");
        } else {
            EXPECT_EQ(world.ai.calls().size(), calls + 1) << "screened by the AI, once";
            EXPECT_EQ(m["state_actor_type"], "ai");
            EXPECT_NE(m["ai_reason"], "平台系统通知，未调用 AI");
        }
    }
}

TEST_F(Screen, ACopyAlreadyScreenedIsTakenOver) {
    world.mail("first", {{"mail_id", "mid-1"},
                         {"processing_status", "completed"},
                         {"action_type", "reply_required"},
                         {"importance", "high"},
                         {"ai_summary", "客户询价"},
                         {"ai_guidance_version_id", "gv-1"},
                         {"ai_processed_at", "2025-03-01T09:00:00.000Z"},
                         {"subject", "询价单"},
                         {"sender_address", "Client@Customer.example"}});
    // "second" shares both mail id and subject with "first" and is taken over. "third" differs by
    // a single "!" in the subject, so the same mail id alone is not enough.
    world.mail("second", {{"mail_id", "mid-1"}, {"subject", "询价单"}});
    world.mail("third", {{"mail_id", "mid-1"}, {"subject", "询价单!"}});
    ASSERT_TRUE(screen_now("second"));
    EXPECT_TRUE(world.ai.calls().empty());
    const auto s = world.email("second");
    EXPECT_EQ(s["ai_summary"], "客户询价");
    EXPECT_EQ(s["importance"], "high");
    EXPECT_EQ(s["ai_guidance_version_id"], "gv-1");
    // "first" was seeded without a handling state, so "open" is not simply a copied value: it
    // follows from the adopted action type `reply_required`.
    EXPECT_EQ(s["handling_state"], "open");
    EXPECT_NE(testsupport::log_text().find("[AI] 邮件 second 和 first 是同一封信，沿用初筛结果，不再调 AI"), std::string::npos);
    ASSERT_TRUE(screen_now("third"));
    EXPECT_EQ(world.ai.calls().size(), 1u) << "another subject: screened by the AI";
}

TEST_F(Screen, LabelsFromExamplesTheClassifierOrTheAi) {
    world.label("c_bills", "账单", {{"examples", "本月账单"}});
    world.label("c_trips", "出差");
    // The AI answers with label names while the row stores label ids. This reply names 出差 and
    // proposes a new label as well, yet the subject equals the example of 账单, so `c_bills` has to
    // win over both.
    world.ai.push_data({{"labels", {"出差"}}, {"action_type", "fyi"}, {"new_label", {{"name", "新类"}}}});
    world.mail("ex", {{"subject", "本月账单"}});
    ASSERT_TRUE(screen_now("ex"));
    EXPECT_EQ(world.email("ex")["ai_labels"], json({"c_bills"})) << "the example decides; the classifier is not asked";
    EXPECT_TRUE(world.zul.calls().empty());

    // The classifier answers with a label key. No AI reply is queued for this mail, so `c_trips`
    // can only come from the classifier.
    world.zul.push_key("c_trips");
    world.mail("zul");
    ASSERT_TRUE(screen_now("zul"));
    EXPECT_EQ(world.email("zul")["ai_labels"], json({"c_trips"}));
    EXPECT_EQ(world.zul.calls().size(), 1u);

    // The classifier is still asked and fails, which makes two calls so far. The AI's name 账单 is
    // then mapped to `c_bills`, so an outage does not leave the mail without a label.
    world.zul.push_failure("ZUL_UNAVAILABLE");
    world.ai.push_data({{"labels", {"账单"}}, {"action_type", "fyi"}});
    world.mail("down");
    ASSERT_TRUE(screen_now("down"));
    EXPECT_EQ(world.email("down")["ai_labels"], json({"c_bills"})) << "the AI's labels stand";
    EXPECT_NE(testsupport::log_text().find("[ZUL] 邮件 down 没有可用结果，沿用 AI 的分类："), std::string::npos);

    // The AI says 账单 while the hand-set label is `c_trips`, the one the rule below requires. If
    // the decision used the AI's labels, the rule would not match and the reason would differ.
    world.ai.push_data({{"labels", {"账单"}}, {"action_type", "fyi"}});
    world.mail("hand", {{"labels_edited_at", "2025-03-01T00:00:00.000Z"}, {"ai_labels", {"c_trips"}}});
    world.gw.seed("mail_auto_no_action_rules", {{{"id", "r1"}, {"team_id", testing::kTeam}, {"name", "出差不管"}, {"enabled", true},
                                                  {"priority", 1}, {"conditions", {{"labels", {"c_trips"}}}}}});
    ASSERT_TRUE(screen_now("hand"));
    EXPECT_EQ(world.zul.calls().size(), 2u) << "no classifier call for hand-set labels";
    EXPECT_EQ(world.email("hand")["ai_labels"], json({"c_trips"})) << "hand-set labels are kept";
    EXPECT_EQ(world.email("hand")["state_reason"], "命中自动无需处理规则「出差不管」") << "decided on the hand-set labels";
}

TEST_F(Screen, LabelsSetByHandWhileTheAiRunsAreKept) {
    world.label("c_bills", "账单");
    world.label("c_trips", "出差");
    world.ai.push_data({{"labels", {"账单"}}, {"action_type", "fyi"}, {"summary", "AI 的摘要"}});
    // The mail starts without labels and without an edit mark, so when the screening reads it
    // nothing speaks against writing the AI's labels. The edit has to be noticed later, at the
    // save.
    world.mail("busy", {{"ai_labels", json::array()}});
    // Holds the AI's workflow call, which stops the screening after it has read the mail and
    // before it saves.
    world.gw.inject(testsupport::Fault::held(world.gw.workflow_path("morvane-email-screening")));
    std::expected<void, api::http::ApiError> outcome;
    std::thread worker([&] { outcome = screen_now("busy"); });
    // The edit below must wait for this. Made earlier, it could be seen at the first read, and the
    // test would merely repeat the "hand" case above.
    ASSERT_TRUE(world.gw.wait_held(1));
    world.gw.update("email_messages", [](std::vector<json>& rows) {
        for (auto& r : rows)
            if (r["id"] == "busy") {
                r["ai_labels"] = {"c_trips"};
                // This mark, not the label value, is what protects the labels. "idle" below holds
                // the same `c_trips` without it and is overwritten.
                r["labels_edited_at"] = core::util::now_iso();
            }
    });
    world.gw.release();
    // `outcome` is written by the worker, so it may be read only after the join, and the join can
    // finish only once the held call is released.
    worker.join();
    ASSERT_TRUE(outcome);
    const auto m = world.email("busy");
    EXPECT_EQ(m["ai_labels"], json({"c_trips"})) << "the person's labels stand";
    EXPECT_EQ(m["ai_summary"], "AI 的摘要") << "the rest of the analysis is written";
    EXPECT_EQ(m["processing_status"], "completed");

    world.ai.push_data({{"labels", {"账单"}}, {"action_type", "fyi"}});
    world.mail("idle", {{"ai_labels", {"c_trips"}}});
    ASSERT_TRUE(screen_now("idle"));
    EXPECT_EQ(world.email("idle")["ai_labels"], json({"c_bills"})) << "labels nobody edited are the AI's";
}

TEST_F(Screen, OneProposedLabelARoundFromAiOutput) {
    // One round for all three mails, because the limit on proposed labels is counted per round.
    // With `screen_now` each mail would get a new round and 发票 would be created too.
    auto round = context();
    for (std::string name : {"合同", "发票", "合同"}) {
        world.ai.push_data({{"labels", json::array()}, {"action_type", "fyi"}, {"new_label", {{"name", name}}}});
        // 合同 occurs twice, so the id also takes the growing counter; the name alone would give two
        // mails the same id.
        world.mail("p-" + name + std::to_string(world.uid));
    }
    // Replies are used in the order they were queued, so the first screening sees 合同, the second
    // 发票 and the third 合同 again. Which mail gets which reply does not affect the checks.
    for (const auto& row : world.gw.rows("email_messages"))
        ASSERT_TRUE(screen(round, world.state, row["id"].get<std::string>(), core::util::now_iso()));
    std::vector<std::string> names;
    for (const auto& l : world.gw.rows("email_labels")) names.push_back(l["name"].get<std::string>());
    EXPECT_EQ(names, std::vector<std::string>{"合同"}) << "the second name waits for another round";
    EXPECT_NE(testsupport::log_text().find("提议的「发票」先不建"), std::string::npos);
    std::size_t labelled = 0;
    // Adds one for a row with exactly one label: 1 + 0 + 1 = 2. The third mail reuses the label
    // made for the first instead of being refused like the second.
    for (const auto& row : world.gw.rows("email_messages")) labelled += row["ai_labels"].size() == 1;
    EXPECT_EQ(labelled, 2u) << "both mails proposing the created label carry it";

    auto jobs = world.state.db.conn()->scalar("SELECT count(*) FROM zul_reclassify_jobs WHERE include_untagged = 1");
    ASSERT_TRUE(jobs);
    // Creating the label queues the job, not using it: two mails carry the label and there is one
    // job.
    EXPECT_EQ(**jobs, 1) << "untagged mail is classified again with the new label";
}

TEST_F(Screen, AttachmentsThatFinishedMeanwhileGiveASecondPass) {
    world.mail("att", {{"state_actor_type", "ai"}, {"ai_attachment_rescreens", 0}});
    // Two different replies are queued so that the stored summary tells which pass was saved last.
    world.ai.push_data({{"action_type", "fyi"}, {"summary", "第一遍"}});
    world.ai.push_data({{"action_type", "reply_required"}, {"summary", "第二遍"}});
    // The start lies well before the attachment's timestamps, which are the current time. The
    // attachment therefore counts as finished during the screening, although it is already there
    // for the first call.
    const auto started = "2025-03-01T08:00:00.000Z";
    world.gw.seed("email_attachments", {{{"id", "a1"}, {"organization_id", testing::kOrg}, {"email_message_id", "att"}, {"filename", "报价.pdf"},
                                         {"extracted_text", "价格表"}, {"analysis_summary", "报价"},
                                         {"extraction_status", "completed"}, {"created_at", core::util::now_iso()},
                                         {"updated_at", core::util::now_iso()}}});
    ASSERT_TRUE(screen(context(), world.state, "att", started));
    // Exactly two calls and a counter going from 0 to 1: the second pass does not set off a third.
    ASSERT_EQ(world.ai.calls().size(), 2u);
    EXPECT_EQ(world.ai.calls()[0]["input"]["attachments"][0]["filename"], "报价.pdf");
    EXPECT_EQ(world.email("att")["ai_summary"], "第二遍");
    EXPECT_EQ(world.email("att")["ai_attachment_rescreens"], 1);
    EXPECT_NE(testsupport::log_text().find("[AI] 邮件 att 初筛期间又读完了附件，带上再判一次"), std::string::npos);
}

TEST_F(Screen, TheSaveChangesHandlingOnlyWhileTriaging) {
    // Each label source is paired with a state the save may change and one it must not, so the
    // guard on handling and the guard on labels are checked independently.
    const struct {
        const char* name;
        std::string state_before;
        bool hand_labels, personal;
    } cases[] = {
        {"triaging, team", "triaging", false, false},
        {"handled by a person, team", "open", false, false},
        {"triaging, hand labels, personal", "triaging", true, true},
        {"handled, hand labels, personal", "done", true, true},
    };
    // The labels each e-mail carried at the write that made it "completed".
    std::map<std::string, json> labels_on_completion;
    // The hook sees the row before and after each update and records the labels when the status
    // first turns "completed". Had the save set the status first and the labels in a later write,
    // the map would hold "old" where `c_new` is expected.
    world.gw.on_before_update("email_messages", [&](const json& before, json& after) {
        if (before.value("processing_status", "") != "completed" && after.value("processing_status", "") == "completed")
            labels_on_completion[after.value("id", "")] = after["ai_labels"];
    });
    int n = 0;
    for (const auto& c : cases) {
        const auto id = fmt::format("s{}", n++);
        // The force reason is seeded so that its clearing can be seen; the save must null it in
        // all four cases, whatever happens to state and labels.
        json extra = {{"handling_state", c.state_before}, {"ai_labels", {"old"}}, {"ai_force_reason", "enforcement"}};
        if (c.hand_labels) extra["labels_edited_at"] = "2025-03-01T00:00:00.000Z";
        world.mail(id, extra);
        // Read from the row after seeding, so the save starts from the same state and edit mark
        // that the table holds.
        auto e = email::Email::from_row(world.email(id));
        analysis::Analysis a;
        a.labels = {"c_new"};
        a.action_type = "noise";
        a.work = json{{"title", "t"}, {"nextStep", nullptr}, {"dueDate", nullptr}};
        const policy::Decision d{"no_action", "ai", "AI 判定", std::nullopt};
        ASSERT_TRUE(save::save_analysis(world.remote(), e, a, d, "gv-2", c.personal)) << c.name;
        const auto row = world.email(id);
        EXPECT_EQ(row["processing_status"], "completed") << c.name;
        EXPECT_EQ(row["ai_guidance_version_id"], "gv-2") << c.name;
        EXPECT_TRUE(row["ai_force_reason"].is_null()) << c.name;
        // The decision says `no_action` for all four. The two triaging rows take it, while "open"
        // and "done" stay, since someone has already dealt with those mails.
        EXPECT_EQ(row["handling_state"], c.state_before == "triaging" ? "no_action" : c.state_before) << c.name;
        EXPECT_EQ(row.contains("state_reason") && row["state_reason"] == "AI 判定", c.state_before == "triaging") << c.name;
        EXPECT_EQ(row["ai_labels"], c.hand_labels ? json({"old"}) : json({"c_new"})) << c.name;
        EXPECT_EQ(labels_on_completion[id], row["ai_labels"]) << c.name << ": completed before its labels were written";
        // `ai_work` is filled in the analysis each time, so its absence from team rows comes from
        // the `personal` argument and not from missing data.
        EXPECT_EQ(row.contains("ai_work") && !row["ai_work"].is_null(), c.personal) << c.name;
    }
    // A "triaging" decision refreshes the reason and leaves the state.
    world.mail("keep");
    auto e = email::Email::from_row(world.email("keep"));
    // The analysis is empty, so the labels are stored as an empty array rather than null.
    ASSERT_TRUE(save::save_analysis(world.remote(), e, {}, {"triaging", "ai", "请确认", std::nullopt}, std::nullopt, false));
    EXPECT_EQ(world.email("keep")["handling_state"], "triaging");
    EXPECT_EQ(world.email("keep")["state_reason"], "请确认");
    EXPECT_EQ(world.email("keep")["ai_labels"], json::array());
}

}  // namespace
}  // namespace tidepost::screening::screen

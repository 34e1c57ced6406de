// A workflow's run from screened mail to the card on its webhook: the
// stand-in's run maker and notice job, the run list and reassignment, and
// the guarded delivery of the card (local sink, refused loopback, a sink
// that never answers, one answering too much).
#include "workflows/delivery.hpp"

#include "support/gateway_cards.hpp"
#include "workflows/fixture.hpp"
#include "workflows/runs.hpp"
#include "workflows/sink.hpp"


namespace tidepost::workflows {
namespace {

using nlohmann::json;

delivery::Options local_sink() {
    delivery::Options o;
    o.local_hosts = {"localhost"};
    o.allow_http = true;
    o.timeout = std::chrono::seconds(2);  // the sink that never answers ends sooner than the 10 s of the program
    return o;
}

TEST(Delivery, LimitsOfTheProgram) {
    delivery::Options o;
    EXPECT_EQ(o.connect_timeout, std::chrono::seconds(3));
    EXPECT_EQ(o.timeout, std::chrono::seconds(10));
    EXPECT_EQ(o.max_answer, 64u * 1024);
    EXPECT_FALSE(o.allow_http);
    EXPECT_TRUE(o.local_hosts.empty());
}

TEST(Delivery, AddressesRefusedBeforeAnyConnection) {
    Sink sink;
    delivery::Deliverer d(local_sink());
    struct Case { std::string url; std::string why; };
    const Case cases[] = {
        {fmt::format("http://127.0.0.1:{}/ok", sink.port()), "loopback, not configured as local"},
        {fmt::format("http://user:secret@localhost:{}/ok", sink.port()), "credentials in the address"},
        {fmt::format("ftp://localhost:{}/ok", sink.port()), "not http"},
        {"not a url", "no address"},
    };
    for (const auto& c : cases) {
        auto out = d.post(c.url, {{"x", 1}});
        EXPECT_FALSE(out.delivered) << c.why;
        EXPECT_EQ(out.error.find("secret"), std::string::npos) << c.why;
    }
    delivery::Options https_only = local_sink();
    https_only.allow_http = false;
    delivery::Deliverer strict(https_only);
    EXPECT_FALSE(strict.post(fmt::format("http://localhost:{}/ok", sink.port()), json::object()).delivered);
    EXPECT_TRUE(sink.bodies().empty());
    EXPECT_TRUE(d.post(fmt::format("http://localhost:{}/ok", sink.port()), json::object()).delivered);
}

class Flow : public WorkflowServer {
protected:
    Sink sink;
    Silent silent;
    testsupport::CardPoster poster{local_sink()};

    Flow() {
        testsupport::serve_workflow_notices(gw, poster.cards());
        label("orders");
        member(kCarol, "member");
    }
    std::string hook(int n, const std::string& url) { return channel(n, true, {{"encrypted_webhook_url", url}}); }
    // The screening's write of an e-mail's result.
    void screened(const std::string& id, json labels, const std::string& action) {
        server::serverdb::Query q;
        q.filter("id", "eq", id);
        ASSERT_TRUE(remote.update("email_messages", q, {{"ai_labels", labels}, {"action_type", action}, {"processing_status", "completed"}}));
    }
    void email(const std::string& id, const std::string& subject) {
        gw.seed("email_messages", {{{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"subject", subject},
                                    {"sender_name", "客户"}, {"sender_address", "buyer@example.com"},
                                    {"received_at", "2026-01-01T00:00:00.000Z"}}});
    }
};

// The run is made pending and its owner notified (a notice in the bell, a
// card to the workflow's channel); the new owner of a reassignment too.
TEST_F(Flow, AScreenedMailGetsARunAndItsReassignmentReachesTheSink) {
    auto wf = workflow(1, {{"label_keys", {"orders"}}});
    target(wf, hook(1, fmt::format("http://localhost:{}/ok", sink.port())));
    email("e1", "新订单");
    email("e2", "闲聊");
    screened("e1", {"orders"}, "reply_required");
    screened("e2", {"orders"}, "fyi");  // not for work: no run

    auto listed = runs(state, wf, request("GET"), &remote);
    auto all = body_of(listed)["runs"];
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["subject"], "新订单");
    EXPECT_EQ(all[0]["sender"], "客户");
    EXPECT_EQ(all[0]["status"], "pending");
    const std::string run_id = all[0]["id"];
    const std::string owner = rows("mail_workflow_runs").at(0)["assignee_profile_id"];
    auto notices_of = [&](const std::string& profile) {
        std::vector<json> out;
        for (const auto& n : rows("notifications"))
            if (n.value("profile_id", "") == profile) out.push_back(n);
        return out;
    };
    const auto told = notices_of(owner);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["kind"], "mail_workflow_assigned");
    EXPECT_EQ(told[0]["title"], "新订单");
    EXPECT_EQ(told[0]["link"], "/open/mail/e1");
    EXPECT_EQ(told[0]["read_at"], nullptr);
    ASSERT_TRUE(poster.wait_outcomes(1));
    ASSERT_EQ(sink.bodies().size(), 1u);
    EXPECT_EQ(json::parse(sink.bodies()[0])["assigneeProfileId"], owner);

    auto moved = reassign(state, wf, request("POST", {{"runId", run_id}, {"assigneeProfileId", kCarol}}), &remote);
    EXPECT_EQ(body_of(moved)["run"]["assigneeProfileId"], kCarol);
    ASSERT_TRUE(poster.wait_outcomes(2));
    ASSERT_EQ(sink.bodies().size(), 2u);
    auto card = json::parse(sink.bodies()[1]);
    EXPECT_EQ(card["runId"], run_id);
    EXPECT_EQ(card["subject"], "新订单");
    EXPECT_EQ(card["assigneeProfileId"], kCarol);
    EXPECT_TRUE(poster.outcomes().at(1).delivered);
    EXPECT_EQ(notices_of(kCarol).size(), 1u);
}

TEST_F(Flow, FailedDeliveriesLeaveTheRunAsItIs) {
    auto wf = workflow(1, {{"label_keys", {"orders"}}});
    target(wf, hook(1, fmt::format("http://127.0.0.1:{}/ok", sink.port())));  // loopback, not configured
    target(wf, hook(2, fmt::format("http://localhost:{}/never", silent.port())));
    target(wf, hook(3, fmt::format("http://localhost:{}/big", sink.port())));
    email("e1", "新订单");
    screened("e1", {"orders"}, "action_required");
    const std::string run_id = body_of(runs(state, wf, request("GET"), &remote))["runs"][0]["id"];

    auto moved = reassign(state, wf, request("POST", {{"runId", run_id}, {"assigneeProfileId", kCarol}}), &remote);
    ASSERT_TRUE(moved);
    ASSERT_TRUE(poster.wait_outcomes(6));  // three when the run was made, three for the reassignment
    auto outcomes = poster.outcomes();
    ASSERT_EQ(outcomes.size(), 6u);
    for (const auto& o : outcomes) EXPECT_FALSE(o.delivered) << o.host << " " << o.error;
    EXPECT_TRUE(sink.bodies().empty());
    auto run = rows("mail_workflow_runs").at(0);
    EXPECT_EQ(run["status"], "pending");
    EXPECT_EQ(run["assignee_profile_id"], kCarol);
}

}  // namespace
}  // namespace tidepost::workflows

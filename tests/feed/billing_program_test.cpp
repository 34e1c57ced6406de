// Billing end to end: the headless program syncs a real Dovecot mailbox
// against the stand-in while the organisation's AI tokens are used up, so
// the new mail is stored but not screened (the exhausted state is final);
// the owner buys a pack through the program's billing routes, the stand-in
// fulfils it, and asking for the mail to be analysed again screens it.
// The checkout is recorded as "checkout_started" at the analytics service.
#include "support/program_world.hpp"

#include <gtest/gtest.h>

namespace tidepost::feed::billing_program_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

constexpr const char* kOrg = "org-bill";
constexpr const char* kTeam = "7b7b7b7b-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "7b7b7b7b-0000-4000-8000-0000000000aa";

class BillingProgram : public ts::ProgramWorld {
protected:
    BillingProgram() : ProgramWorld("billing-program") {}
    json email(const std::string& id) { return gw.select("email_messages", {{"id.eq", id}}).at(0); }
    std::vector<json> checkouts_started() {
        std::vector<json> out;
        for (const auto& e : standin.analytics.events())
            if (e.value("event_name", "") == "checkout_started") out.push_back(e);
        return out;
    }
};

TEST_F(BillingProgram, AMailLeftUnscreenedForWantOfTokensIsScreenedOnceAPackIsBought) {
    connect({kOrg, kTeam, kMailbox, "billing@tidepost.test"});
    standin.billing.exhaust(kOrg);
    deliver(ts::plain_message("b1", "Buyer <buyer@example.com>", "询价：两台设备"));
    auto program = start_signed_in();

    // stored, and left with the exhausted state: nothing was screened
    ASSERT_TRUE(wait_for([&] { return !gw.select("email_messages", {{"processing_status.eq", "failed"}}).empty(); }, 120s))
        << gw.rows("email_messages").size() << " stored";
    const auto id = gw.rows("email_messages").at(0)["id"].get<std::string>();
    EXPECT_EQ(email(id)["processing_status"], "failed");
    const auto jobs = gw.select("email_ai_jobs", {{"email_message_id.eq", id}});
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["status"], "failed") << "the exhausted state is final: " << jobs[0].dump();
    EXPECT_EQ(jobs[0]["attempts"], 1);
    EXPECT_EQ(screened(), 0u);
    auto [refused, why] = call(*program, "POST", "/api/emails/" + id + "/analyze");
    EXPECT_EQ(refused, 402) << why.dump();
    EXPECT_EQ(why["code"], "AI_TOKEN_EXHAUSTED");

    // the owner buys a pack; the hosted page is paid and the stand-in fulfils it
    auto [overview_status, overview] = call(*program, "GET", "/api/billing/overview");
    ASSERT_EQ(overview_status, 200) << overview.dump();
    EXPECT_EQ(overview["balance"]["available"], false);
    auto [started, checkout] = call(*program, "POST", "/api/billing/checkout", {{"priceId", "price_tokens_m"}});
    ASSERT_EQ(started, 200) << checkout.dump();
    EXPECT_TRUE(checkout["url"].get<std::string>().starts_with("https://"));
    const auto sessions = standin.billing.sessions(kOrg);
    ASSERT_EQ(sessions.size(), 1u);
    const auto result = [&] {
        return call(*program, "GET", "/api/billing/checkout-result?session_id=" + sessions[0]).second.value("state", "");
    };
    EXPECT_EQ(result(), "open");
    standin.billing.advance(sessions[0]);
    EXPECT_EQ(result(), "processing");
    standin.billing.advance(sessions[0]);
    EXPECT_EQ(result(), "fulfilled");

    // analysed again, the mail is screened
    auto [queued, answer] = call(*program, "POST", "/api/emails/" + id + "/analyze");
    ASSERT_EQ(queued, 200) << answer.dump();
    ASSERT_TRUE(wait_for([&] { return email(id)["processing_status"] == "completed"; }, 120s)) << email(id).dump();
    EXPECT_EQ(screened(), 1u);

    // the checkout reached the analytics service once, with its pack and order
    ASSERT_TRUE(wait_for([&] { return !checkouts_started().empty(); }, 120s));
    const auto events = checkouts_started();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["properties"]["price_id"], "price_tokens_m");
    EXPECT_EQ(events[0]["properties"]["order_id"], checkout["orderId"]) << checkout.dump();
}

}  // namespace
}  // namespace tidepost::feed::billing_program_test

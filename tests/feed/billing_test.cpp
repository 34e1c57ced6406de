// The billing routes against the stand-in's billing workflows: who may use
// them, the bodies sent, the classification of workflow replies, the https
// rule for payment and invoice addresses, the profile's view and the mended
// profile save, and a checkout through to the tokens arriving.
#include "feed/billing.hpp"

#include "account/remote.hpp"
#include "account/shell.hpp"
#include "support/signed_in.hpp"

#include <gtest/gtest.h>

using namespace tidepost;
using nlohmann::json;
namespace ts = tidepost::testsupport;

namespace {

// The text a caller gets when a workflow reply is turned into the general 502, in place of
// whatever the workflow itself said.
constexpr const char* kUnavailable = "tidepost 服务暂时不可用，请稍后再试";

class Billing : public ::testing::Test, public ts::AliceWorld {
protected:
    static api::http::Req req(std::string method, std::string body = "", std::map<std::string, std::string> query = {}) {
        return bare_request(std::move(method), std::move(body), std::move(query));
    }
    std::vector<json> sent(const char* workflow) { return gw.workflow_bodies(workflow); }
    // Totals the bodies received by the four billing workflows since the test began. The figure
    // only grows, so a test with several rounds compares it with a count taken earlier. A workflow
    // missing from this list would go unnoticed by the checks that a refused request sends
    // nothing.
    std::size_t billing_calls() {
        std::size_t n = 0;
        for (const char* w : {"desktop-billing-overview", "desktop-billing-profile-save", "desktop-billing-checkout",
                              "desktop-billing-checkout-result"})
            n += sent(w).size();
        return n;
    }
    void answer_next(const char* workflow, int status, json body) {
        gw.inject(ts::Fault::status(gw.workflow_path(workflow), status, std::move(body)));
    }
    // What the server's AI credit check says of Alice's organisation.
    bool credit() {
        auto remote = account::remote::connect(st);
        // A failed connection, a failed call and a reply without the flag all count as no credit,
        // so only true is firm evidence that tokens are there.
        if (!remote) return false;
        // The organisation is fixed to org-a and asked about through the remote call rather than a
        // billing route, which gives a second opinion on what the overview reports.
        auto answer = remote->rpc("check_ai_token_balance", {{"p_tenant_id", "org-a"}});
        return answer && answer->value("available", false);
    }
    // Needs a successful result with a JSON body; callers assert on the result or test it first,
    // because an error has nothing here to unwrap.
    static json value(const api::http::Result& r) { return r->as_json()->value; }
    // Covers successful answers only. The status of a refusal sits in error().status instead.
    static std::uint16_t status(const api::http::Result& r) { return r->as_json()->status; }
};

TEST(BillingHttpsUrl, KeepsOnlyHttpsAddressesNormalised) {
    const struct {
        json value;
        json kept;
    } cases[] = {
        {"https://invoice.stripe.test/i/1", "https://invoice.stripe.test/i/1"},
        {"HTTPS://Invoice.Stripe.test/i/1", "https://invoice.stripe.test/i/1"},
        {"  https://invoice.stripe.test/i/1?x=1#f", "https://invoice.stripe.test/i/1?x=1#f"},
        {"http://invoice.stripe.test/i/1", nullptr},
        {"javascript:alert(1)", nullptr},
        {"https://", nullptr},
        {"invoice.stripe.test/i/1", nullptr},
        {"", nullptr},
        {5, nullptr},
        {nullptr, nullptr},
        {json::object({{"url", "https://x.test"}}), nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(feed::billing::https_url(c.value), c.kept) << c.value.dump();
}

TEST_F(Billing, AnAdministratorWhoIsNotTheOwnerIsRefusedOnEveryRoute) {
    // Carol runs the team and is an admin of org-a, the closest a user in these tests comes to
    // ownership without the tenant role "owner".
    accounts.add(json{{"email", "carol@example.com"},
                      {"profileId", "p-carol"},
                      {"teams", {{{"id", ts::kTeamA1}, {"organizationId", "org-a"}, {"name", "销售一组"},
                                  {"chainRole", "team_admin"}, {"tenantRole", "admin"}}}}});
    signed_in_as("carol@example.com");
    // One body serves both writing routes, with a field for each. Being a JSON object, it cannot
    // be turned away by the object check, so a 403 has to come from the role.
    const std::string valid = R"({"priceId": "price_tokens_s", "legalName": "x"})";
    // The routes run while this table is being built, so the sign-in has to come before it.
    const struct {
        const char* route;
        api::http::Result result;
        const char* text;
    } cases[] = {
        {"GET profile", feed::billing::profile(st), "仅账号所有者可访问"},
        {"PATCH profile", feed::billing::save_profile(st, req("PATCH", valid)), "仅账号所有者可修改账单资料"},
        {"GET overview", feed::billing::overview(st), "仅账号所有者可访问"},
        {"POST checkout", feed::billing::checkout(st, req("POST", valid)), "仅账号所有者可购买流量包"},
        {"GET checkout-result", feed::billing::checkout_result(st, req("GET", "", {{"session_id", "cs_test_1"}})),
         "仅账号所有者可访问"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.route;
        EXPECT_EQ(c.result.error().status, 403) << c.route;
        EXPECT_EQ(c.result.error().message, c.text) << c.route;
    }
    // The role is settled before anything is sent: five refused requests leave no trace at the
    // workflows.
    EXPECT_EQ(billing_calls(), 0u);
}

// Who may use the pages is decided by the active space alone: its
// organisation, and the user's role in that organisation. A personal space
// (every account gets one after its first sign-in) neither lets a
// non-owner in nor shuts the owner of the active organisation out.
TEST_F(Billing, OnlyTheOwnerOfTheActiveSpacesOrganisationIsLetIn) {
    constexpr const char* kTeam = "0e0e0e0e-0000-4000-8000-000000000001";
    // All the accounts share this one team of org-o and differ only in the two roles, so a
    // different outcome can only come from the role or from a personal space.
    const auto team = [&](const char* chain, const char* tenant) {
        return json{{"id", kTeam}, {"organizationId", "org-o"}, {"name", "O"}, {"chainRole", chain}, {"tenantRole", tenant}};
    };
    // Whoever holds a personal space is its owner, which is what makes it a trap: the admin, the
    // member and the viewer each own some organisation, just not the active one.
    const auto personal = [](const char* id, const char* org) {
        return json{{"id", id}, {"organizationId", org}, {"chainRole", "team_admin"}, {"tenantRole", "owner"}};
    };
    // Without a personal space the key is left out altogether instead of being set to null.
    const auto user = [](const char* email, json teams, json own = nullptr) {
        json u = {{"email", email}, {"profileId", std::string("p-") + email}, {"teams", std::move(teams)}};
        if (!own.is_null()) u["personal"] = std::move(own);
        return u;
    };
    accounts.add(user("owner@o.test", {team("team_admin", "owner")}));
    accounts.add(user("owner2@o.test", {team("team_admin", "owner")},
                      personal("0e0e0e0e-0000-4000-8000-0000000000a1", "org-own-2")));
    accounts.add(user("admin@o.test", {team("team_admin", "admin")},
                      personal("0e0e0e0e-0000-4000-8000-0000000000a2", "org-own-3")));
    accounts.add(user("member@o.test", {team("member", "member")},
                      personal("0e0e0e0e-0000-4000-8000-0000000000a3", "org-own-4")));
    accounts.add(user("viewer@o.test", {team("viewer", "member")},
                      personal("0e0e0e0e-0000-4000-8000-0000000000a4", "org-own-5")));
    // Two profiles with different names show which organisation was read: owner2 must see the one
    // of org-o, not the one of her personal org-own-2.
    gw.seed("organization_billing_profiles", {{{"organization_id", "org-o"}, {"legal_name", "O 有限公司"}},
                                              {{"organization_id", "org-own-2"}, {"legal_name", "自己的"}}});

    const std::string allowed = "200";
    // Same order as the answers gathered below: profile, save, overview, checkout, checkout
    // result. The texts differ by route, so a swapped message shows up too.
    const std::vector<std::string> refused = {"403 仅账号所有者可访问", "403 仅账号所有者可修改账单资料",
                                              "403 仅账号所有者可访问", "403 仅账号所有者可购买流量包",
                                              "403 仅账号所有者可访问"};
    const struct {
        const char* who;
        std::string email;
        const char* space;
        bool owner;
    } cases[] = {
        {"owner of the active team's organisation, no personal space", "owner@o.test", kTeam, true},
        {"the same with a personal space of another organisation", "owner2@o.test", kTeam, true},
        {"administrator of the organisation", "admin@o.test", kTeam, false},
        {"member", "member@o.test", kTeam, false},
        {"viewer", "viewer@o.test", kTeam, false},
        {"owner of her personal organisation in another organisation's space", "alice@example.com", ts::kTeamB1, false},
    };
    // Flattens an answer into one comparable string: a success becomes "200", a refusal becomes
    // status and message, such as "403 仅账号所有者可访问".
    const auto text = [](const api::http::Result& r) {
        return r ? std::to_string(status(r)) : std::to_string(r.error().status) + " " + r.error().message;
    };
    for (const auto& c : cases) {
        signed_in_as(c.email);
        // All cases run on the same st, so the cache is cleared and the active space set again
        // after each sign-in and before the first route call; otherwise an earlier account's state
        // could decide the answer.
        account::shell::clear_cache(st);
        account::shell::save_active_space_id(st.db, std::string(c.space));
        // Taken anew for each case because the count carries over. The first owner moves it from 0
        // to 4, the second from 4 to 8, and the refused cases must leave it at 8.
        const auto calls = billing_calls();
        // Saves the same legal name that was seeded, so the second owner's read still finds the
        // expected name after the first owner's save.
        const json save = {{"legalName", "O 有限公司"}, {"countryCode", "CN"}, {"billingEmail", "bill@o.test"}};
        auto read = feed::billing::profile(st);
        auto saved = feed::billing::save_profile(st, req("PATCH", save.dump()));
        auto books = feed::billing::overview(st);
        auto bought = feed::billing::checkout(st, req("POST", R"({"priceId": "price_tokens_s"})"));
        // An owner asks about the session just opened, which is why the state must be "open". A
        // refused user has no session, so a made-up id stands in; the refusal must come
        // regardless.
        const std::string session = bought ? value(bought).value("sessionId", "") : "cs_test_1";
        auto result = feed::billing::checkout_result(st, req("GET", "", {{"session_id", session}}));
        const std::vector<std::string> answers = {text(read), text(saved), text(books), text(bought), text(result)};
        if (c.owner) {
            EXPECT_EQ(answers, std::vector<std::string>(5, allowed)) << c.who;
            if (read) {
                EXPECT_EQ(value(read)["profile"]["legalName"], "O 有限公司") << c.who;
            }
            if (result) {
                EXPECT_EQ(value(result)["state"], "open") << c.who;
            }
            // Five routes but four calls: reading the profile goes through none of the counted
            // workflows.
            EXPECT_EQ(billing_calls(), calls + 4) << c.who;
        } else {
            EXPECT_EQ(answers, refused) << c.who;
            EXPECT_EQ(billing_calls(), calls) << c.who;
        }
    }
}

TEST_F(Billing, ABodyThatIsNoObjectIsRefusedWithoutACall) {
    // An array, null and a string are valid JSON but no objects; the empty body and the bare word
    // do not parse at all. Both kinds get the same 400 and message.
    for (const char* body : {"[1, 2]", "", "price", "null", "\"x\""}) {
        auto save = feed::billing::save_profile(st, req("PATCH", body));
        auto buy = feed::billing::checkout(st, req("POST", body));
        for (const auto* r : {&save, &buy}) {
            ASSERT_FALSE(*r) << body;
            EXPECT_EQ(r->error().status, 400) << body;
            EXPECT_EQ(r->error().message, "请求内容必须是 JSON 对象") << body;
        }
    }
    EXPECT_EQ(billing_calls(), 0u);
}

// A missing or non-text priceId does not stop the request: it is sent on as an empty price_id. The
// results are dropped because only the bodies matter here.
TEST_F(Billing, CheckoutSendsThePriceIdOrAnEmptyOne) {
    (void)feed::billing::checkout(st, req("POST", "{}"));
    (void)feed::billing::checkout(st, req("POST", R"({"priceId": 5})"));
    (void)feed::billing::checkout(st, req("POST", R"({"priceId": "price_tokens_m", "space_id": "x"})"));
    auto bodies = sent("desktop-billing-checkout");
    // Three bodies for three calls, in call order, so the index below matches the request above.
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0]["price_id"], "");
    EXPECT_EQ(bodies[1]["price_id"], "");
    EXPECT_EQ(bodies[2]["price_id"], "price_tokens_m");
    EXPECT_FALSE(bodies[2].contains("space_id"));  // nothing remembered: the server's default space
}

TEST_F(Billing, CheckoutPassesOnlyAnHttpsPaymentPage) {
    const struct {
        std::string url;
        bool taken;
    } cases[] = {
        {"https://checkout.stripe.test/c/pay/cs_test_a1", true},
        {"http://checkout.stripe.test/c/pay/cs_test_a1", false},
        {"HTTPS://checkout.stripe.test/c/pay/cs_test_a1", false},
        {"https:/checkout.stripe.test", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The reply is a success in every other respect, so the address alone decides the outcome.
        answer_next("desktop-billing-checkout", 200, {{"success", true}, {"url", c.url}, {"orderId", "ord-1"}});
        auto r = feed::billing::checkout(st, req("POST", R"({"priceId": "price_tokens_s"})"));
        if (c.taken) {
            ASSERT_TRUE(r) << c.url;
            // Comparing the whole object shows that the success flag is not passed on and that
            // clientSecret repeats the payment address.
            EXPECT_EQ(value(r), (json{{"url", c.url}, {"orderId", "ord-1"}, {"clientSecret", c.url}})) << c.url;
            continue;
        }
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().status, 502) << c.url;
        EXPECT_EQ(r.error().message, "暂时无法创建支付，请稍后重试。") << c.url;
        EXPECT_EQ(r.error().code, "STRIPE_OPERATION_FAILED") << c.url;
    }
    // A reply with no address at all ends in the same error as one with a bad address.
    answer_next("desktop-billing-checkout", 200, {{"success", true}, {"orderId", "ord-1"}});
    auto no_url = feed::billing::checkout(st, req("POST", R"({"priceId": "price_tokens_s"})"));
    ASSERT_FALSE(no_url);
    EXPECT_EQ(no_url.error().code, "STRIPE_OPERATION_FAILED");
}

// Success takes both a 2xx status and a success flag that is the boolean true; the text "true"
// does not count. A failure with one of the listed codes and a message keeps all three parts.
// Otherwise a 409 keeps its status and message but loses its code, and a 500 becomes the general
// 502.
TEST_F(Billing, WorkflowRepliesAreClassified) {
    const struct {
        int status;
        json body;
        int answer;                        // status of the answer or of the error
        std::string error;                 // empty: a success
        std::optional<std::string> code;
    } cases[] = {
        {200, {{"success", true}, {"state", "open"}}, 200, "", std::nullopt},
        {201, {{"success", true}, {"state", "open"}}, 201, "", std::nullopt},
        {503, {{"success", false}, {"code", "STRIPE_NOT_CONFIGURED"}, {"error", "支付还没配置"}}, 503, "支付还没配置",
         "STRIPE_NOT_CONFIGURED"},
        {402, {{"success", false}, {"code", "STRIPE_OPERATION_FAILED"}, {"error", "卡被拒绝"}}, 402, "卡被拒绝",
         "STRIPE_OPERATION_FAILED"},
        {500, {{"success", false}, {"code", "BILLING_RETURN_URL_MISSING"}, {"error", "缺少回跳地址"}}, 500,
         "缺少回跳地址", "BILLING_RETURN_URL_MISSING"},
        // an empty message leaves the code path: the general mapping
        {400, {{"success", false}, {"code", "STRIPE_NOT_CONFIGURED"}, {"error", ""}}, 502, kUnavailable, std::nullopt},
        {503, {{"success", false}, {"code", "STRIPE_NOT_CONFIGURED"}, {"error", ""}}, 502, kUnavailable, std::nullopt},
        {409, {{"success", false}, {"code", "OTHER"}, {"error", "订单状态不对"}}, 409, "订单状态不对", std::nullopt},
        {500, {{"success", false}, {"error", "崩了"}}, 502, kUnavailable, std::nullopt},
        {200, {{"state", "open"}}, 502, kUnavailable, std::nullopt},
        {200, {{"success", "true"}}, 502, kUnavailable, std::nullopt},
        {500, {{"success", true}}, 502, kUnavailable, std::nullopt},
        {200, {{"success", true}, {"code", 50001}}, 502, "", std::nullopt},  // a gateway fault: some 502
    };
    for (const auto& c : cases) {
        answer_next("desktop-billing-checkout-result", c.status, c.body);
        // The blanks around the id are deliberate: the check after the loop expects them to be
        // trimmed before sending.
        auto r = feed::billing::checkout_result(st, req("GET", "", {{"session_id", "  cs_test_x  "}}));
        const auto what = c.body.dump();
        // An empty error text is not enough to mean success, since the last row also leaves it
        // empty; its 502 sends it on to the failure checks.
        if (c.error.empty() && c.answer < 300) {
            ASSERT_TRUE(r) << what;
            EXPECT_EQ(status(r), c.answer) << what;
            EXPECT_EQ(value(r), (json{{"state", "open"}})) << what;
            continue;
        }
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().status, c.answer) << what;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().message, c.error) << what;
        }
        // Compared in every failing row, so an unlisted code such as "OTHER" must be gone from the
        // error, not merely ignored.
        EXPECT_EQ(r.error().code, c.code) << what;
    }
    // Looks at every body sent in the loop, including those whose reply was turned into an error.
    for (const auto& b : sent("desktop-billing-checkout-result")) EXPECT_EQ(b["session_id"], "cs_test_x");
}

TEST_F(Billing, OverviewCleansInvoiceLinksAndTheProfile) {
    auto seeded = feed::billing::overview(st);
    ASSERT_TRUE(seeded);
    const json books = value(seeded);
    std::map<std::string, json> orders;
    // Keyed by id so that the checks do not depend on the order of the list.
    for (const auto& o : books["orders"]) orders[o["id"].get<std::string>()] = o;
    EXPECT_EQ(orders["ord-active"]["hostedInvoiceUrl"], "https://invoice.stripe.test/i/acct_1/inv_active");
    EXPECT_EQ(orders["ord-active"]["invoicePdfUrl"], "https://invoice.stripe.test/i/acct_1/inv_active/pdf");
    // The two links of an order are judged separately: losing the hosted page does not cost the
    // order its PDF link.
    EXPECT_EQ(orders["ord-used"]["hostedInvoiceUrl"], nullptr);
    EXPECT_EQ(orders["ord-used"]["invoicePdfUrl"], "https://invoice.stripe.test/i/acct_1/inv_used/pdf");
    EXPECT_EQ(value(seeded)["profile"], nullptr);
    EXPECT_TRUE(value(seeded)["balance"]["available"]);

    // A deliberately misshapen reply: links that are a number or no address, an order that is
    // plain text, and a profile with a wrong type and an extra field.
    answer_next("desktop-billing-overview", 200,
                {{"success", true},
                 {"orders", {{{"id", "a"}, {"hostedInvoiceUrl", 5}}, {{"id", "b"}, {"invoicePdfUrl", "not a url"}}, "odd"}},
                 {"profile", {{"legal_name", "某某有限公司"}, {"country_code", 86}, {"city", "上海"}, {"extra", 1}}}});
    auto shaped = feed::billing::overview(st);
    ASSERT_TRUE(shaped);
    // Both link keys are present afterwards, null where the link was unusable or absent. The entry
    // "odd" passes through unchanged.
    EXPECT_EQ(value(shaped)["orders"],
              json::parse(R"([{"id":"a","hostedInvoiceUrl":null,"invoicePdfUrl":null},
                              {"id":"b","invoicePdfUrl":null,"hostedInvoiceUrl":null},"odd"])"));
    // Names change from legal_name style to legalName and unknown fields are dropped. Name,
    // country and first address line fall back to "", so the number 86 becomes an empty
    // countryCode; the other fields fall back to null.
    EXPECT_EQ(value(shaped)["profile"], json::parse(R"({"legalName":"某某有限公司","countryCode":"","taxIdType":null,
        "taxIdValue":null,"addressLine1":"","addressLine2":null,"city":"上海","state":null,"postalCode":null,
        "billingEmail":null,"contactName":null})"));

    // Parts the workflow leaves out still appear in the answer as null, so a reader finds all
    // three keys each time.
    answer_next("desktop-billing-overview", 200, {{"success", true}, {"balance", nullptr}});
    auto bare = feed::billing::overview(st);
    ASSERT_TRUE(bare);
    EXPECT_EQ(value(bare), (json{{"balance", nullptr}, {"orders", nullptr}, {"profile", nullptr}}));
}

TEST_F(Billing, TheProfileSaveCannotNameAnotherSpace) {
    // Alice works in her team of org-a; the page names a team of org-b
    account::shell::save_active_space_id(st.db, std::string(ts::kTeamA1));
    // No profile saved yet is a normal answer holding null, not an error.
    auto none = feed::billing::profile(st);
    ASSERT_TRUE(none);
    EXPECT_EQ(value(none), (json{{"profile", nullptr}}));

    const json body = {{"legalName", "阿丽丝贸易"}, {"countryCode", "CN"}, {"billingEmail", "bill@example.com"},
                       {"space_id", ts::kTeamB1}, {"access_token", "someone-elses"}};
    auto saved = feed::billing::save_profile(st, req("PATCH", body.dump()));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(value(saved)["profile"]["legalName"], "阿丽丝贸易");
    auto bodies = sent("desktop-billing-profile-save");
    ASSERT_EQ(bodies.size(), 1u);
    // The posted space_id and access_token are both overwritten on the way out, while the ordinary
    // fields pass through. Without that, the save would act on the team of org-b.
    EXPECT_EQ(bodies[0]["space_id"], ts::kTeamA1);
    EXPECT_NE(bodies[0]["access_token"], "someone-elses");
    EXPECT_EQ(bodies[0]["legalName"], "阿丽丝贸易");

    auto read = feed::billing::profile(st);
    ASSERT_TRUE(read);
    EXPECT_EQ(value(read)["profile"]["countryCode"], "CN");
    EXPECT_EQ(value(read)["profile"]["billingEmail"], "bill@example.com");
    EXPECT_EQ(value(read)["profile"]["addressLine1"], "");
    // Checks the stored rows as well as the body sent: nothing was written for the other
    // organisation.
    EXPECT_TRUE(gw.select("organization_billing_profiles", {{"organization_id.eq", "org-b"}}).empty());

    // Name and country are given and only the billing email is missing, so the refusal has to be
    // the one about the email.
    auto refused = feed::billing::save_profile(st, req("PATCH", R"({"legalName": "x", "countryCode": "CN"})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().message, "请填写正确的账单邮箱");
}

TEST_F(Billing, ACheckoutPaidThroughRestoresTheBalance) {
    standin.billing.exhaust("org-a");
    auto before = feed::billing::overview(st);
    ASSERT_TRUE(before);
    EXPECT_EQ(value(before)["balance"]["available"], false);
    EXPECT_FALSE(credit());

    auto started = feed::billing::checkout(st, req("POST", R"({"priceId": "price_tokens_m"})"));
    ASSERT_TRUE(started);
    const std::string url = value(started)["clientSecret"];
    auto sessions = standin.billing.sessions("org-a");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_NE(url.find(sessions[0]), std::string::npos);

    // Gives the answer's body, or the error message as a plain JSON string. Looking up "state" in
    // such a string throws, so a failed request also fails the test.
    auto ask = [&] {
        auto r = feed::billing::checkout_result(st, req("GET", "", {{"session_id", sessions[0]}}));
        return r ? value(r) : json(r.error().message);
    };
    EXPECT_EQ(ask()["state"], "open");
    // Each advance moves the session one step, from open to processing and then to fulfilled. The
    // state is asked for in between so that no step can be skipped unseen.
    standin.billing.advance(sessions[0]);
    EXPECT_EQ(ask()["state"], "processing");
    standin.billing.advance(sessions[0]);
    auto done = ask();
    EXPECT_EQ(done["state"], "fulfilled");
    EXPECT_EQ(done["tokensGranted"], 5'000'000);
    EXPECT_TRUE(done["periodEnd"].is_string());

    // Only now may the credit check turn true; it was false before the checkout.
    EXPECT_TRUE(credit());
    auto after = feed::billing::overview(st);
    ASSERT_TRUE(after);
    EXPECT_EQ(value(after)["balance"]["available"], true);
    // The balance was used up beforehand, so what remains equals exactly the 5,000,000 tokens
    // granted.
    EXPECT_EQ(value(after)["balance"]["remaining"], 5'000'000);
    EXPECT_EQ(value(after)["orders"][0]["status"], "fulfilled");

    // A session id that was never opened gives a 404 error rather than an answer with some state.
    auto unknown = feed::billing::checkout_result(st, req("GET", "", {{"session_id", "cs_test_nobody"}}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().status, 404);
}

}  // namespace

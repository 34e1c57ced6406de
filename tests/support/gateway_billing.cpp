/*
 * Plays the billing service from in-memory books, one set per organisation, seeded when first
 * asked for. Each workflow passes through one wrapper that checks the caller is an owner, takes
 * the lock, serves a scripted refusal if one waits, and only then runs the handler. A checkout
 * adds an open order and a session; advancing the session twice fulfils it, which adds a token
 * period, completes the order and switches the organisation's credit on. Tests drive the same
 * steps through the public methods or the control route.
 */
#include "support/gateway_billing.hpp"

#include "core/util.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace tidepost::testsupport {

using json = nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

constexpr auto kDay = std::chrono::hours(24);

// A negative offset gives a time in the past. Period ends are later compared as text, so they all
// have to be written through this one format.
std::string at(Clock::duration from_now) { return core::util::iso_millis(Clock::now() + from_now); }

// The packs on sale: price id, names, tokens, price in fen.
json packs() {
    // Amounts are in fen, so 4900 is 49 yuan. Checkout copies tokens, price and names from this
    // list and takes nothing but the price id from the request.
    auto pack = [](const char* id, const char* zh, const char* en, std::int64_t tokens, std::int64_t fen, bool recommended) {
        return json{{"priceId", id},
                    {"nameZh", zh},
                    {"nameEn", en},
                    {"descriptionZh", "适合日常收发"},
                    {"descriptionEn", "For everyday mail"},
                    {"recommended", recommended},
                    {"unitAmount", fen},
                    {"currency", "cny"},
                    {"tokens", tokens}};
    };
    return json::array({pack("price_tokens_s", "基础包", "Starter pack", 1'000'000, 4900, false),
                        pack("price_tokens_m", "标准包", "Standard pack", 5'000'000, 19900, true),
                        pack("price_tokens_l", "大容量包", "Large pack", 20'000'000, 69900, false)});
}

}  // namespace

// `mu` guards the books, sessions, refusals and the auto-advance switch. The member functions that
// touch these take no lock themselves and expect the caller to hold it; the mutex is not
// recursive, so locking again inside them would hang.
struct Billing::State {
    struct Period {
        std::string source;  // "free" or "purchase"
        std::string start, end;
        std::int64_t granted = 0, remaining = 0;
    };
    // `state` moves from "open" to "processing" to "fulfilled" and never back. `period_end` stays
    // empty until the last step, and the result workflow shows that as null.
    struct Session {
        std::string id, organization_id, order_id, price_id, state = "open";
        std::int64_t tokens = 0;
        std::string period_end;
    };
    struct Books {
        std::vector<Period> periods;
        std::vector<json> orders;  // newest first
    };
    // One scripted refusal, used up by the next owner's call to its workflow.
    struct Refusal {
        std::string code, error;
        int status = 400;
    };

    // Neither pointer is owned: the gateway and the accounts must live as long as calls can
    // arrive.
    Gateway* gateway = nullptr;
    Accounts* accounts = nullptr;
    mutable std::mutex mu;
    std::map<std::string, Books> books;  // organisation -> books
    std::map<std::string, Session> sessions;
    std::map<std::string, Refusal> refusals;  // workflow -> next refusal
    bool auto_advance = false;

    // The seeded books: a free monthly grant and a bought period ending in
    // 20 days; orders fulfilled (active, used up, expired, partly revoked),
    // refunded, failed and still open, with invoice links over https, over
    // plain http and with the scheme in capitals.
    Books& of(const std::string& org) {
        // The books are built once per organisation and then only changed, so a test's purchases
        // and exhausted periods last. Inserting into a std::map leaves references to other entries
        // valid, so the returned reference survives the seeding of another organisation.
        auto it = books.find(org);
        if (it != books.end()) return it->second;
        Books b;
        // Together the two periods grant 5,200,000 tokens with 1,384,567 left, so a fresh balance
        // reports 3,815,433 used.
        b.periods.push_back({"free", at(-10 * kDay), at(20 * kDay), 200'000, 150'000});
        b.periods.push_back({"purchase", at(-345 * kDay), at(20 * kDay), 5'000'000, 1'234'567});
        // `ago` is a positive age that is negated here, while `ends` counts from now and may be
        // negative for a period that is over.
        auto order = [](const char* id, Clock::duration ago, const char* zh, const char* en, const char* status,
                        std::int64_t tokens, std::int64_t remaining, std::int64_t fen, Clock::duration ends) {
            return json{{"id", id},
                        {"createdAt", at(-ago)},
                        {"kind", "token_pack"},
                        {"nameZh", zh},
                        {"nameEn", en},
                        {"status", status},
                        {"periodEnd", at(ends)},
                        {"remaining", remaining},
                        {"tokens", tokens},
                        {"amount", fen},
                        {"currency", "cny"},
                        {"amountRefunded", 0},
                        {"tokensRevoked", 0},
                        {"hostedInvoiceUrl", nullptr},
                        {"invoicePdfUrl", nullptr}};
        };
        // Bought 345 days ago and ending in 20, which makes 365 days, with the same remainder as
        // the purchased period above. The two are separate copies: changing the period does not
        // change the order.
        auto active = order("ord-active", 345 * kDay, "标准包", "Standard pack", "fulfilled", 5'000'000, 1'234'567, 19900, 20 * kDay);
        active["hostedInvoiceUrl"] = "https://invoice.stripe.test/i/acct_1/inv_active";
        active["invoicePdfUrl"] = "HTTPS://invoice.stripe.test/i/acct_1/inv_active/pdf";
        auto used = order("ord-used", 200 * kDay, "基础包", "Starter pack", "fulfilled", 1'000'000, 0, 4900, 165 * kDay);
        used["hostedInvoiceUrl"] = "http://invoice.stripe.test/i/acct_1/inv_used";
        used["invoicePdfUrl"] = "https://invoice.stripe.test/i/acct_1/inv_used/pdf";
        // 500 days old with a 365-day term, so it ended 135 days ago with 300,000 tokens unspent.
        // No period stands behind it, so those tokens do not enter the balance.
        auto expired = order("ord-expired", 500 * kDay, "基础包", "Starter pack", "fulfilled", 1'000'000, 300'000, 4900, -135 * kDay);
        auto refunded = order("ord-refunded", 90 * kDay, "基础包", "Starter pack", "refunded", 1'000'000, 0, 4900, 275 * kDay);
        refunded["amountRefunded"] = 4900;
        refunded["tokensRevoked"] = 1'000'000;
        auto failed = order("ord-failed", 30 * kDay, "大容量包", "Large pack", "failed", 20'000'000, 0, 69900, 335 * kDay);
        // This open order has no session behind it, so it can be neither advanced nor listed by
        // `sessions`.
        auto open = order("ord-open", 2 * kDay, "标准包", "Standard pack", "open", 5'000'000, 0, 19900, 363 * kDay);
        b.orders = {open, failed, refunded, active, used, expired};
        return books.emplace(org, std::move(b)).first->second;
    }

    json balance(const std::string& org) {
        auto& b = of(org);
        std::int64_t granted = 0, remaining = 0;
        json periods = json::array();
        const auto now = core::util::iso_millis(Clock::now());
        for (const auto& p : b.periods) {
            // A period that has ended drops out of the totals and the list alike; one ending at
            // this very millisecond still counts.
            if (p.end < now) continue;
            granted += p.granted;
            remaining += p.remaining;
            periods.push_back({{"source", p.source},
                               {"periodStart", p.start},
                               {"periodEnd", p.end},
                               {"granted", p.granted},
                               {"remaining", p.remaining}});
        }
        return {{"granted", granted},
                {"used", granted - remaining},
                {"remaining", remaining},
                {"available", remaining > 0},
                {"periods", periods}};
    }

    // The caller's organisation when the caller owns the space's organisation.
    std::optional<std::string> owner(const Call& call) const {
        // A caller without a membership and a member who is not an owner both give no
        // organisation, and the wrapper answers 403 to either.
        auto member = accounts->member_of(call);
        if (!member || member->tenant_role != "owner") return std::nullopt;
        return member->organization_id;
    }

    std::optional<Answer> refusal(const std::string& workflow) {
        auto it = refusals.find(workflow);
        if (it == refusals.end()) return std::nullopt;
        // Copied before the erase, which destroys the stored entry. Erasing is what makes the
        // refusal count once.
        auto r = it->second;
        refusals.erase(it);
        return Answer::json({{"success", false}, {"code", r.code}, {"error", r.error}}, r.status);
    }

    // Moves a session one step per call. A fulfilled session falls through both branches, so
    // further calls return "fulfilled" without granting the tokens again.
    std::string advance(Session& s) {
        if (s.state == "open") {
            s.state = "processing";
        } else if (s.state == "processing") {
            s.state = "fulfilled";
            // The same end time goes into the session, the new period and the order, so the three
            // answers that show it agree.
            s.period_end = at(365 * kDay);
            auto& b = of(s.organization_id);
            b.periods.push_back({"purchase", at(std::chrono::seconds(0)), s.period_end, s.tokens, s.tokens});
            for (auto& o : b.orders)
                if (o["id"] == s.order_id) {
                    o["status"] = "fulfilled";
                    o["remaining"] = s.tokens;
                    o["periodEnd"] = s.period_end;
                    o["hostedInvoiceUrl"] = "https://invoice.stripe.test/i/acct_1/" + s.order_id;
                    o["invoicePdfUrl"] = "https://invoice.stripe.test/i/acct_1/" + s.order_id + "/pdf";
                }
            // Runs with `mu` held, so the accounts must not call back into this object from here.
            accounts->set_credit(s.organization_id, true);
        }
        return s.state;
    }
};

Billing::Billing(Gateway& gw, Accounts& accounts) : state_(std::make_shared<State>()) {
    state_->gateway = &gw;
    state_->accounts = &accounts;
    // The handlers hold the state weakly: once the Billing object is destroyed they answer 404
    // instead of keeping its books alive.
    std::weak_ptr<State> weak = state_;
    // Wraps a handler with the checks common to the four workflows. `workflow` is kept as a bare
    // pointer, so it has to be a string literal or something that lives as long.
    auto owned = [weak](const char* workflow, auto fn) {
        return [weak, workflow, fn](const Call& raw) -> Answer {
            // Works on a copy because a body that is not an object is replaced by an empty one,
            // which lets the handlers look up members without checking first.
            Call call = raw;
            if (!call.body.is_object()) call.body = json::object();
            auto s = weak.lock();
            if (!s) return Answer::json({{"error", "WORKFLOW_NOT_FOUND"}}, 404);
            // the caller's roles come from the accounts, outside this lock
            auto org = s->owner(call);
            std::lock_guard lock(s->mu);
            if (!org) return Answer::refused(403, "仅账号所有者可访问");
            // Comes after the owner check, so a call from someone else does not use up the refusal
            // meant for the owner.
            if (auto refused = s->refusal(workflow)) return *refused;
            return fn(*s, call, *org);
        };
    };
    gw.on_workflow("desktop-billing-overview", owned("desktop-billing-overview", [](State& s, const Call&, const std::string& org) {
        json profile;
        // `profile` stays null when the organisation has saved none.
        for (const auto& row : s.gateway->select("organization_billing_profiles", {{"organization_id.eq", org}})) profile = row;
        return Answer::json({{"success", true},
                             {"balance", s.balance(org)},
                             {"packs", packs()},
                             {"orders", s.of(org).orders},
                             {"freePlan", {{"monthlyTokens", 200'000}, {"nextGrantAt", at(20 * kDay)}}},
                             {"legacySubscription", nullptr},
                             {"profile", profile}});
    }));
    gw.on_workflow("desktop-billing-profile-save", owned("desktop-billing-profile-save", [](State& s, const Call& call, const std::string& org) {
        const json& b = call.body;
        auto text = [&](const char* name) { return std::string(core::util::trim(text_of(b, name))); };
        // Both checks run before anything is written, so a refused save leaves the old profile in
        // place. The e-mail only needs an '@'.
        if (text("countryCode").empty()) return Answer::refused(400, "请选择国家或地区");
        if (text("billingEmail").find('@') == std::string::npos) return Answer::refused(400, "请填写正确的账单邮箱");
        json row = {{"organization_id", org}};
        const std::pair<const char*, const char*> fields[] = {
            {"legalName", "legal_name"},       {"countryCode", "country_code"}, {"taxIdType", "tax_id_type"},
            {"taxIdValue", "tax_id_value"},    {"addressLine1", "address_line1"}, {"addressLine2", "address_line2"},
            {"city", "city"},                  {"state", "state"},             {"postalCode", "postal_code"},
            {"billingEmail", "billing_email"}, {"contactName", "contact_name"}};
        json profile = json::object();
        // Each field goes under its column name into the row and under its member name into the
        // answer: " Oslo " as "city" is stored and returned as "Oslo". An absent or non-text field
        // becomes null, so a save replaces the whole profile and does not merge with the old one;
        // blank text stays "".
        for (const auto& [member, column] : fields) {
            auto value = b.contains(member) && b[member].is_string() ? json(std::string(core::util::trim(b[member].get<std::string>())))
                                                                     : json(nullptr);
            row[column] = value;
            profile[member] = value;
        }
        s.gateway->update("organization_billing_profiles", [&](std::vector<json>& rows) {
            // Removing the old row before adding the new one keeps one profile per organisation.
            std::erase_if(rows, [&](const json& r) { return r.value("organization_id", "") == org; });
            rows.push_back(row);
        });
        return Answer::json({{"success", true}, {"profile", profile}});
    }));
    gw.on_workflow("desktop-billing-checkout", owned("desktop-billing-checkout", [](State& s, const Call& call, const std::string& org) {
        const auto price = text_of(call.body, "price_id");
        json chosen;
        for (const auto& p : packs())
            if (p["priceId"] == price) chosen = p;
        if (chosen.is_null()) return Answer::refused(400, "没有这个流量包");
        State::Session session;
        // The second part starts at character 24 of a new id; substr throws if the id is shorter
        // than that.
        session.id = "cs_test_" + core::util::new_id().substr(0, 8) + "_" + core::util::new_id().substr(24);
        session.organization_id = org;
        session.order_id = "ord-" + core::util::new_id().substr(0, 8);
        session.price_id = price;
        session.tokens = chosen["tokens"].get<std::int64_t>();
        // Goes to the front because the list is shown newest first. For an organisation not seen
        // before, this also seeds the books, and the new order lands above the seeded ones.
        s.of(org).orders.insert(s.of(org).orders.begin(),
                                json{{"id", session.order_id},
                                     {"createdAt", at(std::chrono::seconds(0))},
                                     {"kind", "token_pack"},
                                     {"nameZh", chosen["nameZh"]},
                                     {"nameEn", chosen["nameEn"]},
                                     {"status", "open"},
                                     {"periodEnd", nullptr},
                                     {"remaining", 0},
                                     {"tokens", session.tokens},
                                     {"amount", chosen["unitAmount"]},
                                     {"currency", chosen["currency"]},
                                     {"amountRefunded", 0},
                                     {"tokensRevoked", 0},
                                     {"hostedInvoiceUrl", nullptr},
                                     {"invoicePdfUrl", nullptr}});
        s.sessions[session.id] = session;
        return Answer::json({{"success", true},
                             {"url", "https://checkout.stripe.test/c/pay/" + session.id + "#fidkdWxOYHwnPyd1blpxYHZxWjA0"},
                             {"orderId", session.order_id},
                             {"sessionId", session.id}});
    }));
    gw.on_workflow("desktop-billing-checkout-result", owned("desktop-billing-checkout-result", [](State& s, const Call& call, const std::string& org) {
        const auto id = text_of(call.body, "session_id");
        if (id.empty()) return Answer::refused(400, "缺少支付会话编号");
        auto it = s.sessions.find(id);
        // Another organisation's session gets the same 404 as an unknown one.
        if (it == s.sessions.end() || it->second.organization_id != org) return Answer::refused(404, "没有找到这次支付");
        // Advances before the state is read, so with the switch on the first poll answers
        // "processing" and the second "fulfilled".
        if (s.auto_advance) s.advance(it->second);
        const auto& session = it->second;
        json answer = {{"success", true}, {"state", session.state}, {"orderId", session.order_id}};
        answer["tokensGranted"] = session.state == "fulfilled" ? json(session.tokens) : json(nullptr);
        answer["periodEnd"] = session.period_end.empty() ? json(nullptr) : json(session.period_end);
        return Answer::json(answer);
    }));
}

Billing::~Billing() = default;

// Empty text means an unknown session; a real state is never empty, and the control route relies
// on that to answer 404.
std::string Billing::advance(const std::string& session_id) {
    std::lock_guard lock(state_->mu);
    auto it = state_->sessions.find(session_id);
    return it == state_->sessions.end() ? std::string() : state_->advance(it->second);
}

void Billing::set_auto_advance(bool on) {
    std::lock_guard lock(state_->mu);
    state_->auto_advance = on;
}

// Empties the periods under the lock, then releases it before telling the accounts. Orders keep
// their own "remaining", and a later fulfilled purchase switches the credit on again.
void Billing::exhaust(const std::string& organization_id) {
    {
        std::lock_guard lock(state_->mu);
        for (auto& p : state_->of(organization_id).periods) p.remaining = 0;
    }
    state_->accounts->set_credit(organization_id, false);
}

void Billing::refuse_next(const std::string& workflow, const std::string& code, const std::string& error, int status) {
    std::lock_guard lock(state_->mu);
    // A second refusal for the same workflow replaces the one still waiting; other workflows keep
    // theirs.
    state_->refusals[workflow] = {code, error, status};
}

std::vector<std::string> Billing::sessions(const std::string& organization_id) const {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> out;
    // Orders run newest first and each match is put at the front, so the result is oldest first:
    // orders o2, o1 with sessions s2, s1 give s1, s2. Seeded orders match no session and add
    // nothing.
    for (const auto& order : state_->of(organization_id).orders)
        for (const auto& [id, s] : state_->sessions)
            if (s.order_id == order["id"]) out.insert(out.begin(), id);
    return out;
}

void Billing::serve_control(Gateway& gw) {
    // Captures `this`, unlike the workflows, so the Billing object must outlive any request to
    // this route. It takes no lock itself, because the methods it calls do.
    gw.on_route("POST", "/control/billing", [this](const Logged& request) {
        auto body = json::parse(request.body, nullptr, false);
        if (!body.is_object()) return Answer::refused(400, "body is not a JSON object");
        // One action per request: "advance" wins over "exhaust", and that over "refuse", when a
        // body carries several.
        if (auto id = text_of(body, "advance"); !id.empty()) {
            auto state = advance(id);
            if (state.empty()) return Answer::refused(404, "no such session");
            return Answer::json({{"state", state}});
        }
        if (auto email = text_of(body, "exhaust"); !email.empty()) {
            // The address is looked up in lower case, and the books emptied are those of the
            // user's personal organisation.
            auto user = state_->accounts->user(core::util::to_lower(email));
            if (!user || !user->personal) return Answer::refused(400, "no such owner");
            exhaust(user->personal->organization_id);
            return Answer::json({{"ok", true}});
        }
        if (auto workflow = text_of(body, "refuse"); !workflow.empty()) {
            refuse_next(workflow, text_of(body, "code"), text_of(body, "error"), body.value("status", 400));
            return Answer::json({{"ok", true}});
        }
        return Answer::refused(400, "nothing to do");
    });
}

}  // namespace tidepost::testsupport

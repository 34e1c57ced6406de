// The gateway stand-in's billing workflows: the organisation's token balance
// with its free and bought periods, the packs on sale, its orders in every
// state and its invoice and tax details ("desktop-billing-overview",
// "desktop-billing-profile-save", table `organization_billing_profiles`),
// checkout sessions on a hosted payment page ("desktop-billing-checkout")
// and their outcome ("desktop-billing-checkout-result"). Only the owner of
// the calling space's organisation is served. A session goes "open" →
// "processing" → "fulfilled" as the test or the demo moves it; fulfilment
// adds a bought period, marks the order and restores the organisation's AI
// credit (server function "check_ai_token_balance"). Every organisation
// starts with the same seeded books (see README.md).
#pragma once

#include "support/accounts.hpp"
#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace tidepost::testsupport {

class Billing {
public:
    Billing(Gateway& gateway, Accounts& accounts);
    ~Billing();
    Billing(const Billing&) = delete;
    Billing& operator=(const Billing&) = delete;

    // Moves a checkout session one step ("open" → "processing" →
    // "fulfilled"); its new state, or empty when there is no such session.
    std::string advance(const std::string& session_id);
    // Every checkout-result call moves its session one step first (the demo,
    // where nobody pays on a real page).
    void set_auto_advance(bool on);
    // Uses up every period of the organisation's balance: "available" turns
    // false and so does its AI credit.
    void exhaust(const std::string& organization_id);
    // The next call of `workflow` is refused with "success": false, `code`
    // and `error` and the HTTP status.
    void refuse_next(const std::string& workflow, const std::string& code, const std::string& error, int status);
    // The ids of the organisation's checkout sessions, oldest first.
    std::vector<std::string> sessions(const std::string& organization_id) const;

    // "POST /control/billing" for the stand-alone stand-in (loopback only):
    // {"advance": sessionId} | {"exhaust": e-mail of the owner} |
    // {"refuse": workflow, "code", "error", "status"}.
    void serve_control(Gateway& gateway);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tidepost::testsupport

/*
 * Connects the labels code to the router and to the mail code. install() registers each handler
 * under a text name, with a small lambda that unpacks the call into the state, request and route
 * argument its function takes. It also hands functions to the mail code, which can then move
 * e-mails between states, write audit records and clear the catalogue through them.
 */
#include "labels/routes.hpp"

#include "api/route.hpp"
#include "labels/alert_levels.hpp"
#include "labels/catalog/catalog.hpp"
#include "labels/corrections.hpp"
#include "labels/handling/batch.hpp"
#include "labels/handling/machine.hpp"
#include "labels/handling/read_marks.hpp"
#include "labels/handling/state_route.hpp"
#include "labels/removal.hpp"
#include "labels/rules/auto_rules.hpp"
#include "labels/stats.hpp"
#include "labels/writes.hpp"
#include "mail/emails.hpp"
#include "mail/mailboxes.hpp"

namespace tidepost::labels::routes {

namespace {

// The trash's restore moves an e-mail through the state machine, and its
// operations write their audit records here.
void install_trash_handling() {
    // The lambdas capture nothing, so they stay valid after this function returns.
    mail::emails::Handling h;
    h.act = [](const core::state::AppState& state, const account::remote::Remote& remote, std::string_view id,
               std::string_view action) -> std::expected<mail::emails::Moved, api::http::ApiError> {
        // The empty text, the missing optional and false are fixed here: the mail code chooses
        // only the e-mail and the action.
        auto r = handling::act(state, remote, id, action, "", std::nullopt, false);
        if (!r) return std::unexpected(std::move(r.error()));
        // Only the state and the notice are carried over into the mail code's own type; an error
        // passes through unchanged.
        return mail::emails::Moved{r->state, r->notice};
    };
    // Returns nothing, so a trash operation cannot depend on whether its record was written.
    h.audit = [](const account::remote::Remote& remote, std::string_view action, const nlohmann::json& row) {
        handling::audit_email(remote, action, row);
    };
    mail::emails::install_handling(std::move(h));
}

}  // namespace

// The names are plain text that the compiler cannot check, so a renamed handler has to be changed
// wherever its name is looked up.
void install() {
    using api::Call;
    using api::set_handler;
    set_handler("labels::catalog::list", [](Call& c) { return catalog::list(c.state, c.req); });
    set_handler("labels::handling::change_state", [](Call& c) { return handling::change_state(c.state, c.arg(0), c.req); });
    set_handler("labels::handling::batch_state", [](Call& c) { return handling::batch_state(c.state, c.req); });
    set_handler("labels::handling::mark_read", [](Call& c) { return handling::mark_read(c.state, c.req); });
    set_handler("labels::alert_levels::get", [](Call& c) { return alert_levels::get(c.state); });
    set_handler("labels::alert_levels::update", [](Call& c) { return alert_levels::update(c.state, c.req); });
    install_trash_handling();
    set_handler("labels::writes::create", [](Call& c) { return writes::create(c.state, c.req); });
    set_handler("labels::writes::update", [](Call& c) { return writes::update(c.state, c.req); });
    // Calling through a lambda lets the default `as` (null) apply to both removal handlers; a
    // plain function pointer would not keep that default.
    set_handler("labels::removal::remove", [](Call& c) { return removal::remove(c.state, c.req); });
    set_handler("labels::removal::merge", [](Call& c) { return removal::merge(c.state, c.req); });
    set_handler("labels::stats::stats", [](Call& c) { return stats::stats(c.state, c.req); });
    set_handler("labels::stats::emails", [](Call& c) { return stats::emails(c.state, c.req); });
    // Here the route argument goes last, whereas change_state takes it before the request.
    set_handler("labels::corrections::set_email_labels",
                [](Call& c) { return corrections::set_email_labels(c.state, c.req, c.arg(0)); });
    set_handler("labels::rules::list", [](Call& c) { return rules::list(c.state); });
    set_handler("labels::rules::create", [](Call& c) { return rules::create(c.state, c.req); });
    set_handler("labels::rules::update", [](Call& c) { return rules::update(c.state, c.req); });
    set_handler("labels::rules::remove", [](Call& c) { return rules::remove(c.state, c.req); });
    // Mail sits below the labels: the removal of the last mailbox clears the
    // catalogue through the function handed over here.
    mail::mailboxes::set_catalog_clearer([](const account::remote::Remote& remote) { return removal::clear_catalog(remote); });
}

}  // namespace tidepost::labels::routes

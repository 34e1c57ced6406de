/*
 * Registers the tidy-up's handlers with the router by name and adds two steps to the mail
 * processing loop, the grouping refresh and the job runner. Each handler only passes on the parts
 * of the call that its function needs.
 */
#include "tidy/routes.hpp"

#include "api/route.hpp"
#include "mail/sync.hpp"
#include "tidy/estimate.hpp"
#include "tidy/group.hpp"
#include "tidy/remote_count.hpp"
#include "tidy/requests.hpp"
#include "tidy/runner.hpp"

namespace tidepost::tidy::routes {

void install() {
    api::set_handler("mail_tidy::current", [](api::Call& c) { return requests::current(c.state); });
    api::set_handler("mail_tidy::create", [](api::Call& c) { return requests::create(c.state, c.req.body); });
    api::set_handler("mail_tidy::pause", [](api::Call& c) { return requests::pause(c.state); });
    api::set_handler("mail_tidy::resume", [](api::Call& c) { return requests::resume(c.state); });
    api::set_handler("mail_tidy::cancel", [](api::Call& c) { return requests::cancel(c.state); });
    api::set_handler("mail_tidy::retry_failed", [](api::Call& c) { return requests::retry_failed(c.state); });
    api::set_handler("mail_tidy::estimate", [](api::Call& c) { return estimate::estimate(c.state, c.req); });
    api::set_handler("mail_tidy::remote_count_view",
                     [](api::Call& c) { return remote_count::remote_count_view(c.state, c.req); });
    // Each call fills in one member of the loop's steps and leaves the others as they are.
    mail::sync::install_steps([](mail::sync::Steps& s) { s.refresh_group_progress = group::refresh_group_progress; });
    // The runner's count of handled e-mails is dropped; the runner raises the wake signal itself
    // when more pages may follow.
    mail::sync::install_steps([](mail::sync::Steps& s) { s.mail_tidy = [](const core::state::AppState& st) { (void)runner::run(st); }; });
}

}  // namespace tidepost::tidy::routes

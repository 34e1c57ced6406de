/*
 * Ties the mail subsystem's functions to the router's handler names and gives core::resets the
 * callbacks that drop local mail state. Each handler only unpacks its Call: the state, the request
 * where one is needed, and arguments by position. The names are plain text, so a name changed here
 * must also change wherever the router looks it up.
 */
#include "mail/routes.hpp"

#include "api/route.hpp"
#include "core/resets.hpp"
#include "core/state.hpp"
#include "mail/emails.hpp"
#include "mail/mailbox.hpp"
#include "mail/mailboxes.hpp"
#include "mail/sync_fence.hpp"
#include "mail/sync_jobs.hpp"
#include "mail/watch.hpp"

namespace tidepost::mail::routes {

void install() {
    using api::Call;
    using api::set_handler;
    set_handler("mail::mailboxes::connect_imap", [](Call& c) { return mailboxes::connect_imap(c.state, c.req); });
    set_handler("mail::mailboxes::list", [](Call& c) { return mailboxes::list(c.state); });
    set_handler("mail::mailboxes::remove", [](Call& c) { return mailboxes::remove(c.state, c.req); });
    set_handler("mail::mailboxes::sync_now", [](Call& c) { return mailboxes::sync_now(c.state); });

    set_handler("mail::emails::deleted_list", [](Call& c) { return emails::deleted_list(c.state); });
    set_handler("mail::emails::deleted_detail", [](Call& c) { return emails::deleted_detail(c.state, c.arg(0)); });
    set_handler("mail::emails::delete", [](Call& c) { return emails::delete_email(c.state, c.arg(0)); });
    set_handler("mail::emails::restore", [](Call& c) { return emails::restore(c.state, c.arg(0), c.req); });
    set_handler("mail::emails::purge", [](Call& c) { return emails::purge(c.state, c.arg(0)); });
    set_handler("mail::emails::body", [](Call& c) { return emails::body(c.state, c.arg(0)); });
    set_handler("mail::emails::attachment", [](Call& c) { return emails::attachment(c.state, c.arg(0), c.arg(1), c.req); });

    // A state without a mailbox cache is let through, as there is nothing to clear. To stop
    // rounds, the fence goes up before the jobs are cancelled, so a job that ends on its
    // cancellation already finds it raised.
    core::resets::install(core::resets::Table{
        .clear_mailboxes = [](const core::state::AppState& s) { if (s.mailboxes) s.mailboxes->clear(); },
        .stop_watchers = [] { watch::stop_all(); },
        .stop_rounds =
            [] {
                sync::raise_fence();
                sync::cancel_jobs();
            },
    });
}

}  // namespace tidepost::mail::routes

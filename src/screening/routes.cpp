/*
 * Registers the status and reanalyze handlers with the local API and installs the screening step
 * of the mail sync, which reduces the mailboxes it is given to their ids and returns round::run's
 * backlog answer to its caller.
 */
#include "screening/routes.hpp"

#include "api/route.hpp"
#include "mail/mailbox.hpp"
#include "mail/sync.hpp"
#include "screening/round.hpp"
#include "screening/status.hpp"

namespace tidepost::screening::routes {

void install() {
    using api::Call;
    api::set_handler("screening::status", [](Call& c) { return status::status(c.state, c.arg(0)); });
    api::set_handler("screening::reanalyze", [](Call& c) { return status::reanalyze(c.state, c.arg(0)); });
    mail::sync::install_steps([](mail::sync::Steps& s) {
        s.screening = [](const core::state::AppState& state, const std::vector<mail::MailboxAccess>& mailboxes) {
            std::vector<std::string> ids;
            ids.reserve(mailboxes.size());
            for (const auto& m : mailboxes) ids.push_back(m.id);
            return round::run(state, ids);
        };
    });
}

}  // namespace tidepost::screening::routes

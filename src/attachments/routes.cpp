#include "attachments/routes.hpp"

#include "attachments/round.hpp"
#include "mail/mailbox.hpp"
#include "mail/sync.hpp"

namespace tidepost::attachments::routes {

void install() {
    mail::sync::install_steps([](mail::sync::Steps& s) {
        s.attachments = [](const core::state::AppState& state, const std::vector<mail::MailboxAccess>& mailboxes) {
            std::vector<std::string> ids;
            ids.reserve(mailboxes.size());
            for (const auto& m : mailboxes) ids.push_back(m.id);
            run(state, ids);
        };
    });
}

}  // namespace tidepost::attachments::routes

// The one list of feature modules that install local API handlers. Each
// feature module adds one line here for its install function.
#include "api/auth.hpp"
#include "api/emails.hpp"
#include "api/mailboxes.hpp"
#include "api/onboarding.hpp"
#include "api/shell.hpp"
#include "api/teams.hpp"
#include "api/route.hpp"

namespace tidepost::api {

void install_handlers() {
    auth::install();
    mailboxes::install();
    emails::install();
    onboarding::install();
    shell::install();
    teams::install();
}

}  // namespace tidepost::api

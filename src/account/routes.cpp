/*
 * Ties the names of account calls to small lambdas, each of which takes the shared state, and
 * where needed the request or its body, out of a Call and passes it to a function of auth, shell,
 * teams or onboarding. Nothing is checked or changed on the way: what the function returns goes
 * back as the handler's result. The string given to set_handler is the handler's name, so renaming
 * a C++ function leaves it as it is.
 */
#include "account/routes.hpp"

#include "account/auth.hpp"
#include "account/onboarding.hpp"
#include "account/shell.hpp"
#include "account/teams.hpp"
#include "api/route.hpp"

namespace tidepost::account::routes {

void install() {
    using api::Call;
    using api::set_handler;
    set_handler("account::auth::request_code", [](Call& c) { return auth::request_code(c.state, c.req); });
    set_handler("account::auth::verify", [](Call& c) { return auth::verify(c.state, c.req); });
    set_handler("account::auth::logout", [](Call& c) { return auth::logout(c.state); });

    set_handler("account::shell::get", [](Call& c) { return shell::get(c.state, c.req); });
    set_handler("account::shell::extras", [](Call& c) { return shell::extras(c.state); });
    // The two switches take the bare body text, as shell.hpp declares them, not the request.
    set_handler("account::shell::switch_space", [](Call& c) { return shell::switch_space(c.state, c.req.body); });
    set_handler("account::shell::switch_team", [](Call& c) { return shell::switch_team(c.state, c.req.body); });
    set_handler("account::shell::refresh", [](Call& c) { return shell::refresh(c.state); });

    set_handler("account::teams::teams", [](Call& c) { return teams::teams(c.state, c.req); });
    set_handler("account::teams::invite", [](Call& c) { return teams::invite(c.state, c.req); });
    set_handler("account::teams::invitations", [](Call& c) { return teams::invitations(c.state, c.req); });
    set_handler("account::teams::accept_invitation", [](Call& c) { return teams::accept_invitation(c.state, c.req); });

    set_handler("account::onboarding::status", [](Call& c) { return onboarding::status(c.state); });
}

}  // namespace tidepost::account::routes

/*
 * Connects handler names to the functions that serve them. Each lambda takes the same Call and
 * picks out what its function needs: the state, and for some the request or the first argument.
 * The lambdas capture nothing and take the state from the call, so install() itself needs none and
 * only has to register them.
 */
#include "integrations/routes.hpp"

#include "api/route.hpp"
#include "integrations/accounts.hpp"
#include "integrations/assign_rules.hpp"
#include "integrations/channels.hpp"
#include "integrations/config.hpp"
#include "integrations/im_apps.hpp"

namespace tidepost::integrations::routes {

void install() {
    using api::Call;
    using api::set_handler;
    // The name is plain text that the compiler does not check against the function, so renaming
    // one leaves the other as it was.
    set_handler("team_assign::list", [](Call& c) { return team_assign::list(c.state); });
    set_handler("team_assign::create", [](Call& c) { return team_assign::create(c.state, c.req); });
    // The rule to change comes from the call's first argument and the new values from the request.
    set_handler("team_assign::update", [](Call& c) { return team_assign::update(c.state, c.arg(0), c.req); });
    // The function is called remove because delete is a reserved word in C++.
    set_handler("team_assign::delete", [](Call& c) { return team_assign::remove(c.state, c.arg(0)); });

    set_handler("integrations::channels", [](Call& c) { return channels(c.state); });
    set_handler("integrations::channel_post", [](Call& c) { return channel_post(c.state, c.req); });
    set_handler("integrations::channel_patch", [](Call& c) { return channel_patch(c.state, c.req); });
    set_handler("integrations::channel_delete", [](Call& c) { return channel_delete(c.state, c.req); });
    set_handler("integrations::account_bind", [](Call& c) { return account_bind(c.state, c.req); });
    set_handler("integrations::account_post", [](Call& c) { return account_post(c.state, c.req); });
    set_handler("integrations::account_unbind", [](Call& c) { return account_unbind(c.state, c.req); });
    set_handler("integrations::config", [](Call& c) { return config(c.state); });
    set_handler("integrations::config_save", [](Call& c) { return config_save(c.state, c.req); });
    set_handler("integrations::config_action", [](Call& c) { return config_action(c.state, c.req); });
    set_handler("integrations::rules", [](Call& c) { return rules(c.state); });
    set_handler("integrations::directory", [](Call& c) { return directory(c.state, c.req); });
    set_handler("integrations::im_apps", [](Call& c) { return im_apps(c.state); });
    set_handler("integrations::im_app_save", [](Call& c) { return im_app_save(c.state, c.req); });
    set_handler("integrations::im_app_test", [](Call& c) { return im_app_test(c.state, c.req); });
    // Gets the whole request, unlike the rule deletion above, because the provider is read from
    // the query string.
    set_handler("integrations::im_app_delete", [](Call& c) { return im_app_delete(c.state, c.req); });
}

}  // namespace tidepost::integrations::routes

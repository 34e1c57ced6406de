/*
 * Fills the router's table with one small adapter per call name, each unpacking a call into the
 * state and, where the function behind it takes one, the request. The adapters capture nothing, so
 * state and request are those of the call being answered, not of the time of installation.
 */
#include "feed/routes.hpp"

#include "api/route.hpp"
#include "feed/apps.hpp"
#include "feed/billing.hpp"
#include "feed/notifications.hpp"
#include "feed/profile.hpp"
#include "feed/work_notify.hpp"
#include "scenes/catch_up.hpp"

namespace tidepost::feed::routes {

void install() {
    // The names are plain strings that the compiler does not check against the functions, so
    // renaming a handler means changing both by hand.
    api::set_handler("notifications::list", [](api::Call& c) { return notifications::list(c.state, c.req); });
    api::set_handler("notifications::mark_read", [](api::Call& c) { return notifications::mark_read(c.state, c.req); });
    // A handler given the state alone never sees the request, so parameters sent with such a call
    // have no effect.
    api::set_handler("billing::profile", [](api::Call& c) { return billing::profile(c.state); });
    api::set_handler("billing::save_profile", [](api::Call& c) { return billing::save_profile(c.state, c.req); });
    api::set_handler("billing::overview", [](api::Call& c) { return billing::overview(c.state); });
    api::set_handler("billing::checkout", [](api::Call& c) { return billing::checkout(c.state, c.req); });
    api::set_handler("billing::checkout_result", [](api::Call& c) { return billing::checkout_result(c.state, c.req); });
    api::set_handler("work_notify::get", [](api::Call& c) { return work_notify::get(c.state, c.req); });
    api::set_handler("work_notify::update", [](api::Call& c) { return work_notify::update(c.state, c.req); });
    api::set_handler("apps::list", [](api::Call& c) { return apps::list(c.state); });
    api::set_handler("apps::update", [](api::Call& c) { return apps::update(c.state, c.req); });
    api::set_handler("profile::get", [](api::Call& c) { return profile::get(c.state); });
    api::set_handler("profile::update", [](api::Call& c) { return profile::update(c.state, c.req); });
    // the plug-ins sit below the switchboard and reach its catch-up through this
    scenes::catch_up::set_after_enabled(apps::after_scene_enabled);
}

}  // namespace tidepost::feed::routes

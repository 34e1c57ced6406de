#include "feed/routes.hpp"

#include "api/route.hpp"
#include "feed/billing.hpp"
#include "feed/notifications.hpp"

namespace tidepost::feed::routes {

void install() {
    api::set_handler("notifications::list", [](api::Call& c) { return notifications::list(c.state, c.req); });
    api::set_handler("notifications::mark_read", [](api::Call& c) { return notifications::mark_read(c.state, c.req); });
    api::set_handler("billing::profile", [](api::Call& c) { return billing::profile(c.state); });
    api::set_handler("billing::save_profile", [](api::Call& c) { return billing::save_profile(c.state, c.req); });
    api::set_handler("billing::overview", [](api::Call& c) { return billing::overview(c.state); });
    api::set_handler("billing::checkout", [](api::Call& c) { return billing::checkout(c.state, c.req); });
    api::set_handler("billing::checkout_result", [](api::Call& c) { return billing::checkout_result(c.state, c.req); });
}

}  // namespace tidepost::feed::routes

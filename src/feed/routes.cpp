#include "feed/routes.hpp"

#include "api/route.hpp"
#include "feed/notifications.hpp"

namespace tidepost::feed::routes {

void install() {
    api::set_handler("notifications::list", [](api::Call& c) { return notifications::list(c.state, c.req); });
    api::set_handler("notifications::mark_read", [](api::Call& c) { return notifications::mark_read(c.state, c.req); });
}

}  // namespace tidepost::feed::routes

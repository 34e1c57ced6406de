#include "inbox/routes.hpp"

#include "api/route.hpp"
#include "inbox/list.hpp"

namespace tidepost::inbox::routes {

void install() {
    api::set_handler("inbox::list::get", [](api::Call& c) { return list::get(c.state, c.req); });
}

}  // namespace tidepost::inbox::routes

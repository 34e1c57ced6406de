#include "scenes/routes.hpp"

#include "api/route.hpp"
#include "scenes/plugin.hpp"

namespace tidepost::scenes::routes {

void install() {
    using api::Call;
    using api::set_handler;
    set_handler("user_scenes::get", [](Call& c) { return plugin::get(c.state, c.arg(0)); });
    set_handler("user_scenes::preview", [](Call& c) { return plugin::preview(c.state, c.arg(0), c.req); });
}

}  // namespace tidepost::scenes::routes

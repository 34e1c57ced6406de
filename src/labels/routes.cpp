#include "labels/routes.hpp"

#include "api/route.hpp"
#include "labels/catalog/catalog.hpp"

namespace tidepost::labels::routes {

void install() {
    using api::Call;
    using api::set_handler;
    set_handler("labels::catalog::list", [](Call& c) { return catalog::list(c.state, c.req); });
}

}  // namespace tidepost::labels::routes

#include "scenes/routes.hpp"

#include "api/route.hpp"
#include "scenes/create.hpp"
#include "scenes/drafting.hpp"
#include "scenes/listing.hpp"
#include "scenes/plugin.hpp"
#include "scenes/samples.hpp"

namespace tidepost::scenes::routes {

void install() {
    using api::Call;
    using api::set_handler;
    set_handler("user_scenes::get", [](Call& c) { return plugin::get(c.state, c.arg(0)); });
    set_handler("user_scenes::preview", [](Call& c) { return plugin::preview(c.state, c.arg(0), c.req); });
    set_handler("user_scenes::samples", [](Call& c) { return samples::samples(c.state, c.req); });
    set_handler("user_scenes::draft_only", [](Call& c) { return drafting::draft_only(c.state, c.req); });
    set_handler("user_scenes::prompt_draft", [](Call& c) { return drafting::prompt_draft(c.state, c.req); });
    set_handler("user_scenes::list", [](Call& c) { return listing::list(c.state); });
    set_handler("user_scenes::create", [](Call& c) { return create::create(c.state, c.req); });
}

}  // namespace tidepost::scenes::routes

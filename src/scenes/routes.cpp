/*
 * Connects handler names to the functions that serve them, and gives catch_up its queueing
 * function. The lambdas hold no state of their own: the application state, path argument and
 * request all come from the Call. install has to run before these routes can be served.
 */
#include "scenes/routes.hpp"

#include "api/route.hpp"
#include "scenes/catch_up.hpp"
#include "scenes/create.hpp"
#include "scenes/drafting.hpp"
#include "scenes/edit.hpp"
#include "scenes/listing.hpp"
#include "scenes/plugin.hpp"
#include "scenes/publish.hpp"
#include "scenes/samples.hpp"
#include "scenes/switching.hpp"

namespace tidepost::scenes::routes {

void install() {
    using api::Call;
    using api::set_handler;
    // The plug-in id is passed on as received; plugin::get and plugin::preview check its form
    // themselves.
    set_handler("user_scenes::get", [](Call& c) { return plugin::get(c.state, c.arg(0)); });
    // c.req goes only to functions that take the request; the publishing ones do not, so a body
    // sent to them has no effect.
    set_handler("user_scenes::preview", [](Call& c) { return plugin::preview(c.state, c.arg(0), c.req); });
    set_handler("user_scenes::samples", [](Call& c) { return samples::samples(c.state, c.req); });
    set_handler("user_scenes::draft_only", [](Call& c) { return drafting::draft_only(c.state, c.req); });
    set_handler("user_scenes::prompt_draft", [](Call& c) { return drafting::prompt_draft(c.state, c.req); });
    set_handler("user_scenes::list", [](Call& c) { return listing::list(c.state); });
    set_handler("user_scenes::create", [](Call& c) { return create::create(c.state, c.req); });
    set_handler("user_scenes::enable", [](Call& c) { return switching::enable(c.state, c.arg(0), c.req); });
    set_handler("user_scenes::follow", [](Call& c) { return switching::follow(c.state, c.arg(0)); });
    set_handler("user_scenes::update", [](Call& c) { return edit::update(c.state, c.arg(0), c.req); });
    set_handler("user_scenes::delete", [](Call& c) { return edit::remove(c.state, c.arg(0)); });
    set_handler("user_scenes::publish_tenant", [](Call& c) { return publish::publish_tenant(c.state, c.arg(0)); });
    set_handler("user_scenes::publish", [](Call& c) { return publish::publish(c.state, c.arg(0)); });
    set_handler("user_scenes::take_down", [](Call& c) { return publish::take_down(c.state, c.arg(0)); });
    set_handler("user_scenes::publish_preview", [](Call& c) { return publish::publish_preview(c.state, c.arg(0)); });
    // This is a callback, not a route: catch_up gets queue_samples here, so install must run
    // before catch_up needs it.
    catch_up::set_queue_samples(switching::queue_samples);
}

}  // namespace tidepost::scenes::routes

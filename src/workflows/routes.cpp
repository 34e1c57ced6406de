/*
 * Connects handler names to the workflow functions, so that the router can reach them once
 * `install` has run. Each entry is a thin lambda that passes on the call's state and request and
 * leaves the handler's result untouched.
 */
#include "workflows/routes.hpp"

#include "api/route.hpp"
#include "workflows/listing.hpp"
#include "workflows/preview.hpp"
#include "workflows/repair.hpp"
#include "workflows/runs.hpp"
#include "workflows/suggest/entry.hpp"
#include "workflows/writes.hpp"

namespace tidepost::workflows::routes {

void install() {
    using api::Call;
    using api::set_handler;
    set_handler("mail_workflows::list", [](Call& c) { return list(c.state, c.req); });
    set_handler("mail_workflows::create", [](Call& c) { return create(c.state, c.req); });
    // For update, delete, runs and reassign, argument 0 of the route is passed as the workflow id;
    // the handler receives it as raw text and has to check its form.
    set_handler("mail_workflows::update", [](Call& c) { return update(c.state, c.arg(0), c.req); });
    set_handler("mail_workflows::delete", [](Call& c) { return remove(c.state, c.arg(0), c.req); });
    set_handler("mail_workflows::runs", [](Call& c) { return runs(c.state, c.arg(0), c.req); });
    set_handler("mail_workflows::reassign", [](Call& c) { return reassign(c.state, c.arg(0), c.req); });
    set_handler("mail_workflows::preview", [](Call& c) { return preview(c.state, c.req); });
    set_handler("mail_workflows::repair_label_references",
                [](Call& c) { return repair_label_references(c.state, c.req); });
    set_handler("workflow_suggest::suggest", [](Call& c) { return suggest::suggest(c.state, c.req); });
}

}  // namespace tidepost::workflows::routes

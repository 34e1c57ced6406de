/*
 * Connects the works functions to the rest of the program. Each handler is a small lambda that
 * passes on just what its function takes from the call: the state, the first argument, the request
 * or only its language. The same install step has a stopped reminder re-plan resumed on entering a
 * space, installs jobs and follow, and lends the work view to the links code.
 */
#include "works/routes.hpp"

#include "account/shell.hpp"
#include "api/route.hpp"
#include "works/detail.hpp"
#include "works/follow.hpp"
#include "works/jobs.hpp"
#include "works/links/view.hpp"
#include "works/list.hpp"
#include "works/open.hpp"
#include "works/owner.hpp"
#include "works/people.hpp"
#include "works/present.hpp"
#include "works/replan.hpp"
#include "works/status.hpp"
#include "works/summary.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::works::routes {

void install() {
    api::set_handler("works::list", [](api::Call& c) { return list(c.state, c.req); });
    api::set_handler("works::detail", [](api::Call& c) { return detail(c.state, c.arg(0), c.req.lang); });
    api::set_handler("works::summary", [](api::Call& c) { return summary(c.state, c.req); });
    api::set_handler("works::summaries", [](api::Call& c) { return works::summaries(c.state, c.req); });
    api::set_handler("works::assignees", [](api::Call& c) { return assignees(c.state); });
    api::set_handler("works::open_work", [](api::Call& c) { return open_work(c.state, c.arg(0)); });
    api::set_handler("works::change_status", [](api::Call& c) { return change_status(c.state, c.arg(0), c.req); });
    api::set_handler("works::set_owner", [](api::Call& c) { return set_owner(c.state, c.arg(0), c.req); });
    // a re-plan of reminders stopped by a switch goes on once its space is back
    account::shell::on_space_entered([](const core::state::AppState& state) { replan::resume(state); });
    jobs::install();
    install_follow();
    // The callback brings its own remote, so the view is built for the account and space the
    // caller is already connected to.
    links::install_view_of([](const core::state::AppState& state, const account::remote::Remote& remote,
                              std::string_view id, std::string_view lang) { return view_of(state, remote, id, lang); });
}

}  // namespace tidepost::works::routes

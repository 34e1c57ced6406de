/*
 * Binds each route name of the AI guidance page to its handler, with a lambda that takes from the
 * Call just what the handler needs: the state alone for the overview and the re-screen count,
 * state and request for the others.
 */
#include "guidance/page/routes.hpp"

#include "api/route.hpp"
#include "guidance/page/items.hpp"
#include "guidance/page/overview.hpp"
#include "guidance/page/rescreen.hpp"
#include "guidance/page/trial.hpp"

namespace tidepost::guidance::page::routes {

void install() {
    using api::Call;
    using api::set_handler;
    set_handler("guidance_page::overview", [](Call& c) { return overview(c.state); });
    set_handler("guidance_page::items", [](Call& c) { return items(c.state, c.req); });
    set_handler("guidance_page::rescreen_count", [](Call& c) { return rescreen_count(c.state); });
    set_handler("guidance_page::rescreen", [](Call& c) { return rescreen(c.state, c.req); });
    set_handler("guidance_page::test_emails", [](Call& c) { return test_emails(c.state, c.req); });
    set_handler("guidance_page::test_run", [](Call& c) { return test_run(c.state, c.req); });
}

}  // namespace tidepost::guidance::page::routes

/*
 * Connects the local API to the subsystems behind it. `install` lets them register their routes,
 * then gives the router the checks from `guards` and the function that names the page cache's
 * owner. These take the application state as an argument on each call, so nothing here holds on to
 * an account.
 */
#include "desktop/handlers.hpp"

#include "account/remote.hpp"
#include "account/routes.hpp"
#include "api/route.hpp"
#include "attachments/routes.hpp"
#include "desktop/page_cache.hpp"
#include "feed/routes.hpp"
#include "feedback/routes.hpp"
#include "guidance/labels/routes.hpp"
#include "guidance/page/routes.hpp"
#include "inbox/routes.hpp"
#include "integrations/routes.hpp"
#include "labels/catalog/catalog.hpp"
#include "labels/routes.hpp"
#include "mail/routes.hpp"
#include "outgoing/routes.hpp"
#include "scenes/routes.hpp"
#include "screening/routes.hpp"
#include "screening/label_ai/routes.hpp"
#include "screening/reclassify/round/round.hpp"
#include "tidy/routes.hpp"
#include "workflows/routes.hpp"
#include "works/routes.hpp"

namespace tidepost::desktop::handlers {

namespace {

api::Guards guards() {
    api::Guards g;
    // Connects on each call, so the role is judged by the state passed in at that moment. A failed
    // connection is returned as the guard's own error.
    g.require_role = [](const core::state::AppState& state, bool managers_only) -> std::expected<void, api::http::ApiError> {
        auto remote = account::remote::connect(state);
        if (!remote) return std::unexpected(remote.error());
        return remote->scope.require(managers_only);
    };
    g.require_visible = [](const core::state::AppState& state,
                           std::span<const std::string_view> ids) -> std::expected<void, api::http::ApiError> {
        auto remote = account::remote::connect(state);
        if (!remote) return std::unexpected(remote.error());
        // Stops at the first id that fails and returns its error. An empty list passes, provided
        // that the connection succeeded.
        for (auto id : ids)
            if (auto ok = labels::catalog::require_visible(*remote, id); !ok) return ok;
        return {};
    };
    return g;
}

}  // namespace

void install() {
    account::routes::install();
    mail::routes::install();
    inbox::routes::install();
    labels::routes::install();
    screening::routes::install();
    screening::reclassify::round::install();
    screening::label_ai::routes::install();
    guidance::label_design::routes::install();
    outgoing::routes::install();
    guidance::page::routes::install();
    workflows::routes::install();
    integrations::routes::install();
    works::routes::install();
    attachments::routes::install();
    tidy::routes::install();
    feedback::routes::install();
    scenes::routes::install();
    feed::routes::install();
    api::set_guards(guards());
    api::set_owner_key([](const core::state::AppState& state) { return page_cache::owner(state); });
}

}  // namespace tidepost::desktop::handlers

// Defined here for the `api` namespace, so that the router can start the installation without
// including the subsystems' headers.
void tidepost::api::install_handlers() { desktop::handlers::install(); }

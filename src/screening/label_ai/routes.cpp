/*
 * Connects five handler names with the label functions, each through a lambda that passes on the
 * call's state or request and returns the result unchanged.
 */
#include "screening/label_ai/routes.hpp"

#include "api/route.hpp"
#include "screening/label_ai/onboarding.hpp"
#include "screening/label_ai/preview.hpp"
#include "screening/label_ai/untagged.hpp"

namespace tidepost::screening::label_ai::routes {

// The lambdas capture nothing, so no handler depends on an object that must outlive this function.
void install() {
    api::set_handler("label_ai::test", [](api::Call& c) { return test(c.req, c.state); });
    api::set_handler("label_ai::relabel_overview", [](api::Call& c) { return relabel_overview(c.state); });
    api::set_handler("label_ai::relabel", [](api::Call& c) { return relabel(c.state, c.req); });
    api::set_handler("label_ai::relabel_untagged", [](api::Call& c) { return relabel_untagged(c.state, c.req); });
    api::set_handler("label_ai::relabel_status", [](api::Call& c) { return relabel_status(c.state, c.req); });
}

}  // namespace tidepost::screening::label_ai::routes

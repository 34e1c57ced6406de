/*
 * Binds the names of the label design routes to their handler functions, each through a small
 * lambda that passes on the call's request and state.
 */
#include "guidance/labels/routes.hpp"

#include "api/route.hpp"
#include "guidance/labels/apply.hpp"
#include "guidance/labels/chat.hpp"
#include "guidance/labels/optimize.hpp"
#include "guidance/labels/proposal.hpp"
#include "guidance/labels/review.hpp"
#include "guidance/labels/suggestions.hpp"

namespace tidepost::guidance::label_design::routes {

void install() {
    api::set_handler("label_ai::suggest", [](api::Call& c) { return suggest(c.req, c.state); });
    api::set_handler("label_ai::adjust", [](api::Call& c) { return adjust(c.req, c.state); });
    api::set_handler("label_ai::rule_suggestions", [](api::Call& c) { return rule_suggestions(c.req, c.state); });
    // The first path argument is the suggestion's id here and the label's key for the optimize
    // route below; the handlers check it themselves.
    api::set_handler("label_ai::review_suggestion", [](api::Call& c) { return review_suggestion(c.req, c.state, c.arg(0)); });
    api::set_handler("label_ai::optimize", [](api::Call& c) { return optimize(c.req, c.state, c.arg(0)); });
    api::set_handler("label_ai::adjust_apply", [](api::Call& c) { return adjust_apply(c.req, c.state); });
}

}  // namespace tidepost::guidance::label_design::routes

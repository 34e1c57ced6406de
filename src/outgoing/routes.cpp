/*
 * Connects handler names to the outgoing-mail functions, with small lambdas that unpack a call
 * into the state, its first argument and, for handlers that read a body, the request.
 */
#include "outgoing/routes.hpp"

#include "api/route.hpp"
#include "outgoing/forward.hpp"
#include "outgoing/mailboxes.hpp"
#include "outgoing/reply.hpp"
#include "outgoing/reply_draft.hpp"
#include "outgoing/sent_history.hpp"

namespace tidepost::outgoing::routes {

void install() {
    using api::Call;
    using api::set_handler;
    // The lambdas capture nothing: what a handler needs comes from the Call each time it runs, so
    // install() needs no state.
    set_handler("mailboxes::signature", [](Call& c) { return mailboxes::signature(c.state, c.arg(0)); });
    set_handler("mailboxes::save_signature", [](Call& c) { return mailboxes::save_signature(c.state, c.arg(0), c.req); });
    set_handler("mailboxes::upload_signature_image",
                [](Call& c) { return mailboxes::upload_signature_image(c.state, c.arg(0), c.req); });
    set_handler("send::reply", [](Call& c) { return send::reply(c.state, c.arg(0), c.req); });
    set_handler("send::forward", [](Call& c) { return send::forward(c.state, c.arg(0), c.req); });
    set_handler("send::history", [](Call& c) { return send::history(c.state, c.arg(0)); });
    set_handler("reply_draft::draft", [](Call& c) { return reply_draft::draft(c.state, c.arg(0), c.req); });
}

}  // namespace tidepost::outgoing::routes

/*
 * Binds the handler names of the personal and team feedback chats to the functions that answer
 * them, passing on each call's state and request and returning the answer as it comes.
 */
#include "feedback/routes.hpp"

#include "api/route.hpp"
#include "feedback/chat.hpp"
#include "feedback/confirm.hpp"
#include "feedback/team_chat.hpp"
#include "feedback/team_confirm.hpp"
#include "feedback/trial.hpp"

namespace tidepost::feedback::routes {

// The names are plain strings, so the compiler can't catch a mismatch: a renamed handler must be
// changed wherever its name is looked up too.
void install() {
    using api::Call;
    using api::set_handler;
    set_handler("feedback::chat", [](Call& c) { return chat(c.state, c.req); });
    set_handler("feedback::preview", [](Call& c) { return preview(c.state, c.req); });
    set_handler("feedback::confirm", [](Call& c) { return confirm(c.state, c.req); });
    set_handler("team_feedback::chat", [](Call& c) { return team_feedback::chat(c.state, c.req); });
    set_handler("team_feedback::confirm", [](Call& c) { return team_feedback::confirm(c.state, c.req); });
}

}  // namespace tidepost::feedback::routes

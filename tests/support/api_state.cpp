/*
 * Gives local API tests three separate helpers: an application state over a database file, a route
 * handler swapped in for a scope, and the text of this process's log. A database that does not
 * open throws, so a test never runs on a half-built state.
 */
#include "support/api_state.hpp"

#include "core/logging.hpp"
#include "server/session.hpp"
#include "support/logs.hpp"

#include <stdexcept>

namespace tidepost::testsupport {

core::state::AppState make_state(const std::filesystem::path& dir) {
    auto db = core::db::Db::open(dir / "quillhub.db");
    if (!db) throw std::runtime_error(db.error().text());
    core::state::AppState s;
    s.db = *db;
    s.sync_wake = std::make_shared<core::rt::Signal>();
    s.process_wake = std::make_shared<core::rt::Signal>();
    s.session = std::make_shared<server::session::Session>();
    return s;
}

ScopedHandler::ScopedHandler(std::string id, api::Handler h) : id_(std::move(id)) {
    before_ = api::set_handler(id_, std::move(h));
}

// Scopes nested on one id must end in reverse order, since each puts back what it found.
ScopedHandler::~ScopedHandler() {
    if (before_) api::set_handler(id_, std::move(before_));
    else api::clear_handler(id_);
}

std::string log_text() {
    process_log_dir();
    return core::logging::tail_today(4 << 20);
}

}  // namespace tidepost::testsupport

#include "support/api_state.hpp"

#include "logging.hpp"
#include "session.hpp"
#include "support/logs.hpp"

#include <stdexcept>

namespace tidepost::testsupport {

state::AppState make_state(const std::filesystem::path& dir) {
    auto db = db::Db::open(dir / "quillhub.db");
    if (!db) throw std::runtime_error(db.error().text());
    state::AppState s;
    s.db = *db;
    s.sync_wake = std::make_shared<rt::Signal>();
    s.process_wake = std::make_shared<rt::Signal>();
    s.session = std::make_shared<session::Session>();
    return s;
}

ScopedHandler::ScopedHandler(std::string id, api::Handler h) : id_(std::move(id)) {
    before_ = api::set_handler(id_, std::move(h));
}

ScopedHandler::~ScopedHandler() {
    if (before_) api::set_handler(id_, std::move(before_));
    else api::clear_handler(id_);
}

std::string log_text() {
    process_log_dir();
    return logging::tail_today(4 << 20);
}

}  // namespace tidepost::testsupport

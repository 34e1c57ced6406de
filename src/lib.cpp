/*
 * Derives the data folder from the environment and builds the shared state on it. Logging starts
 * first, so the start line is written before the steps that can fail, and the folder must exist
 * before the database is opened inside it. Either failure returns its text and no state.
 */
#include "lib.hpp"

#include "logging.hpp"
#include "session.hpp"

#include <cstdlib>
#include <sys/utsname.h>

namespace tidepost::lib {
namespace fs = std::filesystem;

fs::path app_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path base;
    // A relative XDG_DATA_HOME is ignored like an empty one.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        // Without a usable HOME the folder becomes /tmp/.local/share/TidePost.
        base = fs::path(home && *home ? home : "/tmp") / ".local" / "share";
    }
    return base / "TidePost";
}

fs::path log_dir() { return app_data_dir() / "logs"; }

std::string os_name() { return "linux"; }

std::string arch_name() {
    struct utsname u {};
    if (uname(&u) == 0) return u.machine;
    return "unknown";
}

std::expected<state::AppState, std::string> setup_core() {
    logging::init(log_dir());
    logging::write("[APP] 启动 TidePost {} {} {}", TIDEPOST_VERSION, os_name(), arch_name());
    std::error_code ec;
    // An existing folder is no error here.
    fs::create_directories(app_data_dir(), ec);
    if (ec) return std::unexpected("创建应用数据目录失败：" + ec.message());
    auto db = db::Db::open(app_data_dir() / "quillhub.db");
    if (!db) return std::unexpected(db.error().text());
    state::AppState s;
    s.db = *db;
    s.sync_wake = std::make_shared<rt::Signal>();
    s.process_wake = std::make_shared<rt::Signal>();
    s.session = std::make_shared<session::Session>();
    return s;
}

}  // namespace tidepost::lib

#include "diagnostics/analytics_queue.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "diagnostics/analytics_state.hpp"
#include "diagnostics/crash.hpp"

#include <fmt/core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tidepost::diagnostics::analytics {

namespace {

constexpr std::size_t kMaxProperties = 16'384;
constexpr std::size_t kMaxBody = 65'536;
constexpr int kLogPages = 256;
constexpr std::int64_t kLogBytes = 1'048'576;

std::string joined_keys(const std::vector<std::string>& keys) {
    std::string out;
    for (std::size_t i = 0; i < keys.size() && i < 5; ++i) out += (i ? "、" : "") + keys[i];
    return out;
}

}  // namespace

Queue::Queue(core::db::Conn c)
    : conn_(std::make_unique<core::db::Conn>(std::move(c))), cache_(std::make_unique<core::db::StmtCache>(*conn_)) {}

std::expected<Queue, std::string> Queue::open(const std::filesystem::path& path) {
    // Only the owner may read it, like everything in the data folder; SQLite
    // gives its WAL and shared-memory files the database file's mode.
    if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
        (void)::fchmod(fd, 0600);
        ::close(fd);
    }
    auto c = core::db::Conn::open(path);
    if (!c) return std::unexpected(c.error().text());
    // WAL with NORMAL syncing: a crash of the program loses nothing; only
    // a power cut may lose the last events, which analytics can bear. The
    // log is copied into the file once it holds `kLogPages` pages, and cut
    // back to `kLogBytes` when it starts again from its beginning, so it
    // stays small while the service is out of reach.
    if (auto r = c->exec(fmt::format("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                                     "PRAGMA wal_autocheckpoint = {}; PRAGMA journal_size_limit = {};",
                                     kLogPages, kLogBytes));
        !r)
        return std::unexpected(r.error().text());
    if (auto r = c->exec("CREATE TABLE IF NOT EXISTS analytics_queue ("
                         " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " event_id TEXT NOT NULL UNIQUE,"
                         " event_name TEXT NOT NULL,"
                         " body TEXT NOT NULL,"
                         " created_at INTEGER NOT NULL)");
        !r)
        return std::unexpected(r.error().text());
    auto has_owner = c->scalar("SELECT 1 FROM pragma_table_info('analytics_queue') WHERE name = 'owner'");
    if (!has_owner) return std::unexpected(has_owner.error().text());
    if (!*has_owner) {
        // A queue from before rows had owners: whose its events were is
        // unknown, so only those that may go out anonymously stay.
        if (auto r = c->exec(fmt::format("ALTER TABLE analytics_queue ADD COLUMN owner TEXT NOT NULL DEFAULT '';"
                                         "DELETE FROM analytics_queue WHERE event_name NOT IN ({})",
                                         kAnonymousEvents));
            !r)
            return std::unexpected(r.error().text());
    }
    return Queue(std::move(*c));
}

core::db::Result<void> Queue::insert(const std::string& event_id, const std::string& name, const std::string& body,
                                     std::int64_t created_at, const std::string& owner) {
    auto in = cache_->execute(
        "INSERT OR IGNORE INTO analytics_queue (event_id, event_name, body, created_at, owner) VALUES (?1, ?2, ?3, ?4, ?5)",
        event_id, name, body, created_at, owner);
    if (!in) return std::unexpected(in.error());
    auto trim = cache_->execute(
        "DELETE FROM analytics_queue WHERE seq <= (SELECT seq FROM analytics_queue ORDER BY seq DESC LIMIT 1 OFFSET ?1)",
        kMaxRows);
    if (!trim) return std::unexpected(trim.error());
    return {};
}

core::db::Result<std::int64_t> Queue::count() {
    auto st = cache_->query("SELECT COUNT(*) FROM analytics_queue");
    if (!st) return std::unexpected(st.error());
    auto n = (*st)->first_int64();
    // Reset once read: a statement left on its row keeps the connection's
    // read transaction open, and with it every page of the write-ahead log.
    (*st)->reset();
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
}

core::db::Result<std::vector<Queue::Row>> Queue::batch(const std::optional<std::string>& owner, int limit) {
    static const std::string anonymous = fmt::format(
        "SELECT seq, body FROM analytics_queue WHERE owner = '' AND event_name IN ({}) ORDER BY seq LIMIT ?1",
        kAnonymousEvents);
    auto st = owner ? cache_->query(
                          "SELECT seq, body FROM analytics_queue WHERE owner = '' OR owner = ?1 ORDER BY seq LIMIT ?2",
                          *owner, limit)
                    : cache_->query(anonymous, limit);
    if (!st) return std::unexpected(st.error());
    std::vector<Row> rows;
    for (;;) {
        auto more = (*st)->step();
        if (!more) {
            (*st)->reset();
            return std::unexpected(more.error());
        }
        if (!*more) break;
        rows.push_back({(*st)->int64(0), (*st)->text(1)});
    }
    (*st)->reset();
    return rows;
}

core::db::Result<int> Queue::remove(std::int64_t seq) {
    return cache_->execute("DELETE FROM analytics_queue WHERE seq = ?1", seq);
}

core::db::Result<int> Queue::remove_expired(std::int64_t before) {
    return cache_->execute("DELETE FROM analytics_queue WHERE created_at < ?1", before);
}

core::db::Result<int> Queue::remove_other_owners(const std::string& owner) {
    return cache_->execute("DELETE FROM analytics_queue WHERE owner <> '' AND owner <> ?1", owner);
}

core::db::Result<int> Queue::clear() { return conn_->execute("DELETE FROM analytics_queue"); }

core::db::Result<void> Queue::shrink_log() {
    // Copies the log into the file and empties it; a reader on another
    // connection (none but a look from outside) makes it wait for the next.
    return conn_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::optional<std::string> account_key(const std::optional<std::string>& email) {
    if (!email) return std::nullopt;
    auto hex = core::util::sha256_hex(core::util::to_lower(core::util::trim(*email)));
    return hex.substr(0, 16);
}

void accept(Queue& q, const Event& e, LocalState* state, const Origin& origin, const std::string& owner,
            std::int64_t now) {
    if (!state) return;
    std::string body_text;
    std::string event_id = core::util::new_id();
    {
        const auto ids = state->ids();
        std::vector<std::string> dropped;
        auto props = clean_map(e.properties, 1, dropped);
        if (!dropped.empty()) core::logging::write("[ANALYTICS] 丢弃不合规的属性键：{}", joined_keys(dropped));
        if (props.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() > kMaxProperties) {
            core::logging::write("[ANALYTICS] 属性超过 {} 字节，整体丢弃", kMaxProperties);
            props = nlohmann::json::object();
        }
        std::optional<std::string> landing;
        if (auto lp = props.find("landing_page"); lp != props.end()) {
            if (lp->is_string()) landing = landing_slug(lp->get_ref<const std::string&>());
            props.erase(lp);
        }
        nlohmann::json body = {
            {"event_id", event_id},
            {"event_name", e.name},
            {"occurred_at", crash::rfc3339_local(e.time, 3)},
            {"source", "desktop"},
            {"install_id", ids.install_id},
            {"session_id", ids.session_id},
            {"app_version", origin.version},
            {"os", origin.os},
            {"arch", origin.arch},
            {"properties", std::move(props)},
        };
        if (auto loc = locale_of(origin.env)) body["locale"] = *loc;
        if (landing) body["landing_page"] = *landing;
        body_text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (body_text.size() > kMaxBody) {
        core::logging::write("[ANALYTICS] 事件超过 {} 字节，丢弃：{}", kMaxBody, e.name);
        return;
    }
    if (auto r = q.insert(event_id, e.name, body_text, now, owner); !r)
        core::logging::write("[ANALYTICS] 写队列失败：{}", r.error().text());
}

}  // namespace tidepost::diagnostics::analytics

// The analytics queue: "analytics.db", an SQLite file of its own in the data
// folder whose table `analytics_queue` keeps usage events until the sender
// has delivered them, across restarts and offline hours. Only the thread
// "analytics" opens it. Also the events on their way to it and `accept`,
// which cleans one event and stores it.
#pragma once

#include "core/db.hpp"
#include "diagnostics/analytics_clean.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::diagnostics::analytics {

class LocalState;

// One event on its way to the queue.
struct Event {
    std::string name;
    nlohmann::json properties;  // an object
    std::chrono::system_clock::time_point time;
};

// The two events that may be sent without a sign-in.
inline constexpr const char* kAnonymousEvents = "'app_first_launch','app_session_started'";
// Rows kept at most.
inline constexpr int kMaxRows = 5000;

class Queue {
public:
    // Opens (creating) the file in WAL mode with its table; a queue written
    // before rows had owners gets the column and keeps only its anonymous
    // events.
    static std::expected<Queue, std::string> open(const std::filesystem::path& path);

    // Stores one row (a known event id is ignored), then keeps the newest
    // `kMaxRows`.
    core::db::Result<void> insert(const std::string& event_id, const std::string& name, const std::string& body,
                                  std::int64_t created_at, const std::string& owner);

    struct Row {
        std::int64_t seq = 0;
        std::string body;
    };
    core::db::Result<std::int64_t> count();
    // Rows to send, oldest first: with a sign-in (`owner` set) the owner's and
    // the owner-less ones; without, only owner-less anonymous events.
    core::db::Result<std::vector<Row>> batch(const std::optional<std::string>& owner, int limit);

    core::db::Result<int> remove(std::int64_t seq);
    core::db::Result<int> remove_expired(std::int64_t before);
    core::db::Result<int> remove_other_owners(const std::string& owner);
    core::db::Result<int> clear();
    // Copies the write-ahead log into the file and cuts it to nothing.
    core::db::Result<void> shrink_log();

    core::db::Conn& conn() { return *conn_; }

private:
    explicit Queue(core::db::Conn c);
    std::unique_ptr<core::db::Conn> conn_;  // on the heap: the statement cache points at it
    std::unique_ptr<core::db::StmtCache> cache_;
};

// The account key of a signed-in address: the first 8 bytes of the SHA-256
// of the trimmed, lower-cased address in hexadecimal; none when signed out.
std::optional<std::string> account_key(const std::optional<std::string>& email);

// What the event body says of the program and the computer it runs on.
struct Origin {
    std::string version;
    std::string os;
    std::string arch;
    EnvRead env = process_env;
};

// Cleans one event and stores it under `owner` ("" when signed out) at
// `now` (UTC Unix seconds). Never throws for a bad event; failures are
// logged and the event given up.
void accept(Queue& q, const Event& e, LocalState* state, const Origin& origin, const std::string& owner,
            std::int64_t now);

}  // namespace tidepost::diagnostics::analytics

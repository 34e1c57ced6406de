// The one shared state of the running application. Copies share every
// member (the database handle, the two wake-up signals, the gateway and
// table API clients, the session and the mailbox cache); each member guards
// its own mutable parts, the state itself takes no lock.
#pragma once

#include "core/db.hpp"
#include "core/rt.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace tidepost {
namespace core::platform { class Shell; }
namespace server::zentrel { class Zentrel; }
namespace server::serverdb { class ServerDb; }
namespace server::session { class Session; }
namespace mail { class MailboxCache; }
}  // namespace tidepost

namespace tidepost::core::state {

struct AppState {
    std::shared_ptr<core::platform::Shell> app;            // absent outside the running application
    core::db::Db db;
    std::shared_ptr<core::rt::Signal> sync_wake;
    std::shared_ptr<core::rt::Signal> process_wake;
    std::shared_ptr<server::zentrel::Zentrel> gateway;        // absent without a usable gateway configuration
    std::shared_ptr<server::serverdb::ServerDb> server_db;    // present exactly when `gateway` is
    std::shared_ptr<server::session::Session> session;
    std::shared_ptr<mail::MailboxCache> mailboxes;

    AppState clone() const { return *this; }
};

// The managed-state store of one running program (its shell holds it): the
// state is registered once, at the end of start-up; lookups before that
// find nothing.
class Registry {
public:
    // False when a state was registered already (the first one stays).
    bool manage(AppState s);
    std::optional<AppState> get() const;
    // The registered state itself, or null before registration. It is never
    // replaced, so the pointer stays valid as long as the registry; reading
    // it takes no lock (every request of the local API does).
    const AppState* find() const { return ready_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mu_;
    std::optional<AppState> state_;
    std::atomic<const AppState*> ready_{nullptr};
};

}  // namespace tidepost::core::state

// The one shared state of the running application. Copies share every
// member (the database handle, the two wake-up signals, the gateway and
// table API clients, the session and the mailbox cache); each member guards
// its own mutable parts, the state itself takes no lock.
#pragma once

#include "db.hpp"
#include "rt.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace tidepost {
namespace platform { class Shell; }
namespace zentrel { class Zentrel; }
namespace serverdb { class ServerDb; }
namespace session { class Session; }
namespace mail { class MailboxCache; }
}  // namespace tidepost

namespace tidepost::state {

struct AppState {
    std::shared_ptr<platform::Shell> app;            // absent outside the running application
    db::Db db;
    std::shared_ptr<rt::Signal> sync_wake;
    std::shared_ptr<rt::Signal> process_wake;
    std::shared_ptr<zentrel::Zentrel> gateway;        // absent without a usable gateway configuration
    std::shared_ptr<serverdb::ServerDb> server_db;    // present exactly when `gateway` is
    std::shared_ptr<session::Session> session;
    std::shared_ptr<mail::MailboxCache> mailboxes;

    AppState clone() const { return *this; }
};

// The managed-state store: the state is registered once (at the end of
// start-up); lookups before that find nothing.
class Registry {
public:
    // False when a state was registered already (the first one stays).
    bool manage(AppState s);
    std::optional<AppState> get() const;

private:
    mutable std::mutex mu_;
    std::optional<AppState> state_;
};

// The process-wide store the running application uses.
Registry& registry();

}  // namespace tidepost::state

// What signing out or leaving a space clears in the mail subsystem, which
// is built above the account code that does the resetting: the in-memory
// mailbox list with its opened passwords, the IDLE watchers, and the sync
// work still running for the account and space being left. The mail
// subsystem installs them with its handlers; until then each call does
// nothing.
#pragma once

#include <functional>

namespace tidepost::core::state { struct AppState; }

namespace tidepost::core::resets {

struct Table {
    // Empties the state's mailbox cache (back to "not loaded").
    std::function<void(const state::AppState&)> clear_mailboxes;
    // Asks every IDLE watcher to end.
    std::function<void()> stop_watchers;
    // Fences off the running sync work (nothing it finishes afterwards is
    // written) and asks it to stop; returns once no write of it runs. (The
    // watchers only wake the sync: a round they start runs in the new space.)
    std::function<void()> stop_rounds;
};

// Replaces the installed table as a whole.
void install(Table table);

void clear_mailboxes(const state::AppState& state);
void stop_watchers();
void stop_rounds();

}  // namespace tidepost::core::resets

/*
 * Forwards each reset call to the matching callback of the currently installed table, skipping a
 * callback that is empty.
 */
#include "core/resets.hpp"

#include "core/installed.hpp"

namespace tidepost::core::resets {

namespace {

Installed<Table>& table() {
    static auto* t = new Installed<Table>();
    return *t;
}

std::shared_ptr<const Table> current() { return table().current(); }

}  // namespace

void install(Table t) { table().install(std::move(t)); }

void clear_mailboxes(const state::AppState& state) {
    // Holding `t` keeps the table, and so the running callback, alive even if another one is
    // installed meanwhile.
    if (auto t = current(); t->clear_mailboxes) t->clear_mailboxes(state);
}

void stop_watchers() {
    if (auto t = current(); t->stop_watchers) t->stop_watchers();
}

void stop_rounds() {
    if (auto t = current(); t->stop_rounds) t->stop_rounds();
}

}  // namespace tidepost::core::resets

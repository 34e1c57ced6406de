#include "core/resets.hpp"

#include <memory>
#include <mutex>

namespace tidepost::core::resets {

namespace {

std::mutex& mu() {
    static auto* m = new std::mutex();
    return *m;
}

std::shared_ptr<const Table>& slot() {
    static auto* s = new std::shared_ptr<const Table>(std::make_shared<const Table>());
    return *s;
}

// A snapshot, so a step runs without the lock held.
std::shared_ptr<const Table> current() {
    std::lock_guard lock(mu());
    return slot();
}

}  // namespace

void install(Table table) {
    auto t = std::make_shared<const Table>(std::move(table));
    std::lock_guard lock(mu());
    slot() = std::move(t);
}

void clear_mailboxes(const state::AppState& state) {
    if (auto t = current(); t->clear_mailboxes) t->clear_mailboxes(state);
}

void stop_watchers() {
    if (auto t = current(); t->stop_watchers) t->stop_watchers();
}

}  // namespace tidepost::core::resets

#include "core/hooks.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

namespace tidepost::core::hooks {

namespace {

std::mutex& mu() {
    static auto* m = new std::mutex();
    return *m;
}

std::shared_ptr<const Table>& slot() {
    static auto* s = new std::shared_ptr<const Table>(std::make_shared<const Table>());
    return *s;
}

// A snapshot, so a hook runs without the lock held.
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

void track(const std::string& event, const nlohmann::json& properties) {
    if (auto t = current(); t->track) t->track(event, properties);
}

nlohmann::json landing_properties() {
    if (auto t = current(); t->landing_properties) return t->landing_properties();
    return nlohmann::json::object();
}

void remember_switch(std::optional<bool> value) {
    if (auto t = current(); t->remember_switch) t->remember_switch(value);
}

}  // namespace tidepost::core::hooks

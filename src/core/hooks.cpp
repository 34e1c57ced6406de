/*
 * Forwards each call to the matching function in the table installed last; an empty slot makes the
 * call do nothing, or return an empty JSON object.
 */
#include "core/hooks.hpp"

#include "core/installed.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::core::hooks {

namespace {

// Never destroyed: threads may call a hook until the process ends.
Installed<Table>& table() {
    static auto* t = new Installed<Table>();
    return *t;
}

std::shared_ptr<const Table> current() { return table().current(); }

}  // namespace

void install(Table t) { table().install(std::move(t)); }

void track(const std::string& event, const nlohmann::json& properties) {
    // The snapshot held in t keeps the table alive through the call even if another thread
    // installs a new one meanwhile.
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

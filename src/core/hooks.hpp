// What sign-in and the account shell ask of analytics, which is built
// elsewhere. Start-up installs the real ones; until then,
// and in tests that install none, each call does nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>

namespace tidepost::core::hooks {

struct Table {
    // Hands an analytics event with its properties (a JSON object) to the sender.
    std::function<void(const std::string& event, const nlohmann::json& properties)> track;
    // The landing page properties of this installation (a JSON object, maybe empty).
    std::function<nlohmann::json()> landing_properties;
    // The server's analytics switch from a shell answer being saved.
    std::function<void(std::optional<bool>)> remember_switch;
};

// Replaces the installed table as a whole.
void install(Table table);

void track(const std::string& event, const nlohmann::json& properties);
nlohmann::json landing_properties();  // an empty object when none is installed
void remember_switch(std::optional<bool> value);

}  // namespace tidepost::core::hooks

// What the script kit's tests share: a host over a fresh local database
// whose services are doubles (no gateway needed), a clock the test moves
// by hand, and the probe bundle (the kit's prelude and inner modules,
// built beside the program) read from the build folder.
#pragma once

#include "api/timing.hpp"
#include "server/serverdb.hpp"
#include "support/api_state.hpp"
#include "support/temp_dir.hpp"
#include "works/kit/call.hpp"
#include "works/kit/host.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace tidepost::works::kit::testing {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A steady clock that moves only when told.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    Clock::time_point now() const { return Clock::time_point(std::chrono::nanoseconds(ns->load())); }
    void advance(std::chrono::nanoseconds by) const { ns->fetch_add(by.count()); }
    std::function<Clock::time_point()> fn() const {
        auto n = ns;
        return [n] { return Clock::time_point(std::chrono::nanoseconds(n->load())); };
    }
};

// The probe bundle built beside the program (kit/build.mjs).
inline const std::string& probe_bundle() {
    static const std::string text = testsupport::read_file(std::string(TIDEPOST_BINARY_DIR) + "/kit/probe.js");
    return text;
}

struct KitWorld {
    testsupport::TempDir dir{"kit"};
    core::state::AppState state = testsupport::make_state(dir.path());
    account::remote::Credentials credentials{"token-1", {}};
    Services services;

    KitWorld() {
        // present but never reached: the table API goes through `services`
        state.server_db = std::make_shared<server::serverdb::ServerDb>("http://127.0.0.1:9/rest/v1");
        credentials.scope.team_id = "team-1";
        credentials.scope.organization_id = "org-1";
        credentials.scope.profile_id = "p-1";
        services.zone_time = zone_time;
    }

    Host host() const { return Host(state, credentials, services); }

    // Runs `entry` of `script` with timing on; `line` receives the timing line.
    std::expected<json, std::string> run(const std::string& script, std::string_view entry,
                                         const std::vector<json>& args = {}, const Limits& limits = {},
                                         std::string* line = nullptr) const {
        api::timing::Steps steps(entry, true);
        auto out = call_script(host(), script, entry, args, limits, steps);
        if (line) *line = steps.line();
        return out;
    }
};

}  // namespace tidepost::works::kit::testing

#include "scenes/catch_up.hpp"

#include "core/logging.hpp"

#include <mutex>

namespace tidepost::scenes::catch_up {

namespace {

// Kept in a function so that start-up code run before this file's own
// initialisers (the handler installs) finds them ready.
struct Slots {
    std::mutex mu;
    AfterEnabled after_fn;
    QueueSamples samples_fn;
};

Slots& slots() {
    static Slots s;
    return s;
}

}  // namespace

void set_after_enabled(AfterEnabled fn) {
    std::lock_guard lock(slots().mu);
    slots().after_fn = std::move(fn);
}

void after_enabled(const core::state::AppState& state, const account::remote::Remote& remote, const std::string& app_id) {
    AfterEnabled fn;
    {
        std::lock_guard lock(slots().mu);
        fn = slots().after_fn;
    }
    if (fn) return fn(state, remote, app_id);
    // No switchboard handed its catch-up in: the plug-in's own samples at least.
    core::logging::write("[USER_SCENE] 没有应用补处理，只排插件样例：{}", app_id);
    if (auto done = queue_samples(remote, app_id, {}); !done)
        core::logging::write("[USER_SCENE] 排插件样例失败 {}：{}", app_id, done.error().message);
}

void set_queue_samples(QueueSamples fn) {
    std::lock_guard lock(slots().mu);
    slots().samples_fn = std::move(fn);
}

bool has_queue_samples() {
    std::lock_guard lock(slots().mu);
    return static_cast<bool>(slots().samples_fn);
}

std::expected<void, api::http::ApiError> queue_samples(const account::remote::Remote& remote, const std::string& app_id,
                                                       const Runs& runs) {
    QueueSamples fn;
    {
        std::lock_guard lock(slots().mu);
        fn = slots().samples_fn;
    }
    if (!fn) return {};
    return fn(remote, app_id, runs);
}

}  // namespace tidepost::scenes::catch_up

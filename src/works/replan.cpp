#include "works/replan.hpp"

#include "core/logging.hpp"
#include "core/rt.hpp"
#include "works/reminders.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace tidepost::works::replan {

namespace {

// The re-plans running, by account and space; `next` is the binding of a
// start that came while one ran.
struct Running {
    std::mutex mu;
    std::condition_variable ended;
    std::map<std::string, std::optional<mail::sync::Bound>> next;
};

Running& running() {
    static auto* r = new Running();  // used by detached threads until the process ends
    return *r;
}

std::string key_of(const account::remote::Scope& s) {
    return s.organization_id + "\n" + s.team_id + "\n" + s.profile_id;
}

// Runs re-plans of one account and space until no newer start waits.
void run(const core::state::AppState& state, mail::sync::Bound bound, const std::string& key) {
    auto& r = running();
    // the entry goes whatever ends the thread, so later starts run again
    struct Leave {
        Running& r;
        const std::string& key;
        ~Leave() {
            {
                std::lock_guard lock(r.mu);
                r.next.erase(key);
            }
            r.ended.notify_all();
        }
    } leave{r, key};
    for (;;) {
        const auto going = [&] {
            if (!bound.current()) return false;
            std::lock_guard lock(r.mu);
            auto it = r.next.find(key);
            return it == r.next.end() || !it->second;
        };
        if (!resync_reminders(state, bound.remote, std::nullopt, going) && !bound.current())
            core::logging::write("[WORKS] 已切换空间或退出登录，重排提醒停下");
        std::lock_guard lock(r.mu);
        auto& newer = r.next[key];
        if (!newer) return;
        bound = std::move(*newer);
        newer.reset();
    }
}

}  // namespace

bool start(const core::state::AppState& state, mail::sync::Bound bound) {
    auto& r = running();
    const auto key = key_of(bound.remote.scope);
    {
        std::lock_guard lock(r.mu);
        if (auto it = r.next.find(key); it != r.next.end()) {
            it->second = std::move(bound);
            return true;
        }
        r.next.emplace(key, std::nullopt);
    }
    try {
        core::rt::spawn_named("work-replan", [state = state.clone(), bound = std::move(bound), key]() mutable {
            run(state, std::move(bound), key);
        });
    } catch (const std::system_error&) {
        {
            std::lock_guard lock(r.mu);
            r.next.erase(key);
        }
        r.ended.notify_all();
        core::logging::write("[WORKS] 开重排提醒的线程失败");
        return false;
    }
    return true;
}

bool wait_idle(std::chrono::milliseconds limit) {
    auto& r = running();
    std::unique_lock lock(r.mu);
    return r.ended.wait_for(lock, limit, [&] { return r.next.empty(); });
}

}  // namespace tidepost::works::replan

// The asynchronous runtime: a pool of threads for blocking work, timers, the
// one-permit wake-up signal and named threads that never leak exceptions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace tidepost::core::rt {

// Runs `job` on the blocking pool. The pool grows on demand (up to a limit)
// and its idle threads end after a while. Exceptions end up in the future.
void post(std::function<void()> job);

template <class F>
auto spawn_blocking(F&& f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut;
}

// Calls `job` on the blocking pool after `delay`. The returned handle cancels
// the timer when `cancel` is called before it fires.
class Timer {
public:
    void cancel();
    bool cancelled() const;
    struct State;
    std::shared_ptr<State> state;
};
Timer after(std::chrono::milliseconds delay, std::function<void()> job);

// Single-permit notifier: `raise` never blocks; raises while nobody waits
// leave one pending wake-up; several raises before a wait count as one.
class Signal {
public:
    void raise();
    // Waits for a raise. Returns at once when one is pending.
    void wait();
    // Waits at most `timeout`; true when woken by a raise.
    bool wait_for(std::chrono::milliseconds timeout);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool permit_ = false;
};

// Starts a detached thread named `name` (cut to 15 bytes; a naming failure
// is ignored). An exception escaping `body` is reported through the fatal
// hook instead of ending the program.
void spawn_named(std::string name, std::function<void()> body);

// Sets the calling thread's name (cut to 15 bytes; failure ignored).
void set_thread_name(const std::string& name);

// The calling thread's name.
std::string thread_name();

// Accepts connections on the listening socket `fd` and hands each to
// `serve` until `stopping()` holds (checked after every failed accept). An
// accept that keeps failing (no file descriptors left, say) pauses before
// the next try, 10 ms doubling up to one second and back to none after a
// success, so a broken listener never spins a core.
void accept_loop(int fd, const std::function<bool()>& stopping, const std::function<void(int)>& serve,
                 const std::function<void(std::chrono::milliseconds)>& pause = {});

// Called when a background thread lets an exception escape; the crash
// module installs its recorder here. Default: log the failure.
void set_escape_handler(std::function<void(const std::string& thread, const std::string& what)> handler);
void report_escape(const std::string& what);

}  // namespace tidepost::core::rt

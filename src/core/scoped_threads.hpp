// Short-lived threads that never outlive the block that started them: a
// `ThreadScope` joins every thread it started when it ends, on every path,
// and each thread keeps its body's value or the exception that escaped it,
// so nothing leaks out of a thread and the starter decides what a throw
// means. Used where one request runs a few reads or previews side by side.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace tidepost::core::scoped {

// What one scoped thread left behind: its value, or the exception that
// ended it (exactly one of the two once the thread has been joined).
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr crash;
};

class ThreadScope {
public:
    ThreadScope() = default;
    ~ThreadScope() { join_all(); }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

    // A started thread: `join` waits for it and hands back its outcome.
    template <class T>
    class Handle {
    public:
        Outcome<T>& join() {
            if (thread_ && thread_->joinable()) thread_->join();
            return *slot_;
        }

    private:
        friend class ThreadScope;
        std::shared_ptr<Outcome<T>> slot_;
        std::thread* thread_ = nullptr;
    };

    // Runs `body` on a new thread. Throws std::system_error when no thread
    // can be started; the threads started before are still joined by the scope.
    template <class F>
    auto start(F body) -> Handle<decltype(body())> {
        using T = decltype(body());
        Handle<T> h;
        h.slot_ = std::make_shared<Outcome<T>>();
        threads_.emplace_back([slot = h.slot_, body = std::move(body)]() mutable {
            try {
                slot->value.emplace(body());
            } catch (...) {
                slot->crash = std::current_exception();
            }
        });
        h.thread_ = &threads_.back();
        return h;
    }

    // Starts `body` without keeping a handle (its own code records what it does).
    void start_plain(std::function<void()> body) { threads_.emplace_back(std::move(body)); }

    void join_all() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    // A deque never moves its elements when it grows, so handles may point in.
    std::deque<std::thread> threads_;
};

}  // namespace tidepost::core::scoped

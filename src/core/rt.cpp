#include "core/rt.hpp"

#include "core/logging.hpp"
#include "core/memory.hpp"

#include <deque>
#include <exception>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

namespace tidepost::core::rt {

namespace {

// Runs `f`; an exception escaping it is reported instead of ending the thread.
void run_guarded(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        report_escape(e.what());
    } catch (...) {
        report_escape("unknown exception");
    }
}

// A growable pool: a new thread is started when a job arrives and no thread
// is idle; idle threads end after 10 seconds, the last of them returning
// the heap's free pages. Blocking work (database,
// network) must never wait behind other blocking work for long.
class Pool {
public:
    void post(std::function<void()> job) {
        std::unique_lock lock(mu_);
        queue_.push_back(std::move(job));
        // An idle thread counts as idle until it has taken a job, so compare
        // the waiting jobs with the idle threads: two jobs posted before the
        // one idle thread wakes must not both count on it.
        if (queue_.size() > static_cast<std::size_t>(idle_) && threads_ < kMaxThreads) {
            ++threads_;
            std::thread([this] { run(); }).detach();
            return;
        }
        cv_.notify_one();
    }

private:
    static constexpr int kMaxThreads = 512;

    void run() {
        set_thread_name("rt-blocking");
        std::unique_lock lock(mu_);
        for (;;) {
            while (queue_.empty()) {
                ++idle_;
                bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !queue_.empty(); });
                --idle_;
                if (!woke) {
                    --threads_;
                    // The last idle thread of a burst to end gives back what
                    // the burst freed.
                    const bool last = idle_ == 0;
                    lock.unlock();
                    if (last) memory::give_back();
                    return;
                }
            }
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            run_guarded(job);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    int threads_ = 0;
    int idle_ = 0;
};

Pool& pool() {
    static auto* p = new Pool();  // never destroyed: detached threads use it until exit
    return *p;
}

std::mutex g_handler_mu;
std::function<void(const std::string&, const std::string&)> g_handler;

}  // namespace

void post(std::function<void()> job) { pool().post(std::move(job)); }

struct Timer::State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
};

void Timer::cancel() {
    if (!state) return;
    std::lock_guard lock(state->mu);
    state->cancelled = true;
    state->cv.notify_all();
}

bool Timer::cancelled() const {
    if (!state) return true;
    std::lock_guard lock(state->mu);
    return state->cancelled;
}

Timer after(std::chrono::milliseconds delay, std::function<void()> job) {
    Timer t;
    t.state = std::make_shared<Timer::State>();
    post([s = t.state, delay, job = std::move(job)] {
        {
            std::unique_lock lock(s->mu);
            if (s->cv.wait_for(lock, delay, [&] { return s->cancelled; })) return;
        }
        job();
    });
    return t;
}

void Signal::raise() {
    {
        std::lock_guard lock(mu_);
        permit_ = true;
    }
    cv_.notify_one();
}

void Signal::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return permit_; });
    permit_ = false;
}

bool Signal::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return permit_; })) return false;
    permit_ = false;
    return true;
}

void set_thread_name(const std::string& name) {
    std::string cut = name.substr(0, 15);
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string thread_name() {
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

void spawn_named(std::string name, std::function<void()> body) {
    std::thread([name = std::move(name), body = std::move(body)] {
        set_thread_name(name);
        run_guarded(body);
    }).detach();
}

void accept_loop(int fd, const std::function<bool()>& stopping, const std::function<void(int)>& serve,
                 const std::function<void(std::chrono::milliseconds)>& pause) {
    std::chrono::milliseconds wait{0};
    for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            wait = std::chrono::milliseconds(0);
            serve(c);
            continue;
        }
        if (stopping()) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        wait = std::min(std::max(wait * 2, std::chrono::milliseconds(10)), std::chrono::milliseconds(1000));
        if (pause) pause(wait);
        else std::this_thread::sleep_for(wait);
    }
}

void set_escape_handler(std::function<void(const std::string&, const std::string&)> handler) {
    std::lock_guard lock(g_handler_mu);
    g_handler = std::move(handler);
}

void report_escape(const std::string& what) {
    std::function<void(const std::string&, const std::string&)> h;
    {
        std::lock_guard lock(g_handler_mu);
        h = g_handler;
    }
    auto name = thread_name();
    if (h) {
        h(name, what);
    } else {
        core::logging::write("[CRASH] 线程 {} 出错：{}", name, what);
    }
}

}  // namespace tidepost::core::rt

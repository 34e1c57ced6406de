/*
 * Runs image loads on the pool within two limits, one per host and one in all, and answers 504 for
 * those that wait past their deadline. load appends to the waiting list, take_turns picks what may
 * run, start posts it, and finished frees its slot and picks again. A sweeper thread covers
 * deadlines that pass while no slot changes. Loads leave the list under the mutex, which gives
 * each a single owner to answer it, and callbacks run outside the mutex.
 */
#include "outgoing/image_queue.hpp"

#include "core/rt.hpp"
#include "core/util.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace tidepost::outgoing::image_queue {

namespace {

using Clock = std::chrono::steady_clock;

struct Load {
    std::string host;
    // The latest moment to get a turn; once the fetch has started it no longer applies.
    Clock::time_point deadline;
    std::function<api::http::Response()> fetch;
    std::function<void(api::http::Response)> respond;
};

struct Queue {
    std::mutex mu;
    std::list<std::shared_ptr<Load>> waiting;
    // Counts running loads, not waiting ones; an entry is erased at zero so that the map does not
    // grow with each host seen.
    std::map<std::string, std::size_t, std::less<>> per_host;
    std::size_t running = 0;
    std::condition_variable changed;  // wakes the sweeper of late loads
    bool sweeping = false;
};

Queue& queue() {
    static Queue q;
    return q;
}

void start(std::shared_ptr<Load> load);

// Not to be stored, so a later display of the same mail can ask again.
api::http::Response too_late() { return api::http::Response{504, {{"Cache-Control", "no-store"}}, {}}; }

// Under the lock: takes from the waiting loads those whose turn has come,
// and those that waited too long into `late`.
std::vector<std::shared_ptr<Load>> take_turns(Queue& q, std::vector<std::shared_ptr<Load>>& late) {
    std::vector<std::shared_ptr<Load>> out;
    const auto now = Clock::now();
    // Stops as soon as the total is reached, so late loads further back may stay in the list; the
    // sweeper answers those.
    for (auto it = q.waiting.begin(); it != q.waiting.end() && q.running < kInAll;) {
        if ((*it)->deadline <= now) {
            late.push_back(std::move(*it));
            it = q.waiting.erase(it);
            continue;
        }
        auto& n = q.per_host[(*it)->host];
        // A full host is passed over without holding up others. If the host limit were 2 and the
        // total allowed it, A, A, A, B would start two of A and then B, leaving the third A in its
        // place.
        if (n >= kPerHost) {
            ++it;
            continue;
        }
        ++n;
        ++q.running;
        out.push_back(std::move(*it));
        it = q.waiting.erase(it);
    }
    return out;
}

// Must run exactly once for each started load, or the counts drift and slots are lost.
void finished(const std::string& host) {
    auto& q = queue();
    std::vector<std::shared_ptr<Load>> next, late;
    {
        std::lock_guard lock(q.mu);
        --q.running;
        if (auto it = q.per_host.find(host); it != q.per_host.end() && --it->second == 0) q.per_host.erase(it);
        next = take_turns(q, late);
    }
    // Outside the lock, because a callback may call load again and the mutex is not recursive.
    for (auto& l : late) l->respond(too_late());
    for (auto& l : next) start(std::move(l));
}

void start(std::shared_ptr<Load> load) {
    core::rt::post([load] {
        // Stays the answer when the fetch throws, so the caller still gets its one response.
        api::http::Response answer{500, {}, {}};
        try {
            answer = load->fetch();
        } catch (const std::exception& e) {
            core::rt::report_escape(e.what());
        } catch (...) {
            core::rt::report_escape("unknown exception");
        }
        // The slot is freed before the answer is delivered, so a slow receiver does not keep other
        // loads waiting.
        finished(load->host);
        load->respond(std::move(answer));
    });
}

// Answers the loads still waiting at their deadline, 504; one thread for
// all of them, asleep while nothing waits.
void sweep() {
    auto& q = queue();
    std::unique_lock lock(q.mu);
    while (!q.waiting.empty()) {
        // Searched by deadline because time limits may differ between loads, so the list's order
        // need not be theirs.
        auto first = std::min_element(q.waiting.begin(), q.waiting.end(),
                                      [](auto& a, auto& b) { return a->deadline < b->deadline; });
        if (Clock::now() < (*first)->deadline) {
            // Releases the lock while asleep, so the load found may be gone on waking; the loop
            // searches afresh instead of using the iterator again.
            q.changed.wait_until(lock, (*first)->deadline);
            continue;
        }
        auto late = std::move(*first);
        q.waiting.erase(first);
        lock.unlock();
        late->respond(too_late());
        lock.lock();
    }
    // Cleared under the same lock that saw the list empty. A load added afterwards finds it false
    // and starts a new sweeper, so none is left without one.
    q.sweeping = false;
}

}  // namespace

void load(std::string host, std::chrono::milliseconds time_limit, std::function<api::http::Response()> fetch,
          std::function<void(api::http::Response)> respond) {
    auto l = std::make_shared<Load>(Load{std::move(host), Clock::now() + time_limit, std::move(fetch), std::move(respond)});
    auto& q = queue();
    std::vector<std::shared_ptr<Load>> now, late;
    bool sweeper = false;
    {
        std::lock_guard lock(q.mu);
        // Joins behind those already waiting, then take_turns may pick it at once.
        q.waiting.push_back(l);
        now = take_turns(q, late);
        if (!q.waiting.empty() && !q.sweeping) sweeper = q.sweeping = true;
    }
    // The new load may be due before the one the sweeper sleeps for.
    q.changed.notify_all();
    for (auto& n : late) n->respond(too_late());
    for (auto& n : now) start(std::move(n));
    if (sweeper) core::rt::spawn_named("image-queue", sweep);
}

// Keeps the port and drops a user part, so "me@Pics:8080/a.png" after the scheme gives
// "pics:8080", and two ports of one machine count as two hosts. Text without "://" gives the empty
// host.
std::string host_of(std::string_view address) {
    auto scheme = address.find("://");
    if (scheme == std::string_view::npos) return {};
    auto rest = address.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return core::util::ascii_lower(rest);
}

std::size_t running() {
    auto& q = queue();
    std::lock_guard lock(q.mu);
    return q.running;
}

}  // namespace tidepost::outgoing::image_queue

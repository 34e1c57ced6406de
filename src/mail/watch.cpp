/*
 * Keeps one thread per wanted mailbox waiting in IMAP IDLE and turns reported changes into a
 * raised signal. `reconcile` compares the wanted list with a registry by fingerprint, flags the
 * outdated watchers and starts the lacking ones. Each thread runs `watch`, a loop of connect,
 * select, idle and back-off that ends through its stop flag or when the server lacks IDLE.
 * Separate locks guard the registry and the thread count with its timing. Dropping a registry
 * entry does not wait for its thread, so a full stop takes `stop_all` and then
 * `wait_until_none_running`.
 */
#include "mail/watch.hpp"

#include "core/logging.hpp"
#include "core/rt.hpp"
#include "core/siphash.hpp"
#include "mail/mailbox.hpp"
#include "mail/wire/imap_mailbox.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tidepost::mail::watch {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kFirstBackOff{30};
constexpr std::chrono::seconds kBackOffCap{300};  // doubled once more: at most 600 s
constexpr std::chrono::seconds kKeepAlive{1740};

struct Watcher {
    std::shared_ptr<mail::wire::imap::Stop> stop;
    std::uint64_t fingerprint = 0;
};

// `mu` is held for the whole of `reconcile`, so two rounds cannot both start a watcher for one
// mailbox. `std::less<>` lets `stop_flag` look up a `string_view` without building a string.
struct Registry {
    std::mutex mu;
    std::map<std::string, Watcher, std::less<>> by_mailbox;
};
Registry& watchers() {
    static Registry r;
    return r;
}

struct Live {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t threads = 0;
    Timing timing;
};
Live& live() {
    static Live l;
    return l;
}

// Watcher threads are counted from before they start until they end.
void started() {
    std::lock_guard lock(live().mu);
    ++live().threads;
}
void ended() {
    {
        std::lock_guard lock(live().mu);
        --live().threads;
    }
    live().cv.notify_all();
}
// Counts the thread off on every return from `watch`, and when an exception unwinds the thread's
// function.
struct EndsThread {
    ~EndsThread() { ended(); }
};

Timing current_timing() {
    std::lock_guard lock(live().mu);
    return live().timing;
}

bool announces_idle(const std::vector<std::string>& caps) {
    return std::find(caps.begin(), caps.end(), "IDLE") != caps.end();
}

}  // namespace

std::uint64_t fingerprint(const MailboxAccess& m) {
    std::string bytes;
    // The 8 covers at most four separators and three bytes for port and TLS, so the buffer never
    // grows and leaves no earlier copy of the password in freed memory.
    bytes.reserve(m.email.size() + m.settings.host.size() + m.password.size() + m.settings.login.size() + 8);
    bytes += m.email;
    // The separator keeps neighbouring fields apart: without it "ab" + "c" and "a" + "bc" would
    // hash alike. 0xFF never occurs in UTF-8 text.
    bytes += '\xFF';
    bytes += m.settings.host;
    bytes += '\xFF';
    // Low byte first: port 993 (0x03E1) becomes E1 03. Port and switch have a fixed width and need
    // no separator.
    bytes += static_cast<char>(m.settings.port & 0xFF);
    bytes += static_cast<char>(m.settings.port >> 8);
    bytes += static_cast<char>(m.settings.secure ? 1 : 0);
    bytes += m.password;
    bytes += '\xFF';
    if (!m.settings.login.empty()) {  // a login typed in capitals is part of the login too
        bytes += m.settings.login;
        bytes += '\xFF';
    }
    auto h = core::siphash::siphash13(bytes);
    std::fill(bytes.begin(), bytes.end(), '\0');  // held a password
    return h;
}

void reconcile(const std::shared_ptr<core::rt::Signal>& wake, const std::vector<MailboxAccess>& mailboxes) {
    auto& r = watchers();
    std::lock_guard lock(r.mu);
    std::map<std::string_view, std::uint64_t> wanted;
    // For an id listed twice `emplace` keeps the first fingerprint, and the start loop below
    // likewise takes the first entry. The keys are views into `mailboxes`, which outlives the map.
    for (const auto& m : mailboxes) wanted.emplace(m.id, fingerprint(m));
    for (auto it = r.by_mailbox.begin(); it != r.by_mailbox.end();) {
        auto w = wanted.find(it->first);
        if (w != wanted.end() && w->second == it->second.fingerprint) {
            ++it;
            continue;
        }
        // The thread shares ownership of its `Stop`, so the entry can go at once. A mailbox whose
        // settings changed then has no entry, and the loop below starts it anew, possibly while
        // the old thread is still ending.
        it->second.stop->cancelled = true;
        it = r.by_mailbox.erase(it);
    }
    for (const auto& m : mailboxes) {
        if (r.by_mailbox.contains(m.id)) continue;
        auto stop = std::make_shared<mail::wire::imap::Stop>();
        // The entry stays even when the thread cannot start, so the next
        // rounds do not try again until the settings change.
        r.by_mailbox.emplace(m.id, Watcher{stop, wanted.at(m.id)});
        // Counted here and not in the thread, so `wait_until_none_running` cannot miss one that
        // was spawned but has not run yet.
        started();
        try {
            core::rt::spawn_named("imap-idle-" + m.email, [wake, m, stop] {
                EndsThread counted;
                watch(wake, m, stop);
            });
        } catch (const std::exception& e) {
            // The thread's function did not run, so no `EndsThread` takes back the count made
            // above.
            ended();
            core::logging::write("[IDLE] {} 开守望线程失败：{}", m.email, e.what());
        }
    }
}

// The null signal is never used: with an empty list every entry is stopped and no watcher starts.
void stop_all() { reconcile(nullptr, {}); }

void watch(std::shared_ptr<core::rt::Signal> wake, MailboxAccess mailbox, std::shared_ptr<mail::wire::imap::Stop> stop_handle) {
    const std::atomic<bool>* stop = &stop_handle->cancelled;
    mailbox.stop = stop_handle;
    if (stop->load()) return;
    // Copied once, so a later `set_timing` reaches only watchers started after it.
    const auto timing = current_timing();
    auto back_off = kFirstBackOff;
    for (;;) {
        std::optional<mail::wire::imap::Error> failure;
        {
            auto session = connect(mailbox);
            if (!session) {
                failure = session.error();
            } else {
                mail::wire::imap::TIDY_CAPABILITY = true;
                auto caps = session->capabilities();
                mail::wire::imap::TIDY_CAPABILITY = false;
                if (!caps) {
                    failure = mail::wire::imap::Error::wrap("查服务器能力失败", caps.error());
                } else if (!announces_idle(*caps)) {
                    (void)session->logout();
                    core::logging::write("[IDLE] {} 的服务器不支持 IDLE，靠定时同步", mailbox.email);
                    return;
                } else if (auto opened = mail::wire::imap::select_inbox(*session); !opened) {
                    failure = opened.error();
                } else {
                    // Changes may have been missed while disconnected.
                    wake->raise();
                    for (;;) {
                        if (stop->load()) {
                            (void)session->logout();
                            return;
                        }
                        if (auto started = session->start_idle(kKeepAlive); !started) {
                            (void)session->end_idle();
                            // The mailbox had been opened, so the next wait starts again at 30 s.
                            // Failures to connect, ask for capabilities or select leave `back_off`
                            // alone and let it grow.
                            back_off = kFirstBackOff;
                            failure = mail::wire::imap::Error::wrap("开始 IDLE 失败", started.error());
                            break;
                        }
                        auto waited = session->wait_idle(timing.idle_wait);
                        if (!waited) {
                            back_off = kFirstBackOff;
                            failure = mail::wire::imap::Error::wrap("IDLE 等待失败", waited.error());
                            break;
                        }
                        if (*waited == mail::wire::imap::IdleOutcome::Changed && !stop->load()) wake->raise();
                    }
                }
            }
        }  // the connection is closed here
        if (stop->load()) return;  // stopped while connected: nothing failed
        core::logging::write("[IDLE] {} 守望断开，{} 秒后重连：{}", mailbox.email, back_off.count(), failure->full());
        // Waits in steps of one second so that a stop is noticed between steps and not after the
        // whole back-off.
        for (auto s = 0s; s < back_off && !stop->load(); s += 1s) {
            if (timing.back_off_step) timing.back_off_step();
            else std::this_thread::sleep_for(1s);
        }
        // Successive failures wait 30, 60, 120, 240, 480 and then 600 s: the cap applies before
        // the doubling, so 480 becomes 300 * 2.
        back_off = std::min(back_off, kBackOffCap) * 2;
        if (stop->load()) return;
    }
}

void set_timing(Timing timing) {
    std::lock_guard lock(live().mu);
    live().timing = std::move(timing);
}

std::shared_ptr<const std::atomic<bool>> stop_flag(std::string_view mailbox_id) {
    auto& r = watchers();
    std::lock_guard lock(r.mu);
    auto it = r.by_mailbox.find(mailbox_id);
    if (it == r.by_mailbox.end()) return nullptr;
    // Points at the flag but shares ownership of the whole `Stop`, so the caller's pointer stays
    // valid after the registry drops the watcher.
    return std::shared_ptr<const std::atomic<bool>>(it->second.stop, &it->second.stop->cancelled);
}

// Counts threads, not registry entries: a watcher already told to stop is included until its
// thread ends.
std::size_t running() {
    std::lock_guard lock(live().mu);
    return live().threads;
}

bool wait_until_none_running(std::chrono::milliseconds limit) {
    std::unique_lock lock(live().mu);
    return live().cv.wait_for(lock, limit, [] { return live().threads == 0; });
}

}  // namespace tidepost::mail::watch

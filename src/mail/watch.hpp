// IDLE watchers: one thread per usable mailbox keeps an IMAP connection open
// on the INBOX in IDLE and raises the sync wake-up signal when the server
// reports a change (and once after every successful connection), so new
// mail arrives within seconds instead of at the next timed sync. Watchers
// never fetch mail themselves. The process-wide registry records which
// mailboxes have a watcher and with which settings; every sync round brings
// it in line with its usable mailboxes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace tidepost::core::rt { class Signal; }
namespace tidepost::mail { struct MailboxAccess; }
namespace tidepost::mail::wire::imap { struct Stop; }

namespace tidepost::mail::watch {

// Stops watchers of mailboxes that left the list or whose settings changed
// (by fingerprint) and starts one for every listed mailbox without one.
// A mailbox listed twice gets one watcher.
void reconcile(const std::shared_ptr<core::rt::Signal>& wake, const std::vector<MailboxAccess>& mailboxes);

// Asks every watcher to end and empties the registry.
void stop_all();

// SipHash-1-3 (zero keys) of the address, IMAP host, IMAP port, TLS switch
// and password: what a watcher's connection depends on. SMTP settings and
// the mailbox id are not part of it.
std::uint64_t fingerprint(const MailboxAccess& mailbox);

// The body of one watcher thread; returns when the watcher ends. The
// watcher's connection carries `stop`, so a stop ends even a long IDLE
// wait within a second.
void watch(std::shared_ptr<core::rt::Signal> wake, MailboxAccess mailbox, std::shared_ptr<mail::wire::imap::Stop> stop);

// How a watcher waits. Tests replace the one-second step of the back-off.
struct Timing {
    std::function<void()> back_off_step;  // empty: sleep one second
    std::chrono::seconds idle_wait{300};  // longest single IDLE wait
};
void set_timing(Timing timing);

// The stop flag of the registered watcher of `mailbox_id`; none without one.
std::shared_ptr<const std::atomic<bool>> stop_flag(std::string_view mailbox_id);

// Watcher threads still running, and a wait (at most `limit`) until none is.
std::size_t running();
bool wait_until_none_running(std::chrono::milliseconds limit);

}  // namespace tidepost::mail::watch

// The installation's analytics state: "analytics.json" in the data folder
// (the installation id, the remembered landing page, the mailboxes whose
// first sync was reported, the server's analytics switch) and the current
// analytics session, behind one lock. Producers only try the lock and skip
// their state work when it is busy, so analytics never makes them wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tidepost::diagnostics::analytics {

// What "analytics.json" holds.
struct Persisted {
    std::string install_id;
    std::optional<std::string> landing_page;
    std::set<std::string> synced_mailboxes;
    std::optional<bool> enabled;  // none: unknown, counts as on
};

// Compact JSON with the members in their fixed order.
std::string serialise(const Persisted& p);
// None when the text is not JSON, lacks "installId" or "syncedMailboxes",
// or has a member of the wrong type.
std::optional<Persisted> parse(std::string_view text);

// Rewrites "analytics.json"; a failure is logged, never returned.
void save(const std::filesystem::path& path, const Persisted& p);

// The text trimmed of white space when it is a landing page slug (1 to 64
// bytes of a-z, 0-9, "_" and "-", starting with a letter or digit).
std::optional<std::string> landing_slug(std::string_view text);

class LocalState {
public:
    // Reads "analytics.json" at `path`. A missing, unreadable or unusable
    // file, or one with an empty installation id, is a first launch: a new
    // id ("inst_" for the product's identifiers, "test-" for others) is
    // made and the file written (an empty id keeps the other members).
    LocalState(std::filesystem::path path, std::string_view identifier);

    bool first_launch() const { return first_launch_; }

    // The lock without waiting; empty when another thread holds it.
    std::unique_lock<std::mutex> try_hold() { return std::unique_lock(mu_, std::try_to_lock); }

    // The operations below only try the lock and skip their work when it is
    // busy; their result says whether the caller records its event.

    // Marks activity at `now`; true when it starts a new session (none yet,
    // or 1,800 s or more since the last touch), which forgets the features.
    bool touch(std::chrono::steady_clock::time_point now);
    // Whether "feature_used" for `feature` is recorded: once per session;
    // always when the state is busy.
    bool first_use(const std::string& feature);
    // Keeps the slug as the landing page when none is kept yet.
    void remember_landing(const std::string& slug);
    // Keeps the server's switch and marks the file for rewriting, which the
    // thread "analytics" does at its next switch check.
    void remember_switch(bool enabled);
    // Adds a mailbox to the synced set; true (and the file rewritten) only
    // when it was not in it. False also when the state is busy, so that a
    // later round reports it.
    bool first_sync(const std::string& mailbox_id);

    // The thread "analytics" alone waits for the lock, in the two calls below.

    struct Ids {
        std::string install_id;
        std::string session_id;
    };
    // The ids an event body carries.
    Ids ids();
    // The switch check: rewrites "analytics.json" when the switch changed
    // since it was written; whether the switch is on (unknown counts as on).
    bool switch_on();

    // {"landing_page": …} when one is kept; empty when none or busy.
    std::optional<std::string> landing_page();
    // A copy of the persisted part (waits for the lock; for tests and start-up).
    Persisted persisted();
    std::string session_id();

private:
    std::mutex mu_;
    std::filesystem::path path_;
    Persisted data_;
    bool first_launch_ = false;
    std::string session_id_;
    std::optional<std::chrono::steady_clock::time_point> last_touch_;
    std::set<std::string> features_;
    bool dirty_ = false;
};

}  // namespace tidepost::diagnostics::analytics

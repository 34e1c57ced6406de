// Installing a verified self-update package into the install root the
// program runs from. The root is a folder the user can write holding
// `versions/<version>/` (the program, its GTK module and its readers) and
// `current`, a relative link to one of them; the program is started as
// `current/tidepost`. A package is a tar.gz whose one folder is
// `versions/<version>/`. Installing unpacks it into a fresh folder inside
// the root, refusing anything that could land outside it, checks that it
// holds the program's executables as regular executable files and that the
// program starts and reports the offered version, syncs it, renames it
// into `versions/` and records its trial (below); the version it was
// installed from and the current one stay, older ones go. `current` moves
// (atomically: a new link renamed over the old one) only once the new
// version has shown on its first start that it runs, so a failure or a
// kill at any moment leaves `current` pointing at a whole version that
// has run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tidepost::diagnostics::update_install {

// The install root holding `exe` (`<root>/versions/<v>/<exe>` with
// `<root>/current` a link, and the root writable), or why the program
// cannot update itself from where it runs.
std::expected<std::filesystem::path, std::string> root_of(const std::filesystem::path& exe);

struct Limits {
    std::uint64_t max_entry = 256ull << 20;  // one file unpacked
    std::uint64_t max_total = 1ull << 30;    // all files unpacked
    std::uint64_t max_entries = 10'000;
    // how long the new program may take to report its version
    std::chrono::milliseconds version_wait{30'000};
};

// The executables every version folder holds: the program and its readers.
inline constexpr const char* kExecutables[] = {"tidepost", "tidepost-reader", "tidepost-mail-reader"};

// Unpacks `package` as version `version` into `root` and records its
// trial from `from`, the version that runs now (see above). Refused while
// another version is on trial. On failure `versions/`, `current` and the
// trial are as they were and nothing of the attempt is left.
std::expected<void, std::string> install(const std::filesystem::path& root, const std::filesystem::path& package,
                                         const std::string& version, const std::string& from, const Limits& limits = {});

// The reading half of `install`: unpacks `package` into `into`, which then
// holds `versions/<version>/`, refusing any entry that would land outside
// it, go through a link, or pass the limits. Runs nothing it unpacked.
std::expected<void, std::string> unpack(const std::filesystem::path& package, const std::filesystem::path& into,
                                        const std::string& version, const Limits& limits = {});

// Removes what an interrupted installation left in `root` (its work folders
// and link names); never touches `versions/` or `current`.
void clean(const std::filesystem::path& root);

// The first start of a newly installed version: its trial. `install`
// records the trial ("pending") once the new version's folder is in
// place, and `current` keeps pointing at the version that runs now, so a
// kill or a power cut at any moment leaves `current` at a version that
// has run. The next start through `current` (the restart the user asked
// for, or the next launch after an install at exit) claims the trial
// ("running": the process and the time), starts a watcher and runs the new
// version in its own place. The new version confirms once it has shown
// that it runs, which points `current` at it. It is rolled back, with the
// reason recorded so that it is not offered again and the version before
// says why, when it ends before it confirmed, when it has not confirmed
// within the limit (the watcher ends it), or when a start finds its claim
// past the limit (the watcher was ended with it). A program that quits
// normally before it confirmed gives the trial back ("pending"): the
// next start tries it again.
//
// A trial recorded by an older program has no phase: that program
// switched `current` before the restart and watches it itself; the new
// version confirms it all the same.
struct Trial {
    enum class Phase { pending, running, switched };
    std::string from, to;  // the version installed from, the version on trial
    Phase phase = Phase::pending;
    long pid = 0;              // running: the process the new version runs in
    std::int64_t started = 0;  // running: when it was claimed, in seconds since the epoch
};
std::optional<Trial> trial(const std::filesystem::path& root);

// How long a new version has to show that it runs: after its local server
// has answered, `grace` more without a fatal end; all of it within `limit`
// of the claim. (The environment's TIDEPOST_UPDATE_TRIAL_GRACE and
// TIDEPOST_UPDATE_TRIAL_LIMIT, in seconds, shorten them for tests.)
struct TrialTimes {
    std::chrono::seconds grace{30};
    std::chrono::seconds limit{300};
};
TrialTimes trial_times();

// A start of the version `running` from `current`: claims a pending trial
// for process `pid` and answers it (then run its version under a watcher);
// none when no trial waits, `current` is another version, or the new
// version's folder is gone (that trial is dropped).
std::optional<Trial> claim_trial(const std::filesystem::path& root, const std::string& running, long pid);
// Gives a trial claimed by `pid` back (pending), for the next start.
void give_back_trial(const std::filesystem::path& root, long pid);
// Whether process `pid`, running `version`, is on trial and not confirmed.
bool on_trial(const std::filesystem::path& root, const std::string& version, long pid);
// Process `pid`, running `version`, has shown that it runs: `current`
// points at it and the trial is over. False when the trial is not its own
// (any more), or past `limit`.
bool confirm_trial(const std::filesystem::path& root, const std::string& version, long pid, std::chrono::seconds limit);
// Ends the process of a trial claimed by `pid` (SIGKILL), unless the
// trial is no longer its claim (it confirmed meanwhile, say); false then.
bool end_trial_run(const std::filesystem::path& root, long pid);
// Rolls the pending trial back: `current` points at the version it was
// installed from when it points at the new one, and the new version is
// recorded as failed with `what` and "，已回到 {that version}". With
// `pid`, only a trial that process claimed. False when there is no such
// trial or `current` could not be switched back.
bool roll_back(const std::filesystem::path& root, const std::string& what, std::optional<long> pid = std::nullopt);
// A start found the trial claimed longer than `limit` ago and not
// confirmed: rolls it back (see above). False when there was none.
bool roll_back_overdue(const std::filesystem::path& root, std::chrono::seconds limit);

// The version that last failed to start, with the reason.
struct Failure {
    std::string version;
    std::string reason;
};
std::optional<Failure> failed(const std::filesystem::path& root);

// The prefix of the work folders and temporary files kept in the root.
inline constexpr std::string_view kWorkPrefix = ".update-";

}  // namespace tidepost::diagnostics::update_install

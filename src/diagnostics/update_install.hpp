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
// ("running": its process and the time) and runs the new version as its
// child, in the process group and session the user started, watching it
// on the steady clock. The new version confirms once it has shown that it
// runs, which points `current` at it. It is rolled back, with the reason
// recorded so that it is not offered again and the version before says
// why, when it ends before it confirmed or has not confirmed within the
// limit (it is then ended); its folder goes. A new version that ends for
// reasons not its own (a normal quit, a quit asked by a signal, its port
// taken, a hand-over to an instance already running) gives the trial back
// ("pending"): the next start tries it again.
//
// A claim lives while a process holds the claim lock in the root: the
// claiming start until it has started the new version, then the new
// version's process until its trial is over. A claim nobody holds (both
// were killed, the computer switched off) is settled by the next step
// that meets it: given back, or, when `current` already names the new
// version (it confirmed and was cut off before the record went), ended
// as confirmed. It never counts against the version, and never stops an
// install.
//
// A trial recorded by an older program has no phase: that program
// switched `current` before the restart and watches it itself; the new
// version confirms it all the same.
struct Trial {
    enum class Phase { pending, running, switched };
    std::string from, to;  // the version installed from, the version on trial
    Phase phase = Phase::pending;
    long pid = 0;              // running: the process that claimed it
    std::int64_t started = 0;  // running: when it was claimed, in seconds since the epoch (for people reading it)
};
std::optional<Trial> trial(const std::filesystem::path& root);

// How long a new version has to show that it runs: after its local server
// has answered, `grace` more without a fatal end; all of it within `limit`
// of the claim. Both count on the steady clock, which stands still in a
// suspend in every process alike. (The environment's
// TIDEPOST_UPDATE_TRIAL_GRACE and TIDEPOST_UPDATE_TRIAL_LIMIT, in seconds,
// shorten them for tests.)
struct TrialTimes {
    std::chrono::seconds grace{30};
    std::chrono::seconds limit{300};
};
TrialTimes trial_times();

// A start of the version `running` from `current`: claims a pending trial
// (or one whose claim is dead) for process `pid`, taking the claim lock,
// and answers it (then run its version, handing the lock on); none when
// no trial waits, its claim is alive, `current` is another version, or
// the new version's folder is gone (that trial is dropped).
std::optional<Trial> claim_trial(const std::filesystem::path& root, const std::string& running, long pid);
// The trial claimed by a live process, if any (a dead claim is settled).
std::optional<Trial> trial_in_progress(const std::filesystem::path& root);
// The descriptor of the claim lock this process holds for `root` (to be
// inherited by the new version's process), or -1.
int claim_descriptor(const std::filesystem::path& root);
// Lets go of this process's claim lock for `root`.
void release_claim(const std::filesystem::path& root);
// The new version's process takes over the claim lock `fd` it inherited
// from the start that claimed its trial as process `claimer`; false when
// `fd` is not that lock.
bool adopt_claim(const std::filesystem::path& root, int fd, long claimer);
// The claim this process runs under: the claimer it was handed, or its own id.
long claimer();
// Gives a trial claimed by `pid` back (pending), for the next start.
void give_back_trial(const std::filesystem::path& root, long pid);
// Whether a process running `version` under claim `pid` is on trial and not confirmed.
bool on_trial(const std::filesystem::path& root, const std::string& version, long pid);
// The process running `version` under claim `pid` has shown that it runs:
// `current` points at it and the trial is over. False when the trial is
// not its own (any more). (The limit is kept by the claiming start.)
bool confirm_trial(const std::filesystem::path& root, const std::string& version, long pid);
// Ends process `run`, the new version on trial claimed by `pid`
// (SIGKILL), unless the trial is no longer that claim (it confirmed
// meanwhile, say); false then.
bool end_trial_run(const std::filesystem::path& root, long pid, long run);
// Rolls the trial back: `current` points at the version it was installed
// from when it points at the new one, the new version is recorded as
// failed with `what` and "，已回到 {that version}", and its folder is
// removed. With `pid`, only a trial that process claimed. A claimed trial
// whose version `current` already names had confirmed: it is ended as
// such. False when nothing was rolled back.
bool roll_back(const std::filesystem::path& root, const std::string& what, std::optional<long> pid = std::nullopt);

// The version that last failed to start, with the reason.
struct Failure {
    std::string version;
    std::string reason;
};
std::optional<Failure> failed(const std::filesystem::path& root);

// The prefix of the work folders and temporary files kept in the root.
inline constexpr std::string_view kWorkPrefix = ".update-";

}  // namespace tidepost::diagnostics::update_install

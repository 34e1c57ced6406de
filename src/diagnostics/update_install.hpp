// Installing a verified self-update package into the install root the
// program runs from. The root is a folder the user can write holding
// `versions/<version>/` (the program, its GTK module and its readers) and
// `current`, a relative link to one of them; the program is started as
// `current/tidepost`. A package is a tar.gz whose one folder is
// `versions/<version>/`. Installing unpacks it into a fresh folder inside
// the root, refusing anything that could land outside it, checks that it
// holds the program's executables as regular executable files and that the
// program starts and reports the offered version, syncs it, renames
// it into `versions/`, switches `current` atomically (a new link renamed
// over the old one), keeps the version it replaced and removes older ones.
// Until the switch nothing the running program or the next start uses is
// touched, so a failure or a kill at any moment leaves `current` pointing
// at a whole version.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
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

// Unpacks `package` as version `version` into `root` and switches
// `current` to it (see above). On failure `versions/` and `current` are as
// they were and nothing of the attempt is left.
std::expected<void, std::string> install(const std::filesystem::path& root, const std::filesystem::path& package,
                                         const std::string& version, const Limits& limits = {});

// The reading half of `install`: unpacks `package` into `into`, which then
// holds `versions/<version>/`, refusing any entry that would land outside
// it, go through a link, or pass the limits. Runs nothing it unpacked.
std::expected<void, std::string> unpack(const std::filesystem::path& package, const std::filesystem::path& into,
                                        const std::string& version, const Limits& limits = {});

// Removes what an interrupted installation left in `root` (its work folders
// and link names); never touches `versions/` or `current`.
void clean(const std::filesystem::path& root);

// The first start of a version after the switch. Before the program
// restarts into it, `begin_trial` notes the version switched from; the new
// version confirms once it has started (`confirm_trial`). A version that
// ends before that is rolled back (`roll_back`): `current` points at the
// version switched from again, and the failed version is recorded with the
// reason, so that it is not offered again and the user sees why.
struct Trial {
    std::string from, to;
    std::string note;  // why the start failed, when the program knew it
};
std::expected<void, std::string> begin_trial(const std::filesystem::path& root, const std::string& from,
                                             const std::string& to);
std::optional<Trial> trial(const std::filesystem::path& root);
// Adds why the restart failed to the pending trial.
void note_trial(const std::filesystem::path& root, const std::string& why);
// The program running as `version` has started: a trial of it is over.
void confirm_trial(const std::filesystem::path& root, const std::string& version);
// Switches `current` back to the pending trial's `from` and records its
// `to` as failed with `why`; false when no trial is pending or the switch
// failed.
bool roll_back(const std::filesystem::path& root, const std::string& why);

// The version that last failed to start, with the reason.
struct Failure {
    std::string version;
    std::string reason;
};
std::optional<Failure> failed(const std::filesystem::path& root);

// The prefix of the work folders and temporary files kept in the root.
inline constexpr std::string_view kWorkPrefix = ".update-";

}  // namespace tidepost::diagnostics::update_install

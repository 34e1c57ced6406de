// Installing a verified self-update package into the install root the
// program runs from. The root is a folder the user can write holding
// `versions/<version>/` (the program, its GTK module and its readers) and
// `current`, a relative link to one of them; the program is started as
// `current/tidepost`. A package is a tar.gz whose one folder is
// `versions/<version>/`. Installing unpacks it into a fresh folder inside
// the root, refusing anything that could land outside it, syncs it, renames
// it into `versions/`, switches `current` atomically (a new link renamed
// over the old one), keeps the version it replaced and removes older ones.
// Until the switch nothing the running program or the next start uses is
// touched, so a failure or a kill at any moment leaves `current` pointing
// at a whole version.
#pragma once

#include <cstdint>
#include <expected>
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
};

// Unpacks `package` as version `version` into `root` and switches
// `current` to it (see above). On failure `versions/` and `current` are as
// they were and nothing of the attempt is left.
std::expected<void, std::string> install(const std::filesystem::path& root, const std::filesystem::path& package,
                                         const std::string& version, const Limits& limits = {});

// Removes what an interrupted installation left in `root` (its work folders
// and link names); never touches `versions/` or `current`.
void clean(const std::filesystem::path& root);

// The prefix of the work folders and temporary files kept in the root.
inline constexpr std::string_view kWorkPrefix = ".update-";

}  // namespace tidepost::diagnostics::update_install

// The diagnostic bundle a user sends the makers: a short about text, every
// day log and every crash record of the log folder, packed into one zip
// archive in memory (Deflate entries, no folder entries). Exporting saves
// the archive whole; uploading leaves out the oldest day logs while the
// archive is over the upload limit. The upload itself is handed in (it
// needs the signed-in gateway access of a higher layer).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::diagnostics::log_bundle {

// One archive entry: its name in the archive and the file it is read from.
struct Entry {
    std::string name;
    std::filesystem::path path;
};

struct Bundle {
    std::string about;
    std::vector<Entry> logs;     // "logs/YYYY-MM-DD.log", oldest first
    std::vector<Entry> crashes;  // "crashes/<record file name>", as the folder lists them

    // The archive: "about.txt", the day logs without the `skip` oldest, then
    // the crash records. A file that cannot be read is left out silently.
    std::expected<std::string, std::string> zip(std::size_t skip) const;
};

// The bundle of the log folder for the program `identifier`; fails
// "日志还没开始记录" when logging was never set up.
std::expected<Bundle, std::string> bundle(std::string_view identifier);

// Why an upload did not store the bytes: nobody is signed in, or a text.
struct PutError {
    bool signed_out = false;
    std::string text;
};
// Uploads one archive; answers the stored object's name (possibly empty).
using Put = std::function<std::expected<std::string, PutError>(const std::string& bytes)>;

// The largest archive sent (50 MiB).
inline constexpr std::size_t kMaxUpload = 52'428'800;

// The command "logs_upload": packs the bundle, leaving out one more of the
// oldest day logs while the archive is over `max_bytes`, and uploads the
// first archive that fits through `put`. Answers the object name, or the
// text the page shows.
std::expected<std::string, std::string> logs_upload(const Bundle& b, const Put& put, std::size_t max_bytes = kMaxUpload);

}  // namespace tidepost::diagnostics::log_bundle

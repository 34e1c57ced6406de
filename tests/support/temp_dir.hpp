// A fresh folder under $TMPDIR (or /tmp) for one test, removed with
// everything in it when the object goes. The day log and the crash folder
// are set once for the whole process: a folder that holds either stays
// until the process ends, so the tests after this one still log there.
#pragma once

#include <filesystem>
#include <string>

namespace tidepost::testsupport {

class TempDir {
public:
    // `prefix` becomes the start of the folder's name, to tell tests apart.
    explicit TempDir(const std::string& prefix = "tidepost-test");
    // A folder under `base` instead of TMPDIR (for sockets, whose paths must
    // stay under 108 bytes whatever TMPDIR is).
    TempDir(const std::string& prefix, const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating missing parent folders; throws on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace tidepost::testsupport

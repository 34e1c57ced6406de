/*
 * Creates and removes test folders, and reads and writes whole files in them. The destructor
 * normally deletes the folder at once. If the process's log or crash folder lies inside, the path
 * goes on a mutex-guarded list that an exit handler empties instead.
 */
#include "support/temp_dir.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "diagnostics/crash.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace tidepost::testsupport {
namespace fs = std::filesystem;

namespace {

// Folders removed when the process ends (never destroyed: the remover runs
// after every static object is gone).
struct Kept {
    std::mutex mu;
    std::vector<fs::path> dirs;
};
Kept& kept() {
    static auto* k = new Kept();
    return *k;
}

void remove_kept() {
    std::lock_guard lock(kept().mu);
    std::error_code ec;
    for (const auto& d : kept().dirs) fs::remove_all(d, ec);
}

// Compares the paths as text, without touching the disk. Against /tmp/a, /tmp/a/log gives "log"
// and counts as inside, /tmp/ab gives "../ab" and does not, and /tmp/a itself gives "." and does.
bool inside(const fs::path& file, const fs::path& dir) {
    auto rel = file.lexically_normal().lexically_relative(dir.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

// Whether the process's day log or crash records go into `dir`.
bool holds_process_files(const fs::path& dir) {
    if (auto log = core::logging::dir(); !log.empty() && inside(log, dir)) return true;
    auto crashes = diagnostics::crash::crash_dir();
    return crashes && inside(*crashes, dir);
}

}  // namespace

TempDir::TempDir(const std::string& prefix)
    : TempDir(prefix, [] {
          const char* base = std::getenv("TMPDIR");
          // An empty TMPDIR is treated like an unset one.
          return fs::path(base && *base ? base : "/tmp");
      }()) {}

TempDir::TempDir(const std::string& prefix, const fs::path& base) {
    std::string tmpl = base.string() + "/" + prefix + "-XXXXXX";
    // `mkdtemp` replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = fs::path(buf.data());
    // registered before any folder is kept, so it runs after their owners are gone
    [[maybe_unused]] static const bool removes_kept = std::atexit(remove_kept) == 0;
}

TempDir::~TempDir() {
    if (holds_process_files(path_)) {
        std::lock_guard lock(kept().mu);
        kept().dirs.push_back(path_);
        return;
    }
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
    // A bare file name has an empty parent, which `create_directories` would reject.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) { return core::util::read_file(path).value_or(""); }

}  // namespace tidepost::testsupport

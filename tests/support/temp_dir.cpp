#include "support/temp_dir.hpp"

#include "core/util.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace tidepost::testsupport {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix)
    : TempDir(prefix, [] {
          const char* base = std::getenv("TMPDIR");
          return fs::path(base && *base ? base : "/tmp");
      }()) {}

TempDir::TempDir(const std::string& prefix, const fs::path& base) {
    std::string tmpl = base.string() + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = fs::path(buf.data());
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) { return core::util::read_file(path).value_or(""); }

}  // namespace tidepost::testsupport

/*
 * Sets up a scratch folder or an environment variable in a constructor and puts things back in the
 * destructor when the scope ends.
 */
#include "support/fixtures.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tidepost::support {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tidepost-test-XXXXXX").string();
    // mkdtemp overwrites the X's in this buffer, so path_ must be taken from it afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::ofstream out(p, std::ios::binary);
    out << text;
    return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) setenv(name_.c_str(), value->c_str(), 1);
    else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

}  // namespace tidepost::support

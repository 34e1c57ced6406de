// Self-update packages for tests: tar.gz archives written entry by entry
// (so a test can make the bad ones a package must never be: absolute names,
// "..", links leading out, devices, oversized entries), and a throw-away
// minisign key pair made by Debian's `minisign` at test time, which signs
// packages as the packaging script does.
#pragma once

#include "support/temp_dir.hpp"

#include <cstdint>
#include <map>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::testsupport {

struct TarEntry {
    std::string name;
    char type = '0';  // '0' file, '5' folder, '2' symbolic link, '1' hard link, '3' character device...
    std::string data;
    std::string link;  // a link's target
    unsigned mode = 0644;
    std::optional<std::uint64_t> claimed_size;  // a header size other than the data's (a lying entry)
};
// The entries as a ustar archive, gzip-compressed.
std::string tar_gz(const std::vector<TarEntry>& entries);

// A stand-in program: a shell script that answers "--version" with
// "tidepost <version>" and otherwise prints `marker`.
std::string program_script(const std::string& version, const std::string& marker);
// A whole program version as the packaging script lays it out: the folders
// and `versions/<version>/tidepost` (`program_script`), its GTK module and
// its readers.
std::vector<TarEntry> program_entries(const std::string& version, const std::string& marker = "new");
// Those entries as a package; with `payload`, a file "payload" holding it too.
std::string program_package(const std::string& version, const std::string& marker = "new", const std::string& payload = "");

// A minisign key pair in a temporary folder.
class SigningKey {
public:
    SigningKey();
    // Base64 of the public key file, as the build takes it.
    std::string public_base64() const;
    // Base64 of the .minisig file for `bytes` with `comment` as the trusted
    // comment; `legacy` signs the bytes themselves ("Ed") rather than their
    // BLAKE2b-512 hash ("ED").
    std::string sign(const std::string& bytes, const std::string& comment, bool legacy = false) const;
    // The comment the packaging script writes.
    static std::string comment(const std::string& version, const std::string& file = "tidepost.tar.gz");

private:
    std::unique_ptr<TempDir> dir_;
};

// Everything in a folder, each path (relative) with its kind and content or
// link target: two calls compare equal when nothing in it changed.
std::map<std::string, std::string> folder_tree(const std::filesystem::path& root);

}  // namespace tidepost::testsupport

// Reading a zip archive the program wrote, as any zip reader sees it: its
// entries in archive order with their bytes, compression and permissions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tidepost::testsupport {

struct ZipEntry {
    std::string name;
    std::string bytes;
    std::uint16_t method = 0;  // ZIP_CM_*
    std::uint32_t mode = 0;    // the Unix permission bits
};

// The entries of `archive`; empty (and a test failure) when it is no
// consistent zip archive.
std::vector<ZipEntry> zip_entries(const std::string& archive);

}  // namespace tidepost::testsupport

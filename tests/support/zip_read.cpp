/*
 * Opens an archive held in memory with libzip and copies out each entry, stopping early with an
 * empty list if it cannot be opened.
 */
#include "support/zip_read.hpp"

#include <gtest/gtest.h>
#include <zip.h>

namespace tidepost::testsupport {

std::vector<ZipEntry> zip_entries(const std::string& archive) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    EXPECT_NE(za, nullptr) << zip_error_strerror(&error);
    std::vector<ZipEntry> out;
    if (!za) {
        // Only a successful open takes over the source, so after a failed one it still has to be
        // freed here.
        if (src) zip_source_free(src);
        zip_error_fini(&error);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        const auto at = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_index(za, at, 0, &st);
        ZipEntry entry{st.name, std::string(st.size, '\0'), st.comp_method, 0};
        zip_file_t* f = zip_fopen_index(za, at, 0);
        zip_fread(f, entry.bytes.data(), st.size);
        zip_fclose(f);
        zip_uint8_t os;
        zip_file_get_external_attributes(za, at, 0, &os, &entry.mode);
        // Zip keeps Unix permissions in the upper 16 bits: 0x81A40000 becomes 0x81A4, octal
        // 0100644.
        entry.mode >>= 16;
        out.push_back(std::move(entry));
    }
    zip_close(za);
    zip_error_fini(&error);
    return out;
}

}  // namespace tidepost::testsupport

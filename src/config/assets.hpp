// The embedded front end: the files of the web build, compressed with Brotli
// at build time, looked up by request path the way the web view asks for
// them. Both shells serve the page from here.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::config::assets {

struct EmbeddedFile {
    const char* key;              // request path, "/index.html"
    const unsigned char* data;    // Brotli-compressed bytes
    std::size_t size;
    std::size_t raw_size;
};

// The build-time table, sorted by key (generated).
namespace generated {
extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
extern const char* const kScriptHashes[];
extern const std::size_t kScriptHashCount;
}  // namespace generated

struct File {
    std::string key;           // the entry that answered
    std::string content_type;
    std::string bytes;         // decompressed
};

// The entry of exactly `key`, or nullptr. No allocation.
const EmbeddedFile* find(std::string_view key);

// Serves a request path (no scheme, host or query): "" and "/" mean
// "index.html"; then the path, the path + ".html", the path +
// "/index.html" and finally "index.html". Fails "asset not found: PATH"
// when nothing answers, or when an entry does not decompress.
std::expected<File, std::string> serve(std::string_view path);

// The content type of a served file: by extension for .html, .js and .css,
// by content for the rest (PNG, SVG, ...), else application/octet-stream.
std::string content_type(std::string_view key, std::string_view bytes);

// Every key of the table, in order.
std::vector<std::string> keys();

// The inline-script hashes ("sha256-...") of the table's HTML pages.
std::vector<std::string> script_hashes();

}  // namespace tidepost::config::assets

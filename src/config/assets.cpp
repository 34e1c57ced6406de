/*
 * Answers page requests from the table built into the program. serve() turns the path into
 * candidate keys, looks them up with find(), decompresses the hit in full and lets content_type()
 * label the result. Nothing is cached, so each request decompresses its entry again.
 */
#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace tidepost::config::assets {

const EmbeddedFile* find(std::string_view key) {
    const EmbeddedFile* begin = generated::kFiles;
    const EmbeddedFile* end = generated::kFiles + generated::kFileCount;
    // Needs the table in byte order of its keys. The search stops at the first key not below the
    // wanted one, which may be a different key, hence the comparison after it.
    auto it = std::lower_bound(begin, end, key,
                               [](const EmbeddedFile& f, std::string_view k) { return std::string_view(f.key) < k; });
    if (it == end || std::string_view(it->key) != key) return nullptr;
    return it;
}

std::string content_type(std::string_view key, std::string_view bytes) {
    if (key.ends_with(".html")) return "text/html; charset=utf-8";
    if (key.ends_with(".js")) return "text/javascript";
    if (key.ends_with(".css")) return "text/css";
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
    // Bytes 4 to 7 hold the RIFF length and are skipped. The size test comes first because substr
    // throws when it starts past the end.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    // The length is given because the literal starts with a zero byte; without it the view would
    // be empty and match every file.
    if (bytes.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
    if (bytes.starts_with("wOF2")) return "font/woff2";
    if (bytes.starts_with("wOFF")) return "font/woff";
    auto head = bytes.substr(0, 256);
    if (head.find("<svg") != std::string_view::npos) return "image/svg+xml";
    return "application/octet-stream";
}

std::expected<File, std::string> serve(std::string_view path) {
    std::string p(path);
    if (p.empty() || p == "/") p = "/index.html";
    if (!p.starts_with('/')) p.insert(p.begin(), '/');
    const EmbeddedFile* f = find(p);
    if (!f) f = find(p + ".html");
    if (!f) f = find(p + "/index.html");
    // An unknown path thus gets the start page instead of an error, and the key in the result
    // tells which entry answered.
    if (!f) f = find("/index.html");
    if (!f) return std::unexpected("asset not found: " + std::string(path));
    std::string out(f->raw_size, '\0');
    // Goes in as the buffer's capacity and comes back as the bytes written, so a stream shorter
    // than recorded is caught too.
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(f->size, f->data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != f->raw_size)
        return std::unexpected("asset not found: " + std::string(path));
    File file;
    file.key = f->key;
    // Uses the entry's key, so "/settings" answered by "/settings.html" is typed as HTML. Must run
    // before the bytes are moved.
    file.content_type = content_type(file.key, out);
    file.bytes = std::move(out);
    return file;
}

std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < generated::kFileCount; ++i) out.emplace_back(generated::kFiles[i].key);
    return out;
}

std::vector<std::string> script_hashes() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < generated::kScriptHashCount; ++i) out.emplace_back(generated::kScriptHashes[i]);
    return out;
}

}  // namespace tidepost::config::assets

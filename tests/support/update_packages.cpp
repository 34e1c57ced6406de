/*
 * Builds update packages in memory and signs them with the external `minisign` program. Each tar
 * entry becomes a 512-byte header plus, for regular files, its padded data, and the finished
 * archive is gzipped in one go. Signing passes through files in the key's temporary folder, since
 * the tool works on paths. Keys and signatures come back as base64 text.
 */
#include "support/update_packages.hpp"

#include "core/base64.hpp"
#include "support/process.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace tidepost::testsupport {
namespace {

// Writes width - 1 zero-padded digits and leaves the last byte as it was: 0644 in a field of 8
// becomes "0000644" before the header's zero byte. The value must fit in those digits.
void put_octal(char* at, std::size_t width, std::uint64_t value) {
    auto text = fmt::format("{:0{}o}", value, width - 1);
    std::memcpy(at, text.data(), std::min(text.size(), width - 1));
}

std::string header(const TarEntry& e) {
    std::string h(512, '\0');
    std::string name = e.name, prefix;
    // A long name is split at the last slash at or before index 155, and that slash is stored in
    // neither part. With 120 characters and that slash at index 90, the prefix gets 90 and the
    // name 29. Such a name needs a slash that leaves at most 100 characters after it.
    if (name.size() > 100) {
        auto slash = name.rfind('/', 155);
        prefix = name.substr(0, slash);
        name = name.substr(slash + 1);
    }
    std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    put_octal(h.data() + 100, 8, e.mode);
    put_octal(h.data() + 108, 8, 0);
    put_octal(h.data() + 116, 8, 0);
    // Only the header uses the claimed size; `tar_gz` still writes and pads the real data.
    put_octal(h.data() + 124, 12, e.claimed_size.value_or(e.type == '0' ? e.data.size() : 0));
    put_octal(h.data() + 136, 12, 1700000000);
    h[156] = e.type;
    std::memcpy(h.data() + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
    // The literal is split because "\000" would be read as one octal escape, a single zero byte.
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    std::memcpy(h.data() + 345, prefix.data(), std::min<std::size_t>(prefix.size(), 155));
    // The checksum is defined with its own field read as spaces, so this comes after all other
    // fields are set. The sum is at most 512 * 255, octal 377000, which fits the six digits
    // written; the field's last two bytes stay spaces.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put_octal(h.data() + 148, 7, sum);
    return h;
}

std::string gzip(const std::string& raw) {
    z_stream z{};
    // Adding 16 to the window bits selects a gzip wrapper instead of a zlib one.
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    // A buffer of the bound's size lets a single `Z_FINISH` call complete the stream.
    std::string out(deflateBound(&z, raw.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void run(const std::vector<std::string>& argv) {
    auto p = Process::spawn(argv);
    auto code = p.wait_for(std::chrono::seconds(30));
    if (code != 0) throw std::runtime_error("failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : ""));
}

}  // namespace

std::string tar_gz(const std::vector<TarEntry>& entries) {
    std::string raw;
    for (const auto& e : entries) {
        raw += header(e);
        if (e.type == '0') {
            raw += e.data;
            // Data is filled up to whole 512-byte blocks: 700 bytes get 324 zeros. The outer
            // remainder gives 0 rather than 512 for data that already fits.
            raw.append((512 - e.data.size() % 512) % 512, '\0');
        }
    }
    // Two zero blocks mark the end of a tar archive.
    raw.append(1024, '\0');
    return gzip(raw);
}

// `marker` goes into the shell line unquoted, so it should be a plain word without shell
// characters.
std::string program_script(const std::string& version, const std::string& marker) {
    return "#!/bin/sh\n[ \"$1\" = --version ] && { echo \"tidepost " + version + "\"; exit 0; }\necho " + marker + "\n";
}

std::vector<TarEntry> program_entries(const std::string& version, const std::string& marker) {
    const std::string top = "versions/" + version + "/";
    // Folders come before what they contain, so an extractor can work in order. The link's target
    // is relative to lib/, so it leads to the reader one level up.
    return {{.name = "versions/", .type = '5', .mode = 0755},
            {.name = top, .type = '5', .mode = 0755},
            {.name = top + "tidepost", .data = program_script(version, marker), .mode = 0755},
            {.name = top + "tidepost-gtk.so", .data = "module of " + version},
            {.name = top + "tidepost-reader", .data = "#!/bin/sh\nexit 3\n", .mode = 0755},
            {.name = top + "tidepost-mail-reader", .data = "#!/bin/sh\nexit 3\n", .mode = 0755},
            {.name = top + "lib", .type = '5', .mode = 0755},
            {.name = top + "lib/reader", .type = '2', .link = "../tidepost-reader", .mode = 0777}};
}

std::string program_package(const std::string& version, const std::string& marker, const std::string& payload) {
    auto entries = program_entries(version, marker);
    if (!payload.empty()) entries.push_back({.name = "versions/" + version + "/payload", .data = payload});
    return tar_gz(entries);
}

SigningKey::SigningKey() : dir_(std::make_unique<TempDir>("tidepost-signing")) {
    // `-W` creates the key without a password, so neither this call nor later signing stops at a
    // prompt.
    run({"/usr/bin/minisign", "-G", "-W", "-f", "-p", (*dir_ / "key.pub").string(), "-s", (*dir_ / "key.sec").string()});
}

std::string SigningKey::public_base64() const { return core::base64::encode(read_file(*dir_ / "key.pub")); }

std::string SigningKey::sign(const std::string& bytes, const std::string& comment, bool legacy) const {
    // Every call reuses the same file names, so calls on one key must not overlap.
    write_file(*dir_ / "package", bytes);
    std::vector<std::string> argv{"/usr/bin/minisign", "-S", "-s", (*dir_ / "key.sec").string(), "-m",
                                  (*dir_ / "package").string(), "-x", (*dir_ / "package.minisig").string(),
                                  "-t", comment};
    if (legacy) argv.push_back("-l");
    run(argv);
    return core::base64::encode(read_file(*dir_ / "package.minisig"));
}

std::string SigningKey::comment(const std::string& version, const std::string& file) {
    return "version:" + version + " file:" + file;
}

std::map<std::string, std::string> folder_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = fs::relative(it->path(), root).string();
        // Links are tested first because `is_directory` follows them and would report a link to a
        // folder as a folder.
        if (it->is_symlink()) out[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "dir";
        else out[rel] = "file " + read_file(it->path());
    }
    return out;
}

}  // namespace tidepost::testsupport

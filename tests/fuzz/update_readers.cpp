// The readers of what an update server sends: the feed's manifest, the
// package's minisign signature (and a public key in the same format), and
// the package's tar archive. Any input is read or refused with a reason; an
// offer is newer than the running version and names its package and
// signature; an archive unpacks only below its version folder, and only
// regular files, folders and links that stay inside.
//
// Input: the first byte picks the reader, the rest is its input (for the
// archive, the tar bytes, gzip-compressed here unless the byte says they
// are compressed already).
#include "check.hpp"

#include "core/semver.hpp"
#include "diagnostics/update_feed.hpp"
#include "diagnostics/update_install.hpp"
#include "diagnostics/update_signature.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>

using tidepost::fuzz::require;
namespace fs = std::filesystem;
namespace feed = tidepost::diagnostics::update_feed;
namespace inst = tidepost::diagnostics::update_install;
namespace sig = tidepost::diagnostics::update_signature;

namespace {

void manifest(std::string_view text) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return;
    static const auto running = *tidepost::core::semver::parse("0.1.9");
    auto offer = feed::read_manifest(json, feed::Platform{.arch = "x86_64"}, running);
    if (!offer) {
        require(!offer.error().empty(), "a refused manifest says why");
        return;
    }
    if (!*offer) return;
    auto v = tidepost::core::semver::parse((*offer)->version);
    require(v && tidepost::core::semver::compare(*v, running) > 0, "an offer is newer than the running version");
    require(!(*offer)->url.empty() && !(*offer)->signature.empty(), "an offer names its package and signature");
}

void signature(std::string_view text) {
    auto s = sig::read_signature(text);
    if (!s) require(!s.error().empty(), "a refused signature says why");
    else (void)sig::comment_version(s->trusted_comment);
    auto k = sig::read_public_key(text);
    if (!k) require(!k.error().empty(), "a refused key says why");
}

std::string gzip(std::string_view raw) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, raw.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void archive(std::string_view bytes, bool compressed) {
    static const fs::path base = [] {
        auto p = fs::temp_directory_path() / ("fuzz-update-" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    const fs::path package = base / "package.tar.gz", into = base / "into", beside = base / "beside";
    std::error_code ec;
    fs::remove_all(into, ec);
    fs::remove_all(beside, ec);
    fs::create_directories(into / "inside");
    fs::create_directories(beside);
    {
        std::ofstream out(package, std::ios::binary | std::ios::trunc);
        auto data = compressed ? std::string(bytes) : gzip(bytes);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    inst::Limits limits{.max_entry = 1 << 20, .max_total = 4 << 20, .max_entries = 200};
    auto r = inst::unpack(package, into / "inside", "0.2.0", limits);
    if (!r) require(!r.error().empty(), "a refused archive says why");
    // nothing lands beside the version folder, whatever the archive says
    require(fs::is_empty(beside, ec), "an entry landed outside the unpack folder");
    for (auto it = fs::directory_iterator(into, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        require(it->path().filename() == "inside", "an entry landed beside the unpack folder");
    for (auto it = fs::directory_iterator(into / "inside", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        require(it->path().filename() == "versions", "an entry landed beside versions/");
    for (auto it = fs::recursive_directory_iterator(into / "inside", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        auto st = it->symlink_status(ec);
        require(fs::is_regular_file(st) || fs::is_directory(st) || fs::is_symlink(st), "only files, folders and links");
        if (fs::is_symlink(st)) {
            // a link resolves inside the version folder (or nowhere)
            auto rel = (it->path().parent_path() / fs::read_symlink(it->path(), ec))
                           .lexically_normal()
                           .lexically_relative(into / "inside" / "versions" / "0.2.0");
            require(!rel.empty() && *rel.begin() != "..", "a link leads out of the version folder");
        }
    }
    fs::remove_all(into, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto text = tidepost::fuzz::text(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: manifest(text); break;
        case 1: signature(text); break;
        case 2: archive(text, false); break;
        default: archive(text, true); break;
    }
    return 0;
}

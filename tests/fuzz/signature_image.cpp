// The check of uploaded signature images on any bytes: the walks never
// read outside the file, an accepted image is within the limits, checked
// again it gives the same bytes, and no metadata chunk or segment survives.
#include "check.hpp"

#include "mail/wire/signature.hpp"

#include <set>
#include <string>

using tidepost::fuzz::require;
namespace signature = tidepost::mail::wire::signature;

namespace {

// Reads a big-endian number, so 00 00 00 0D gives 13. The caller must have checked that four bytes
// remain at `at`. The casts keep bytes from 0x80 up from being sign-extended.
std::uint32_t be32(std::string_view b, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) | (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

void check_png(std::string_view png) {
    static const std::set<std::string_view> kept = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA",
                                                    "cHRM", "sRGB", "iCCP", "sBIT", "pHYs", "bKGD"};
    // Chunks start after the 8-byte PNG signature.
    std::size_t pos = 8;
    for (;;) {
        require(png.size() - pos >= 12, "a rebuilt PNG holds whole chunks");
        // Held in 64 bits so that adding 12 to a length near 2^32 cannot wrap and slip past the
        // bound below.
        const std::uint64_t length = be32(png, pos);
        require(pos + 12 + length <= png.size(), "a rebuilt PNG holds whole chunks");
        const auto type = png.substr(pos + 4, 4);
        require(kept.contains(type), "no metadata chunk survives");
        // Length, type and CRC take 12 bytes around the data: an IHDR of 13 bytes moves pos from 8
        // to 33.
        pos += 12 + length;
        if (type == "IEND") break;
    }
    require(pos == png.size(), "nothing follows IEND");
}

void check_jpeg(std::string_view jpeg) {
    // Skips the two-byte start-of-image marker.
    std::size_t pos = 2;
    while (pos + 1 < jpeg.size()) {
        require(static_cast<unsigned char>(jpeg[pos]) == 0xFF, "a rebuilt JPEG holds whole segments");
        const unsigned m = static_cast<unsigned char>(jpeg[pos + 1]);
        // Start of scan: compressed data follows, not segments, so the walk ends here, and this is
        // its only successful way out.
        if (m == 0xDA) return;
        // APP0 (JFIF) and APP14 (Adobe) are the application segments let through.
        require(!((m >= 0xE1 && m <= 0xED) || m == 0xEF || m == 0xFE), "no application data or comment survives");
        require(pos + 3 < jpeg.size(), "a rebuilt JPEG holds whole segments");
        const std::size_t length = (std::size_t{static_cast<unsigned char>(jpeg[pos + 2])} << 8) | static_cast<unsigned char>(jpeg[pos + 3]);
        // The length counts its own two bytes but not the marker: 16 moves pos by 18. A length
        // running past the end stops the loop and fails below.
        pos += 2 + length;
    }
    require(false, "a rebuilt JPEG keeps its scan");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = tidepost::fuzz::text(data, size);
    auto image = signature::inspect_image(bytes);
    if (!image) return 0;
    require(image->width >= 1 && image->width <= 480 && image->height >= 1 && image->height <= 1200, "sizes within the limits");
    require(image->bytes.size() <= 204'800, "a rebuilt image within the limit");
    if (image->content_type == "image/png") check_png(image->bytes);
    else check_jpeg(image->bytes);
    // The rebuilt bytes go in this time, not the input, so a rebuild that kept changing its own
    // output would fail here.
    auto again = signature::inspect_image(image->bytes);
    require(again.has_value(), "an accepted image is accepted again");
    require(again->bytes == image->bytes && again->width == image->width && again->height == image->height &&
                again->content_type == image->content_type,
            "checking an accepted image again gives the same image");
    return 0;
}

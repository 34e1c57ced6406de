// Crafted image files for the tests of the signature image checks: PNG
// chunks (with a dummy CRC, which nothing checks) and a small PNG with an
// Exif chunk, as a camera or phone would leave it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tidepost::testsupport {

inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One PNG chunk: length, type, data, CRC.
inline std::string png_chunk(std::string_view type, std::string_view data) {
    return be32(static_cast<std::uint32_t>(data.size())) + std::string(type) + std::string(data) + "CRC!";
}

inline const std::string kPngSignature = "\x89PNG\r\n\x1A\n";

inline std::string png_header(std::uint32_t width, std::uint32_t height) {
    return png_chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x06\0\0\0", 5));
}

// The Exif chunk `png_with_exif` carries.
inline const std::string kExifChunk = png_chunk("eXIf", std::string("MM\0*GPS 31.2N 121.5E", 20));

// A PNG of `width` × `height` pixels with an Exif chunk before its data.
inline std::string png_with_exif(std::uint32_t width, std::uint32_t height) {
    return kPngSignature + png_header(width, height) + kExifChunk + png_chunk("IDAT", "pixels") + png_chunk("IEND", "");
}

}  // namespace tidepost::testsupport

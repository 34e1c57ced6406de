// The SipHash core: the published SipHash-2-4 reference vectors (key
// 00 01 .. 0f, message 00 01 .. of each length, output bytes in the order
// the reference lists them), then SipHash-1-3 through the same core.
#include "core/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tidepost::core::siphash {
namespace {

std::string counting(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i);
    return s;
}

std::uint64_t little_endian(const std::array<std::uint8_t, 8>& b) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
    return v;
}

constexpr std::uint64_t kKey0 = 0x0706050403020100ull, kKey1 = 0x0f0e0d0c0b0a0908ull;

TEST(SipHash, ReferenceVectorsOfSipHash24) {
    const struct {
        std::size_t length;
        std::array<std::uint8_t, 8> out;
    } vectors[] = {
        {0, {0x31, 0x0e, 0x0e, 0xdd, 0x47, 0xdb, 0x6f, 0x72}},
        {1, {0xfd, 0x67, 0xdc, 0x93, 0xc5, 0x39, 0xf8, 0x74}},
        {2, {0x5a, 0x4f, 0xa9, 0xd9, 0x09, 0x80, 0x6c, 0x0d}},
        {3, {0x2d, 0x7e, 0xfb, 0xd7, 0x96, 0x66, 0x67, 0x85}},
        {7, {0x37, 0xd1, 0x01, 0x8b, 0xf5, 0x00, 0x02, 0xab}},
        {8, {0x62, 0x24, 0x93, 0x9a, 0x79, 0xf5, 0xf5, 0x93}},
        {15, {0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1}},
        {63, {0x72, 0x45, 0x06, 0xeb, 0x4c, 0x32, 0x8a, 0x95}},
    };
    for (const auto& v : vectors)
        EXPECT_EQ(hash(counting(v.length), {2, 4}, kKey0, kKey1), little_endian(v.out)) << v.length << " bytes";
    // the worked example of the SipHash paper
    EXPECT_EQ(hash(counting(15), {2, 4}, kKey0, kKey1), 0xa129ca6149be45e5ull);
}

TEST(SipHash, OneThreeThroughTheSameCore) {
    // SipHash-1-3 as CPython hashes bytes with the hash seed 0 (both keys zero).
    EXPECT_EQ(siphash13("a"), 4644417185603328019ull);
    EXPECT_EQ(siphash13("abcdefgh"), 4574395652268504554ull);
    EXPECT_EQ(siphash13("a"), hash("a", {1, 3}, 0, 0));
    // and with the reference key, as OpenSSL computes it with one and three rounds
    EXPECT_EQ(hash(counting(15), {1, 3}, kKey0, kKey1), 0xd320d86d2a519956ull);
}

}  // namespace
}  // namespace tidepost::core::siphash

/*
 * Mixes the input, eight bytes at a time, into four words seeded from the two keys, then runs the
 * finalisation rounds and folds the words into one result.
 */
#include "core/siphash.hpp"

#include <cstddef>

namespace tidepost::core::siphash {

namespace {

// `b` must lie between 1 and 63, since shifting by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m, int rounds) {
        v3 ^= m;
        for (int r = 0; r < rounds; ++r) round();
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t hash(std::string_view bytes, Rounds rounds, std::uint64_t k0, std::uint64_t k1) {
    State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
            k1 ^ 0x7465646279746573ull};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        // Going from the highest byte down leaves p[i] lowest on every host: bytes 01 02 followed
        // by zeros give 0x0201.
        for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + static_cast<std::size_t>(k)];
        s.compress(m, rounds.compression);
    }
    // The last block: the remaining bytes and the length modulo 256 on top.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    // At most seven bytes remain, so they never reach the length in the top byte; an 8-byte input
    // leaves just 8 << 56.
    for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
    s.compress(last, rounds.compression);
    s.v2 ^= 0xff;
    for (int r = 0; r < rounds.finalisation; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tidepost::core::siphash

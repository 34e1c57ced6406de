// SipHash, the keyed 64-bit hash of Aumasson and Bernstein, with the number
// of compression and finalisation rounds as parameters: SipHash-2-4 is the
// published reference, SipHash-1-3 with two zero keys is what the program's
// fingerprints use (mailbox watchers, request ids of label classification).
#pragma once

#include <cstdint>
#include <string_view>

namespace tidepost::core::siphash {

struct Rounds {
    int compression = 2;
    int finalisation = 4;
};

// The 64-bit hash of `bytes` under the keys (k0, k1), read little-endian
// from the 16 key bytes as the reference does.
std::uint64_t hash(std::string_view bytes, Rounds rounds, std::uint64_t k0, std::uint64_t k1);

// SipHash-1-3 with both keys zero.
inline std::uint64_t siphash13(std::string_view bytes) { return hash(bytes, {1, 3}, 0, 0); }

}  // namespace tidepost::core::siphash

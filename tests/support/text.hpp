// Test texts: a piece repeated, to build long non-ASCII inputs whose cuts
// must count characters, not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tidepost::testsupport {

inline std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace tidepost::testsupport

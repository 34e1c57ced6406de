// What every fuzz target shares: a check of what must hold besides "no
// crash", which stops the run with the failed condition so the fuzzer keeps
// the input, and the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tidepost::fuzz {

inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits off the first line (without its line feed); the rest stays in `rest`.
inline std::string_view first_line(std::string_view& rest) {
    auto lf = rest.find('\n');
    auto line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    return line;
}

}  // namespace tidepost::fuzz

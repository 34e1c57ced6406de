// Small text helpers shared by the parts of the IMAP client (transport,
// connection, reader, commands, mailbox operations). Internal: callers use
// the parts' own headers, never this one.
#pragma once

#include "core/util.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

namespace tidepost::mail::wire::imap::detail {

inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ascii_upper(c);
    return out;
}

inline constexpr auto iequals = core::util::ascii_iequal;

inline bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

inline std::string errno_text(int err) { return std::strerror(err); }

inline std::string ms_text(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// "60 秒", or "300 毫秒" for limits that are not whole seconds.
inline std::string span_text(std::chrono::milliseconds limit) {
    return limit.count() % 1000 == 0 ? fmt::format("{} 秒", limit.count() / 1000) : fmt::format("{} 毫秒", limit.count());
}

}  // namespace tidepost::mail::wire::imap::detail

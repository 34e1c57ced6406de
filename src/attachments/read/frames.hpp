// The pipe protocol between the program and a reader process: one request
// frame in (operation, file name, content type, bytes, passwords), one
// reply frame out (the outcome, a password's index, a page count). A frame
// is a 4-byte little-endian length and its payload; fields are byte
// strings with the same length prefix. Both sides read the other's frames
// as untrusted bytes.
#pragma once

#include "attachments/read/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::attachments::read {

struct Request {
    enum class Op : std::uint8_t { Extract = 1, Pages = 2, Passwords = 3 };
    Op op = Op::Extract;
    std::string file_name, content_type, content;
    std::optional<std::string> password;   // Extract
    std::vector<std::string> passwords;    // Passwords
    int depth = 0;
};

struct Reply {
    Outcome outcome = std::optional<std::string>();
    std::optional<std::size_t> index;  // Passwords: the password that gave the outcome
    std::optional<std::size_t> pages;  // Pages
};

// Frames larger than this are refused (the input bound and a margin).
inline constexpr std::size_t kMaxFrame = kMaxInput + kMiB;

std::string encode(const Request& request);
std::string encode(const Reply& reply);
// Nothing for a payload that is not one whole, well-formed message.
std::optional<Request> decode_request(std::string_view payload);
std::optional<Reply> decode_reply(std::string_view payload);

// A payload with its length in front.
std::string frame(std::string_view payload);
// The payload of the one frame that makes up `bytes` exactly; nothing when
// it is cut, longer than `max` or followed by more bytes.
std::optional<std::string_view> unframe(std::string_view bytes, std::size_t max = kMaxFrame);

}  // namespace tidepost::attachments::read

// The reader processes' pipe protocol, read from either side: any bytes
// decode to a request, a reply or nothing, and what decodes encodes back
// to the same bytes.
#include "check.hpp"

#include "attachments/read/frames.hpp"

namespace read = tidepost::attachments::read;
using tidepost::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = tidepost::fuzz::text(data, size);
    if (auto payload = read::unframe(bytes)) {
        require(read::frame(*payload) == bytes, "a frame is its payload with its length");
        bytes = *payload;
    }
    if (auto request = read::decode_request(bytes)) require(read::encode(*request) == bytes, "a request round-trips");
    if (auto reply = read::decode_reply(bytes)) require(read::encode(*reply) == bytes, "a reply round-trips");
    return 0;
}

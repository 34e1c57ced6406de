// The image proxy's reading of outside input: a scheme address (the first
// line) gives an http address or a refusal, and what the display profile
// makes of that address reads back to it; an upstream content type (the
// rest) is passed as received or not at all.
#include "check.hpp"

#include "core/util.hpp"
#include "mail/wire/html.hpp"
#include "outgoing/image_proxy.hpp"

using tidepost::fuzz::require;
namespace proxy = tidepost::outgoing::image_proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rest = tidepost::fuzz::text(data, size);
    const auto uri = tidepost::fuzz::first_line(rest);
    if (auto address = proxy::requested_address(uri)) {
        require(address->starts_with("http://"), "only http addresses are fetched");
        auto again = proxy::requested_address(tidepost::mail::wire::html::proxied(*address));
        require(again.has_value() && *again == *address, "a proxied address reads back to itself");
    }
    const auto type = proxy::passed_content_type(rest);
    require(type.empty() || type == rest, "a content type passes unchanged or not at all");
    for (unsigned char c : type) require(c == '\t' || (c >= 0x20 && c <= 0x7E), "a passed content type is visible ASCII");
    require(proxy::is_image(type) == tidepost::core::util::ascii_lower(type).starts_with("image/"), "images are told by their type");
    return 0;
}

// Links of the program's own scheme arrive from any web page or program:
// the parser turns any text into a route of the page or nothing, and a
// route it gives is a plain path of the page's own (no blanks, no other
// site, nothing but the characters the accepted ids allow).
#include "check.hpp"

#include "desktop/deep_link.hpp"

#include <algorithm>
#include <string>

using tidepost::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string link(tidepost::fuzz::text(data, size));
    auto route = tidepost::desktop::deep_link::route_of(link);
    if (!route) return 0;
    require(route->starts_with("/") && !route->starts_with("//"), "a route is a path of the page");
    require(std::all_of(route->begin(), route->end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/?=_-").find(c) != std::string_view::npos; }),
            "a route holds only id characters");
    return 0;
}

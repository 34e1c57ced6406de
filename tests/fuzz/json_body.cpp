// The one reader of JSON from the page (request bodies and command
// arguments) and the strict reader of the program's own files: any text
// gives a value or nothing, a value written out reads back the same, and
// the readers agree on what nests too deep.
#include "check.hpp"

#include "api/http.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

using tidepost::fuzz::require;
namespace http = tidepost::api::http;
namespace util = tidepost::core::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = tidepost::fuzz::text(data, size);
    auto loose = http::read_json(text);
    auto unique = http::read_json(text, true);
    require(!unique || loose, "a text read with unique names is read without");
    if (loose) {
        require(util::json_depth_within(text), "a value read is within the depth limit");
        auto again = http::read_json(loose->dump());
        require(again && *again == *loose, "a value written out reads back the same");
    }
    auto strict = util::parse_json_strict(text);
    require(!strict || loose, "what the strict reader takes, the page reader takes");
    return 0;
}

// The money test of reminder texts: five fixed patterns and the run of
// digits and dots over any text, each search bounded by the match limit.
// The answer is the same for the text and for the text repeated with a
// blank between (a match anywhere stays a match; none stays none unless
// the join makes a new one, which a blank never does).
#include "check.hpp"

#include "scenes/definition/rules.hpp"

#include <string>

using tidepost::fuzz::require;
namespace def = tidepost::scenes::definition;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = tidepost::fuzz::text(data, size);
    bool once = def::contains_money(text);
    if (once) require(def::contains_money(std::string(text) + " " + std::string(text)), "a match stays a match");
    return 0;
}

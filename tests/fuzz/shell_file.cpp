// The shell cache and extras files beside the database: any content gives
// the account (or extras) or an error text, and what is read, written out
// and read again is the same.
//
// Input: the first byte picks the file, the rest is its content.
#include "check.hpp"

#include "account/shell.hpp"

using tidepost::fuzz::require;
namespace shell = tidepost::account::shell;

namespace {

// Reads `text`; what reads is written out and must read back the same.
template <class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write) {
    auto value = parse(text);
    if (!value) {
        require(!value.error().empty(), "a refusal says what is wrong");
        return;
    }
    auto again = parse(write(*value));
    require(again && *again == *value, "what is read, written out, reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto text = tidepost::fuzz::text(data + 1, size - 1);
    if (data[0] & 1) round_trip(text, shell::parse_account, shell::write_account);
    else round_trip(text, shell::parse_extras, shell::write_extras);
    return 0;
}

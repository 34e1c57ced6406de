// The shell cache and extras files beside the database: any content gives
// the account (or extras) or an error text, and what is read, written out
// and read again is the same.
//
// Input: the first byte picks the file, the rest is its content.
#include "check.hpp"

#include "account/shell.hpp"

using tidepost::fuzz::require;
namespace shell = tidepost::account::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto text = tidepost::fuzz::text(data + 1, size - 1);
    if (data[0] & 1) {
        auto account = shell::parse_account(text);
        if (!account) {
            require(!account.error().empty(), "a refusal says what is wrong");
            return 0;
        }
        auto again = shell::parse_account(shell::write_account(*account));
        require(again && *again == *account, "an account written out reads back the same");
    } else {
        auto extras = shell::parse_extras(text);
        if (!extras) {
            require(!extras.error().empty(), "a refusal says what is wrong");
            return 0;
        }
        auto again = shell::parse_extras(shell::write_extras(*extras));
        require(again && *again == *extras, "extras written out read back the same");
    }
    return 0;
}

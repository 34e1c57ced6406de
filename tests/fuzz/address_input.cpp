// The recipient input of the reply and forward forms: typed text and JSON
// lists through the split, the readers and the validity check. Every
// address given back is valid, holds no CR, LF or blank, and a list written
// as the page's JSON form reads back the same.
#include "check.hpp"

#include "api/http.hpp"
#include "core/util.hpp"
#include "outgoing/address_input.hpp"

#include <nlohmann/json.hpp>

using tidepost::fuzz::require;
namespace send = tidepost::outgoing::send;

namespace {

void check_list(const std::vector<send::Address>& list) {
    for (const auto& a : list) {
        require(send::valid_email(a.address), "an address given back passes the validity rule");
        require(a.address.find_first_of("\r\n \t") == std::string::npos, "an address holds no line break or blank");
    }
    auto written = send::address_list_json(list).dump();
    require(send::parse_address_input(written) == list, "a list written as JSON reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool as_json = data[0] % 2 == 1;
    const auto text = tidepost::fuzz::text(data + 1, size - 1);
    // the reply's typed text (or JSON list text)
    check_list(send::parse_address_input(text));
    (void)send::has_invalid_address_input(text);
    // the forward's value: the text as a JSON string, or the JSON value it holds
    nlohmann::json value = std::string(text);
    if (as_json) {
        auto parsed = tidepost::api::http::read_json(text);
        if (!parsed) return 0;
        value = std::move(*parsed);
    } else if (!tidepost::core::util::utf8_valid(text)) {
        return 0;  // the page sends JSON strings, always UTF-8
    }
    auto split = send::split_address_input(value);
    check_list(split.valid);
    (void)send::format_address_list(split.valid);
    return 0;
}

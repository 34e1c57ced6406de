// The recipients the reply and forward forms send, as JSON lists of
// {"name", "address"} or as typed text: split, read, checked for validity
// and written back as one line for the header block of a forwarded message.
// Pure text work. Every address given back is trimmed, lower-cased, valid
// and free of white space (so of CR and LF too).
#pragma once

#include "mail/wire/smtp.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tidepost::outgoing::send {

using Address = mail::wire::smtp::Address;

// The validity rule: one "@" splitting a non-empty local part from a domain
// without "@" whose first dot has text on both sides, and no white space.
bool valid_email(std::string_view address);

// The valid addresses of the object elements of a JSON array ("address"
// trimmed and lower-cased, "name" trimmed); nothing when not an array.
std::vector<Address> valid_addresses(const nlohmann::json& list);

// A reply's recipient text: a JSON array of objects, else text split at
// "," ";" "，" "；"; invalid and empty entries are dropped.
std::vector<Address> parse_address_input(std::string_view text);

// Whether typed text names an invalid address (a text beginning with "["
// is never refused here).
bool has_invalid_address_input(std::string_view text);

struct SplitAddresses {
    std::vector<Address> valid;
    std::vector<std::string> invalid;  // as typed (trimmed, case kept), first 100 characters
};

// A forward's recipient value: a string (typed text, also split at white
// space, or a JSON array written inside it) or an array of strings and
// {"name", "address"} objects.
SplitAddresses split_address_input(const nlohmann::json& value);

// The list's JSON form: {"name", "address"} objects in list order.
nlohmann::json address_list_json(const std::vector<Address>& list);

// "name <address>" or the bare address, joined by "、".
std::string format_address_list(const std::vector<Address>& list);

}  // namespace tidepost::outgoing::send

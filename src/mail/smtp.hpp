// Outgoing mail over SMTP. For now only the address value that received and
// sent mail share; the sender itself joins this module.
#pragma once

#include <string>

namespace tidepost::mail::smtp {

// One mailbox of an address header: `address` trimmed and lower-cased,
// `name` the display name trimmed with its case kept ("" when there is none).
struct Address {
    std::string name;
    std::string address;

    bool operator==(const Address&) const = default;
};

}  // namespace tidepost::mail::smtp

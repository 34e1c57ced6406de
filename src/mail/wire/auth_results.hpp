// Reading the Authentication-Results header of a received message: which
// domains the receiving server found a passing DKIM signature for. Only
// the topmost such header counts: it is the one the user's own receiving
// server added on top of the message; any below it came with the message
// and may be written by anyone.
//
// Pure; nothing here fails loudly: a value that cannot be read reports no
// domain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tidepost::mail::wire::auth_results {

// The signing domains (lower case, without a trailing dot) of the "dkim"
// results that are "pass" in one header value: the "header.d" property, or
// the domain of "header.i" when there is no "header.d". Comments are
// ignored, quoted values unquoted; method, result and property names are
// compared without regard to ASCII case.
std::vector<std::string> dkim_pass_domains(std::string_view value);

// The same for the topmost Authentication-Results header of a raw message;
// empty when it has none.
std::vector<std::string> topmost_dkim_pass_domains(std::string_view raw);

}  // namespace tidepost::mail::wire::auth_results

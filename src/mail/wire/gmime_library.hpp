// The MIME parser library (GMime), opened the first time a mail is read.
//
// The program calls GMime by its own function names but is not linked
// against it: GMime brings GIO, GPGME and a dozen more libraries that a
// start would otherwise load and relocate before the local API is up. The
// functions the parser uses are defined here, inside the program only; the
// first call opens libgmime-3.0.so.0 and every call goes on to the
// library's own. Reading mail is impossible without it: when it cannot be
// opened, the reason is logged and the program stops, as it would have at
// start had it been linked.
#pragma once

namespace tidepost::mail::wire::gmime_library {

// The file opened on first use.
inline constexpr const char* kSoname = "libgmime-3.0.so.0";

}  // namespace tidepost::mail::wire::gmime_library

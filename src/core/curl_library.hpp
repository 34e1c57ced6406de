// The HTTP client library, opened the first time the program uses it.
//
// The program calls libcurl by its own function names, but is not linked
// against it: libcurl and the two dozen libraries it brings (Kerberos, LDAP,
// SSH, RTMP, GnuTLS…) would cost every start their loading and relocation,
// and most starts never make a request before the local API is up. The
// functions the program uses are defined here, inside the program only; the
// first call opens libcurl.so.4 and every call goes on to the library's own.
// When the library cannot be opened, handles come back null, the
// `curl_*_strerror` functions answer why, and the reason is logged once.
#pragma once

#include <optional>
#include <string>

namespace tidepost::core::curl_library {

// The file opened on first use.
inline constexpr const char* kSoname = "libcurl.so.4";

// Why the library cannot be used, or nothing once it is open. Opens it on
// the first call.
std::optional<std::string> problem();

}  // namespace tidepost::core::curl_library

// Modified UTF-7, the encoding of IMAP folder names: decoding a name for
// people to read.
#pragma once

#include <string>
#include <string_view>

namespace tidepost::mail::wire::imap {

// A folder name for people (logs, error texts): modified UTF-7 decoded
// ("&V4NXPpCuTvY-" is "垃圾邮件"); a name that is not valid modified UTF-7
// comes back as it is.
std::string folder_display_name(std::string_view name);

}  // namespace tidepost::mail::wire::imap

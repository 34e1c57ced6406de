// Clean-up of received mail HTML for display. For now the Content-ID
// normalisation that the inline-image lookups share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidepost::mail::html {

// A Content-ID (or a "cid:" reference's id) trimmed, every leading "<" and
// trailing ">" removed, trimmed again and lower-cased; none when nothing is left.
std::optional<std::string> normalize_content_id(std::string_view id);

}  // namespace tidepost::mail::html

// Received mail's CSS (style attributes and style blocks) made safe to show:
// nothing in it may make the page fetch from elsewhere. Remote `url(...)`
// values go through the image proxy like remote images, other addresses
// are replaced by `none`, inline data images stay; `@import` rules and the
// functions that load images without `url(...)` (image-set and the like)
// are dropped. Names written with CSS escapes are read as the browser
// would read them, so an escaped `url` is caught as well.
#pragma once

#include <string>
#include <string_view>

namespace tidepost::mail::wire::css {

std::string clean(std::string_view css);

}  // namespace tidepost::mail::wire::css

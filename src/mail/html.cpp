/*
 * Reduces a Content-ID to one comparable form: `<Img1@X>` and `img1@x` give the same key.
 */
#include "mail/html.hpp"

#include "util.hpp"

namespace tidepost::mail::html {

std::optional<std::string> normalize_content_id(std::string_view id) {
    id = util::trim(id);
    while (!id.empty() && id.front() == '<') id.remove_prefix(1);
    while (!id.empty() && id.back() == '>') id.remove_suffix(1);
    // Removing the brackets can expose inner spaces, as in `< a@b >`.
    id = util::trim(id);
    if (id.empty()) return std::nullopt;
    return util::to_lower(id);
}

}  // namespace tidepost::mail::html

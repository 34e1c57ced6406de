// Words of a text as the page and the label examples see them: the pieces
// between runs of Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace tidepost::core::words {

// The pieces of `text` between runs of Unicode white space, joined by one
// blank (so nothing is left at either end).
std::string join_words(std::string_view text);

}  // namespace tidepost::core::words

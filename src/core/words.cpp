/*
 * Holds back the blank for a run of white space until another visible character comes, so " a  b "
 * gives "a b" and white space alone gives "".
 */
#include "core/words.hpp"

#include "core/util.hpp"

namespace tidepost::core::words {

std::string join_words(std::string_view text) {
    std::string out;
    bool pending_blank = false;
    for (std::size_t i = 0; i < text.size();) {
        auto [c, n] = util::next_char(text, i);
        if (util::is_space(c)) {
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out += ' ';
            pending_blank = false;
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

}  // namespace tidepost::core::words

// What the attachment reader targets check of every answer: within the
// output cap, valid UTF-8, and a clean-up that does nothing more when run
// a second time.
#pragma once

#include "check.hpp"

#include "attachments/read/result.hpp"
#include "attachments/read/route.hpp"
#include "core/util.hpp"

namespace tidepost::fuzz {

inline void check_outcome(const attachments::read::Outcome& o, std::string_view name, std::string_view type) {
    namespace read = attachments::read;
    if (!o) {
        require(core::util::utf8_valid(o.error().message), "a failure's text is valid UTF-8");
        return;
    }
    if (!*o) return;
    const std::string& text = **o;
    require(text.size() <= read::kMaxOutput, "the text stays within the output cap");
    require(core::util::utf8_valid(text), "the text is valid UTF-8");
    auto once = read::clean(name, type, text);
    require(read::clean(name, type, once) == once, "clean is stable when run twice");
}

}  // namespace tidepost::fuzz

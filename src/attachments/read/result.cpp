// Size texts, the input bound's failure and the capped text.
#include "attachments/read/result.hpp"

#include "core/util.hpp"

#include <fmt/format.h>

namespace tidepost::attachments::read {

std::string format_mb(std::uint64_t bytes) {
    if (bytes < kMiB) {
        auto kb = (bytes + 512) / 1024;
        return fmt::format("{}KB", kb < 1 ? 1 : kb);
    }
    if (bytes % kMiB == 0) return fmt::format("{}MB", bytes / kMiB);
    auto tenths = bytes * 10 / kMiB;  // rounded down to one decimal
    return fmt::format("{}.{}MB", tenths / 10, tenths % 10);
}

Failure too_large(std::uint64_t bytes) {
    return failed(fmt::format(fmt::runtime(kTooLargeText), format_mb(bytes), format_mb(kMaxInput)));
}

void Sink::append(std::string_view text) {
    if (full_) return;
    if (text_.size() + text.size() <= cap_) {
        text_.append(text);
        return;
    }
    // as much as fits, never cut inside a character
    text_.append(core::util::utf8_prefix(text, cap_ - text_.size()));
    full_ = true;
}

}  // namespace tidepost::attachments::read

// Plain-text attachments: any bytes (byte-order marks, UTF-8 or GBK)
// decode to valid UTF-8 within the cap, in bounded memory whatever the
// size of the file, and the clean-up of PDF and other texts is stable.
#include "reader_check.hpp"

#include "attachments/read/text.hpp"

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>

namespace read = tidepost::attachments::read;
using tidepost::fuzz::require;

namespace {

// The heap this thread's decoding holds at its highest, counted by the
// sanitiser's allocation hooks while `tracking` is set.
std::atomic<bool> tracking{false};
std::atomic<long long> live{0}, peak{0};

void on_malloc(const volatile void*, std::size_t size) {
    if (!tracking) return;
    const auto now = live += static_cast<long long>(size);
    for (auto p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
}

void on_free(const volatile void* ptr) {
    if (!tracking || !ptr) return;
    live -= static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void*>(ptr)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = tidepost::fuzz::text(data, size);
    live = 0;
    peak = 0;
    tracking = true;
    auto text = read::decode_text(bytes);
    tracking = false;
    // the UTF-8 and GBK texts kept to the cap, the text handed on, and the
    // converter's chunks; never a multiple of the file
    require(peak.load() <= static_cast<long long>(5 * read::kMaxOutput), "decoding holds a bounded heap");
    tidepost::fuzz::check_outcome(read::Outcome(text), "a.txt", "text/plain");
    tidepost::fuzz::check_outcome(read::Outcome(text), "a.pdf", "");
    auto gbk = read::decode_gbk(bytes);
    require(tidepost::core::util::utf8_valid(gbk.text), "the GBK decoding is valid UTF-8");
    auto utf8 = read::decode_utf8(bytes);
    require(utf8.replaced > 0 || utf8.text == bytes, "valid UTF-8 decodes to itself");
    auto capped = read::decode_utf8(bytes, read::kMaxOutput);
    require(capped.replaced == utf8.replaced, "a cut text still counts every replacement");
    require(std::string_view(utf8.text).starts_with(capped.text), "a cut text is the start of the whole");
    return 0;
}

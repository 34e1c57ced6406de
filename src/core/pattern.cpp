/*
 * Wraps PCRE2 for searching UTF-8 text. The constructor compiles the pattern and sets the limits;
 * after that `for_each` does the matching, and `search` is a `for_each` that stops at the first
 * match. The compiled code and the match context are only read while matching, and each call makes
 * its own match data, which is what lets threads share one object.
 */
#include "core/pattern.hpp"

#include "core/util.hpp"

// Must stand before the include: it makes the unsuffixed PCRE2 names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tidepost::core::pattern {

// Keeps the PCRE2 types out of the header. The destructor of `Pattern` frees both pointers.
struct Pattern::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
};

Pattern::Pattern(std::string_view source) : impl_(std::make_unique<Impl>()) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                                &error, &offset, nullptr);
    if (!impl_->code) {
        std::fprintf(stderr, "pattern does not compile at %zu: %.*s\n", static_cast<std::size_t>(offset),
                     static_cast<int>(source.size()), source.data());
        std::abort();
    }
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs: same results
    impl_->context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(impl_->context, kMatchLimit);
    pcre2_set_depth_limit(impl_->context, kDepthLimit);
}

Pattern::~Pattern() {
    pcre2_match_context_free(impl_->context);
    pcre2_code_free(impl_->code);
}

bool Pattern::search(std::string_view subject) const {
    bool found = false;
    for_each(subject, [&](const Match&) {
        found = true;
        return false;
    });
    return found;
}

void Pattern::for_each(std::string_view subject, const std::function<bool(const Match&)>& each) const {
    // The check must stay: PCRE2_NO_UTF_CHECK below makes matching on malformed text undefined.
    if (!util::utf8_valid(subject)) return;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    if (!data) return;
    const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
    PCRE2_SIZE at = 0;
    while (at <= subject.size()) {
        // checked above, once for the whole subject: each step would check it again
        int rc = pcre2_match(impl_->code, bytes, subject.size(), at, PCRE2_NO_UTF_CHECK, data, impl_->context);
        if (rc < 0) break;  // no match, or a limit reached
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        Match m{subject.substr(ov[0], ov[1] - ov[0]), {}};
        // `rc` is one more than the highest group that was set, so 1 means no group took part. A
        // later group can be set while the first is not, hence the second test.
        if (rc > 1 && ov[2] != PCRE2_UNSET) m.group = subject.substr(ov[2], ov[3] - ov[2]);
        if (!each(m)) break;
        // An empty match must move on by hand or it would be found again forever. "x*" on "ab"
        // matches empty at 0, 1 and 2, and then the end of the subject stops the loop.
        if (ov[1] > ov[0]) {
            at = ov[1];
        } else {
            if (ov[1] >= subject.size()) break;
            at = ov[1] + util::next_char(subject, ov[1]).second;
        }
    }
    pcre2_match_data_free(data);
}

}  // namespace tidepost::core::pattern

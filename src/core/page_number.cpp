/*
 * Reads JSON values and texts as numbers, with NaN for what does not convert. The JSON overload
 * settles null, booleans and numbers itself and passes strings, also one alone in an array, to the
 * text overload. That one trims, checks the grammar and only then lets `from_chars` compute the
 * value. When the result does not fit a double, `too_large` decides between infinity and zero.
 */
#include "core/page_number.hpp"

#include "core/page_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tidepost::core::page_text {

namespace {

// Decimal number grammar: sign, digits with an optional point (a digit on
// at least one side), optional exponent with at least one digit.
bool decimal_form(std::string_view s) {
    // Each part is consumed in turn, and the text is good only if nothing is left over. "5." and
    // ".5" pass; "." has no digit, "1e" has no exponent digit and "1-2" leaves "-2", so these
    // fail.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == s.size();
}

// Whether a decimal text that does not fit a double is too large (else too
// small): the power of ten of its first significant digit.
bool too_large(std::string_view s) {
    // Zeros right after the point count downwards until a non-zero digit is seen. "0.001e-400"
    // gives place -2 and a sum of -402, too small; "1e400" gives 1 + 400 = 401, too large.
    long long place = 0;  // digits before the point, counted from the first non-zero one
    bool seen = false, after_point = false;
    std::size_t i = 0;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
        char c = s[i];
        if (c == '.') { after_point = true; continue; }
        if (c < '0' || c > '9') continue;
        if (!seen && c != '0') seen = true;
        if (seen && !after_point) ++place;
        if (!seen && after_point) --place;
    }
    long long exp = 0;
    if (i < s.size()) {
        ++i;
        bool neg = i < s.size() && s[i] == '-';
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        // The cap keeps a very long exponent from overflowing; capping at each digit keeps the
        // next multiplication in range too.
        for (; i < s.size(); ++i) exp = std::min<long long>(exp * 10 + (s[i] - '0'), 100000000);
        if (neg) exp = -exp;
    }
    return place + exp > 0;
}

}  // namespace

double js_number(std::string_view text) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    auto s = js_trim(text);
    // Empty text, or nothing but white space, counts as 0 and not as NaN.
    if (s.empty()) return 0;
    if (s == "Infinity" || s == "+Infinity") return inf;
    if (s == "-Infinity") return -inf;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) return nan;
    if (!decimal_form(s)) return nan;
    const bool negative = s.front() == '-';
    auto body = s.front() == '+' ? s.substr(1) : s;  // from_chars takes no "+"
    double v = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    // `from_chars` leaves `v` untouched here and does not tell overflow from underflow, so the
    // text itself has to. The sign is kept even on zero: "-1e-400" gives -0.0.
    if (ec == std::errc::result_out_of_range) {
        double magnitude = too_large(s) ? inf : 0.0;
        return negative ? -magnitude : magnitude;
    }
    if (ec != std::errc() || end != body.data() + body.size()) return nan;
    return v;
}

double js_number(const nlohmann::json& v) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (v.is_null()) return 0;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return js_number(std::string_view(v.get_ref<const std::string&>()));
    if (v.is_array()) {
        // An empty array, or one holding just null, gives 0; two or more elements give NaN.
        if (v.empty()) return 0;
        if (v.size() > 1) return nan;
        const auto& e = v[0];
        if (e.is_null()) return 0;
        if (e.is_string()) return js_number(std::string_view(e.get_ref<const std::string&>()));
        if (e.is_number()) return e.get<double>();
        return nan;
    }
    return nan;
}

}  // namespace tidepost::core::page_text

/*
 * Decodes the "&...-" runs of a folder name to UTF-8 in one left-to-right pass, and hands back the
 * untouched input as soon as a run proves malformed.
 */
#include "mail/wire/imap_utf7.hpp"

#include "core/util.hpp"

#include <cstdint>
#include <vector>

namespace tidepost::mail::wire::imap {

std::string folder_display_name(std::string_view name) {
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == ',') return 63;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        if (name[i] != '&') {
            out += name[i++];
            continue;
        }
        auto end = name.find('-', i + 1);
        if (end == std::string_view::npos) return std::string(name);
        if (end == i + 1) {  // "&-" is "&" itself
            out += '&';
            i = end + 1;
            continue;
        }
        // base64 (with "," for "/") of UTF-16 big-endian
        std::uint32_t bits = 0;
        int count = 0;
        std::vector<char16_t> units;
        for (auto k = i + 1; k < end; ++k) {
            int v = sextet(name[k]);
            if (v < 0) return std::string(name);
            // At most 20 bits are pending here, so the 24-bit mask drops only bits already
            // emitted.
            bits = ((bits << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
            count += 6;
            if (count >= 16) {
                count -= 16;
                units.push_back(static_cast<char16_t>((bits >> count) & 0xFFFF));
            }
        }
        // Leftover bits must be zero padding shorter than one sextet. "V4NXPpCuTvY" has 11
        // sextets, 66 bits: four 16-bit units and two zero bits.
        if (count >= 6 || (bits & ((1u << count) - 1)) != 0 || units.empty()) return std::string(name);
        for (std::size_t u = 0; u < units.size(); ++u) {
            char32_t cp = units[u];
            if (cp >= 0xD800 && cp <= 0xDBFF && u + 1 < units.size() && units[u + 1] >= 0xDC00 && units[u + 1] <= 0xDFFF) {
                // Joins a surrogate pair and skips its second half: D83D DE00 gives 0x10000 +
                // 0xF400 + 0x200 = 0x1F600. An unpaired half rejects the name.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++u] - 0xDC00);
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                return std::string(name);
            }
            core::util::append_utf8(out, cp);
        }
        i = end + 1;
    }
    return out;
}

}  // namespace tidepost::mail::wire::imap

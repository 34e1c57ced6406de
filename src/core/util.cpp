#include "core/util.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <sstream>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>
#include <vector>
#include <cstdio>
#include <ctime>

namespace tidepost::core::util {

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

nlohmann::json json_column(const std::optional<std::string>& column, const nlohmann::json& fallback) {
    // the same depth bound as the one reader of outside JSON: a column may
    // hold what the gateway sent
    if (!column || !json_depth_within(*column)) return fallback;
    auto parsed = nlohmann::json::parse(*column, nullptr, false);
    if (parsed.is_discarded()) return fallback;
    return parsed;
}

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::int64_t> json_int64(const nlohmann::json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
}

bool json_depth_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
    if (!json_depth_within(text)) return std::nullopt;
    std::vector<std::set<std::string>> seen;  // member names of each open object
    bool repeated = false;
    nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
            seen.emplace_back();
        } else if (event == E::key) {
            if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) repeated = true;
        } else if (event == E::object_end) {
            if (!seen.empty()) seen.pop_back();
        }
        return true;
    };
    auto parsed = nlohmann::json::parse(text.begin(), text.end(), cb, false);
    if (parsed.is_discarded() || repeated) return std::nullopt;
    return parsed;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(ec.message());
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code one;
        auto status = it->symlink_status(one);
        if (one) continue;
        if (fs::is_directory(status)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::replace, one);
        else if (fs::is_regular_file(status))
            fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, one);
    }
    return {};
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   unsigned mode) {
    auto tmp = path;
    tmp += ".tmp-" + new_id().substr(0, 8);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(std::strerror(err)));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(std::strerror(err)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(std::strerror(err)));
    }
    return {};
}

bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string new_id() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The system source failing is not something we can recover from
        // sensibly; fall back to the C++ engine seeded from the clock.
        auto seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (auto& x : b) { seed = seed * 1103515245u + 12345u; x = static_cast<unsigned char>(seed >> 16); }
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 0x0f];
    }
    return out;
}

std::string iso_millis(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(ms / 1000);
    auto frac = static_cast<int>(ms % 1000);
    if (frac < 0) { frac += 1000; secs -= 1; }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
    using namespace std::chrono;
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > s.size()) return false;
        out = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int Y, M, D, h, m, sec;
    if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec))
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    int offset_min = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
    if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
    const sys_seconds at = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - minutes(offset_min);
    // the clock counts nanoseconds, which reach only the years 1677 to 2262:
    // a time beyond them is the clock's first or last instant, so that it
    // still compares as far past or far future instead of wrapping round
    using limits = std::numeric_limits<system_clock::rep>;
    constexpr auto per_second = duration_cast<system_clock::duration>(seconds(1)).count();
    const auto count = at.time_since_epoch().count();
    if (count >= limits::max() / per_second) return system_clock::time_point::max();
    if (count <= limits::min() / per_second) return system_clock::time_point::min();
    return time_point_cast<system_clock::duration>(at) + duration_cast<system_clock::duration>(nanoseconds(nanos));
}

std::string now_iso() { return iso_millis(std::chrono::system_clock::now()); }

std::int64_t now_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t seq_len(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}
}  // namespace

std::size_t utf16_length(std::string_view s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto n = seq_len(s, i);
        if (n == 0) { ++units; ++i; continue; }
        units += n == 4 ? 2 : 1;
        i += n;
    }
    return units;
}

std::string_view utf16_prefix(std::string_view s, std::size_t max_units) {
    std::size_t units = 0, i = 0;
    while (i < s.size()) {
        auto n = seq_len(s, i);
        std::size_t step = n == 0 ? 1 : n;
        std::size_t u = n == 4 ? 2 : 1;
        if (units + u > max_units) break;
        units += u;
        i += step;
    }
    return s.substr(0, i);
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::string utf8_lossy(std::string_view s) { return char_prefix(s, std::string_view::npos); }

std::pair<char32_t, std::size_t> next_char(std::string_view s, std::size_t i) {
    auto n = seq_len(s, i);
    if (n == 0) return {U'\uFFFD', 1};
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, n};
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim(std::string_view s) {
    std::size_t start = 0, end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = next_char(s, i);
        if (!is_space(cp)) {
            if (!seen) start = i;
            seen = true;
            end = i + n;
        }
        i += n;
    }
    return seen ? s.substr(start, end - start) : s.substr(0, 0);
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = next_char(s, i);
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        } else if (cp == U'\uFFFD' && n == 1) {
            out += s[i];
        } else {
            append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
        }
        i += n;
    }
    return out;
}

namespace {
char lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower_byte(c);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_byte(x) == lower_byte(y); });
}

bool utf8_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // ASCII, most of mail, passes eight bytes at a time
        std::uint64_t word;
        if (i + sizeof word <= s.size()) {
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += sizeof word;
                continue;
            }
        }
        auto n = seq_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lower_full(std::string_view text) {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &err);
    if (U_FAILURE(err)) return to_lower(text);
    std::string out(text.size() * 3 + 4, '\0');
    err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &err);
    ucasemap_close(map);
    if (U_FAILURE(err)) return to_lower(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::size_t char_length(std::string_view s) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++chars) {
        auto n = seq_len(s, i);
        i += n == 0 ? 1 : n;
    }
    return chars;
}

std::string char_prefix(std::string_view s, std::size_t max_chars) {
    std::string out;
    out.reserve(std::min(s.size(), max_chars));
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size() && chars < max_chars; ++chars) {
        auto n = seq_len(s, i);
        if (n == 0) { out += "\xEF\xBF\xBD"; ++i; continue; }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::int64_t> parse_signed(std::string_view s) {
    const bool negative = s.starts_with('-');
    if (negative || s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    auto magnitude = parse_unsigned(s);
    constexpr auto max = static_cast<std::uint64_t>(INT64_MAX);
    if (!magnitude || *magnitude > max + (negative ? 1 : 0)) return std::nullopt;
    if (negative) return *magnitude == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
    return static_cast<std::int64_t>(*magnitude);
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) { out += digits[c >> 4]; out += digits[c & 0x0f]; }
    return out;
}

void append_unix_lines(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
}

std::string sha256(std::string_view bytes) {
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

std::string urlencoded_serialize(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' ||
            c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

}  // namespace tidepost::core::util

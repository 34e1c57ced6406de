/*
 * Writes log lines to stderr and, once init has run successfully, to one file per local calendar
 * day. Both outputs pass through the same escaping, so one call gives one line. The logger is
 * published through an atomic pointer that stays null until init; before that, writes reach stderr
 * only and the readers return empty results. Its mutex guards the descriptor and the date it
 * belongs to. File names carry the date, which is how old files are found and removed and how
 * today's tail is located.
 */
#include "core/logging.hpp"

#include "core/util.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace tidepost::core::logging {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The message as one line: control characters (and the Unicode line and
// paragraph separators some viewers break at) written as escapes, so text a
// caller logs (a page's report, a server's answer) can never begin a line
// that looks like another event.
std::string one_line(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        auto c = static_cast<unsigned char>(message[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if ((c < 0x20 && c != '\t') || c == 0x7F) out += fmt::format("\\x{:02x}", c);
        else if (c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) == 0x85) {
            // U+0085 (next line) is the two bytes C2 85 in UTF-8; the extra increment skips the
            // second one.
            out += "\\u0085";
            ++i;
        } else if (c == 0xE2 && i + 2 < message.size() && static_cast<unsigned char>(message[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(message[i + 2]) == 0xA8 || static_cast<unsigned char>(message[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(message[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Holds the descriptor of the current day's file. Callers of append must hold mu, since it may
// replace fd and open_date; dir is set before the logger is published and not changed afterwards.
struct Logger {
    fs::path dir;
    std::mutex mu;
    std::optional<year_month_day> open_date;
    int fd = -1;

    void append(std::string_view message) {
        auto now = system_clock::now();
        auto t = system_clock::to_time_t(now);
        std::tm tm{};
        localtime_r(&t, &tm);
        year_month_day today{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                             day{static_cast<unsigned>(tm.tm_mday)}};
        // True on the first line and on the first line after local midnight, which is what
        // switches to a new file.
        if (fd < 0 || open_date != today) {
            int nfd = ::open(file_path(dir, today).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
            fd = nfd;
            // A failed open leaves no date and no descriptor, so this line is missing from the
            // file and the next append tries again.
            open_date = nfd >= 0 ? std::optional(today) : std::nullopt;
            if (fd < 0) return;
        }
        auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
        std::string line = fmt::format("{:02}:{:02}:{:02}.{:03} ", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
        line.append(one_line(message));
        line += '\n';
        // One write per line on an unbuffered descriptor, so lines of
        // different threads never interleave and nothing sits in a buffer.
        [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    }
};

std::atomic<Logger*> g_logger{nullptr};
std::mutex g_install;

void to_stderr(std::string_view message) {
    std::string line = one_line(message);
    line += '\n';
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

}  // namespace

year_month_day local_today() {
    auto t = system_clock::to_time_t(system_clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    return year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                          day{static_cast<unsigned>(tm.tm_mday)}};
}

fs::path file_path(const fs::path& d, year_month_day date) {
    return d / fmt::format("{:04}-{:02}-{:02}.log", static_cast<int>(date.year()),
                           static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// Collects the day files in d, oldest first. A directory that can't be opened gives an empty list,
// and an error part way through gives the entries found so far.
std::vector<std::pair<year_month_day, fs::path>> files(const fs::path& d) {
    std::vector<std::pair<year_month_day, fs::path>> out;
    std::error_code ec;
    fs::directory_iterator it(d, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        auto name = it->path().filename().string();
        // 14 is ten characters of date plus four of ".log", which also keeps the fixed positions
        // read below in range.
        if (name.size() != 14 || !name.ends_with(".log")) continue;
        if (!core::util::utf8_valid(name)) continue;
        // Only the names we write: four, two and two digits. A looser parse
        // would take " 024-03-01.log" for a day file of year 24 and delete it.
        auto number = [&](std::size_t pos, std::size_t n) {
            int v = 0;
            for (std::size_t i = pos; i < pos + n; ++i) {
                if (name[i] < '0' || name[i] > '9') return -1;
                v = v * 10 + (name[i] - '0');
            }
            return v;
        };
        int y = number(0, 4), m = number(5, 2), dd = number(8, 2);
        if (y < 0 || m < 0 || dd < 0 || name[4] != '-' || name[7] != '-') continue;
        year_month_day date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(dd)}};
        // Digits alone can still name no real day, such as 2024-02-30.
        if (!date.ok()) continue;
        out.emplace_back(date, it->path());
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second < b.second;
    });
    return out;
}

void remove_old(const fs::path& d, year_month_day today) {
    auto t = sys_days(today);
    for (auto& [date, path] : files(d)) {
        // With today 2024-03-31, the file of 2024-03-01 is 30 days old and goes, while that of
        // 2024-03-02 is 29 and stays.
        if ((t - sys_days(date)).count() >= 30) {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
}

void init(const fs::path& d) {
    std::error_code ec;
    fs::create_directories(d, ec);
    if (ec) {
        to_stderr("[LOG] 建日志目录失败：" + ec.message());
        return;
    }
    // Runs before the check for an existing logger, so a repeated init still clears old files in
    // the directory it is given.
    remove_old(d, local_today());
    std::lock_guard lock(g_install);
    // The first successful init fixes the directory; later calls leave the logger as it is.
    if (g_logger.load()) return;
    auto* logger = new Logger();  // lives for the rest of the process
    logger->dir = d;
    g_logger.store(logger);
}

void write(std::string_view message) {
    to_stderr(message);
    auto* logger = g_logger.load();
    if (!logger) return;
    std::lock_guard lock(logger->mu);
    logger->append(message);
}

// Like write, but doesn't wait for the logger's mutex: when the lock isn't obtained at once, the
// message goes to stderr only.
void write_now(std::string_view message) {
    to_stderr(message);
    auto* logger = g_logger.load();
    if (!logger) return;
    std::unique_lock lock(logger->mu, std::try_to_lock);
    if (!lock.owns_lock()) return;
    logger->append(message);
}

fs::path dir() {
    auto* logger = g_logger.load();
    return logger ? logger->dir : fs::path();
}

std::string tail_today(std::size_t max_bytes) {
    auto* logger = g_logger.load();
    if (!logger) return {};
    std::ifstream in(file_path(logger->dir, local_today()), std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    std::streamoff len = in.tellg();
    if (len < 0) len = 0;
    // A file of 1000 bytes with max_bytes 300 is read from offset 700; a shorter file is read from
    // 0.
    std::streamoff start = len > static_cast<std::streamoff>(max_bytes) ? len - static_cast<std::streamoff>(max_bytes) : 0;
    in.seekg(start);
    if (!in) return {};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text = core::util::utf8_lossy(bytes);
    // A start inside the file may fall mid-line or mid-character, so everything up to the first
    // newline is dropped. Without a newline the fragment is kept.
    if (start > 0) {
        auto nl = text.find('\n');
        if (nl != std::string::npos) text.erase(0, nl + 1);
    }
    return text;
}

}  // namespace tidepost::core::logging

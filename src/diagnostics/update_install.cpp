#include "diagnostics/update_install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace tidepost::diagnostics::update_install {
namespace {

using Status = std::expected<void, std::string>;

std::string random_suffix() {
    unsigned char b[8];
    if (RAND_bytes(b, sizeof b) != 1) {
        for (auto& c : b) c = static_cast<unsigned char>(std::rand());
    }
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

bool sync_path(const fs::path& p, bool directory) {
    int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A gzip stream read in pieces from a file.
class Gunzip {
public:
    explicit Gunzip(const fs::path& p) : file_(std::fopen(p.c_str(), "rbe")) {
        std::memset(&z_, 0, sizeof z_);
        ok_ = file_ && inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    }
    ~Gunzip() {
        if (ok_) inflateEnd(&z_);
        if (file_) std::fclose(file_);
    }
    Gunzip(const Gunzip&) = delete;
    Gunzip& operator=(const Gunzip&) = delete;

    // Fills `out` with exactly `n` bytes; false at the end of the stream or
    // on a broken one.
    bool read(unsigned char* out, std::size_t n) {
        if (!ok_) return false;
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(n);
        while (z_.avail_out > 0) {
            if (z_.avail_in == 0) {
                auto got = std::fread(in_.data(), 1, in_.size(), file_);
                if (got == 0) return false;
                z_.next_in = in_.data();
                z_.avail_in = static_cast<uInt>(got);
            }
            int r = inflate(&z_, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                if (z_.avail_out == 0) return true;
                return false;
            }
            if (r != Z_OK) return false;
        }
        return true;
    }

private:
    std::FILE* file_;
    z_stream z_;
    bool ok_ = false;
    std::array<unsigned char, 1 << 16> in_{};
};

std::optional<std::uint64_t> octal(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    std::size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    bool any = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v > (std::uint64_t{1} << 60)) return std::nullopt;
        v = v * 8 + (p[i] - '0');
        any = true;
    }
    for (; i < n; ++i)
        if (p[i] != ' ' && p[i] != 0) return std::nullopt;
    if (!any) return std::nullopt;
    return v;
}

std::string field(const unsigned char* p, std::size_t n) {
    std::size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

bool header_sum_ok(const unsigned char* h) {
    auto stored = octal(h + 148, 8);
    if (!stored) return false;
    std::uint64_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum == *stored;
}

// The path below the package's version folder that `name` names ("" for
// the folder itself), or none when the name is absolute, climbs with "..",
// or lies outside `versions/<version>/`.
std::optional<std::string> inside(std::string name, const std::string& top) {
    while (name.starts_with("./")) name.erase(0, 2);
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::string_view rest = name;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        if (part == ".." || part == "." || part.empty()) return std::nullopt;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (name == "versions") return std::string("\x01");  // the parent folder itself
    if (name == top) return std::string();
    if (!name.starts_with(top + "/")) return std::nullopt;
    return name.substr(top.size() + 1);
}

// A link target that stays within the version folder from `at` (the link's
// path below it): relative, and never climbing above that folder.
bool link_stays_inside(const std::string& target, const std::string& at) {
    if (target.empty() || target.front() == '/') return false;
    int depth = 0;
    for (char c : at)
        if (c == '/') ++depth;
    std::string_view rest = target;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

// Whether a folder on the way to `rel` below `base` is a link: an entry
// must never be placed through a link the archive made, whose target was
// judged from where the link lies, not from where the path leads.
bool through_link(const fs::path& base, const std::string& rel) {
    fs::path at = base;
    const fs::path parent = fs::path(rel).parent_path();
    for (const auto& part : parent) {
        at /= part;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
    }
    return false;
}

Status write_entry(Gunzip& z, const fs::path& path, std::uint64_t size, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode & 0755) | 0600);
    if (fd < 0) return std::unexpected(fmt::format("写不了 {}：{}", path.filename().string(), std::strerror(errno)));
    std::vector<unsigned char> buf(1 << 16);
    std::uint64_t left = size;
    bool ok = true;
    while (left > 0 && ok) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        if (!z.read(buf.data(), n)) {
            ok = false;
            break;
        }
        std::size_t done = 0;
        while (done < n) {
            auto w = ::write(fd, buf.data() + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        left -= n;
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    ::close(fd);
    if (!ok) return std::unexpected(std::string("升级包不完整或写文件出错"));
    // the rest of the last 512-byte block
    if (auto pad = (512 - size % 512) % 512; pad > 0) {
        unsigned char skip[512];
        if (!z.read(skip, static_cast<std::size_t>(pad))) return std::unexpected(std::string("升级包不完整"));
    }
    return {};
}

}  // namespace

// Unpacks the tar.gz into `into`, which holds `versions/<version>/` after.
Status unpack(const fs::path& package, const fs::path& into, const std::string& version, const Limits& limits) {
    Gunzip z(package);
    const std::string top = "versions/" + version;
    std::error_code ec;
    fs::create_directories(into / top, ec);
    if (ec) return std::unexpected("建不了升级用的目录：" + ec.message());
    std::uint64_t entries = 0, total = 0;
    bool any_file = false;
    unsigned char h[512];
    for (;;) {
        if (!z.read(h, sizeof h)) return std::unexpected(std::string("升级包不完整"));
        if (std::all_of(h, h + 512, [](unsigned char c) { return c == 0; })) break;  // the end
        if (!header_sum_ok(h)) return std::unexpected(std::string("升级包不是有效的 tar 文件"));
        if (++entries > limits.max_entries) return std::unexpected(std::string("升级包里的文件太多"));
        std::string name = field(h, 100);
        if (std::memcmp(h + 257, "ustar", 5) == 0) {
            std::string prefix = field(h + 345, 155);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        const char type = static_cast<char>(h[156]);
        auto size = octal(h + 124, 12);
        auto mode = octal(h + 100, 8);
        if (!size || !mode) return std::unexpected(std::string("升级包不是有效的 tar 文件"));
        auto rel = inside(name, top);
        if (!rel) return std::unexpected(fmt::format("升级包里的 {} 不在 {}/ 里", name, top));
        if (type == '5') {
            if (*size != 0) return std::unexpected(std::string("升级包不是有效的 tar 文件"));
            if (*rel == "\x01" || rel->empty()) continue;
            if (through_link(into / top, *rel + "/x")) return std::unexpected(fmt::format("升级包里的 {} 要经过链接", name));
            fs::create_directories(into / top / *rel, ec);
            if (ec) return std::unexpected("建不了升级用的目录：" + ec.message());
            continue;
        }
        if (*rel == "\x01" || rel->empty()) return std::unexpected(fmt::format("升级包里的 {} 不是目录", name));
        const fs::path target = into / top / *rel;
        if (through_link(into / top, *rel)) return std::unexpected(fmt::format("升级包里的 {} 要经过链接", name));
        if (type == '0' || type == '\0' || type == '7') {
            if (*size > limits.max_entry) return std::unexpected(fmt::format("升级包里的 {} 太大", name));
            total += *size;
            if (total > limits.max_total) return std::unexpected(std::string("升级包解开后太大"));
            fs::create_directories(target.parent_path(), ec);
            if (ec) return std::unexpected("建不了升级用的目录：" + ec.message());
            if (auto r = write_entry(z, target, *size, static_cast<unsigned>(*mode)); !r) return r;
            any_file = true;
        } else if (type == '2') {
            std::string link = field(h + 157, 100);
            if (*size != 0 || !link_stays_inside(link, *rel))
                return std::unexpected(fmt::format("升级包里的链接 {} 指到了外面", name));
            fs::create_directories(target.parent_path(), ec);
            if (::symlink(link.c_str(), target.c_str()) != 0)
                return std::unexpected(fmt::format("建不了链接 {}：{}", name, std::strerror(errno)));
        } else {
            // hard links, devices, pipes and the extension headers of other
            // tar dialects: a package never needs them
            return std::unexpected(fmt::format("升级包里的 {} 不是普通文件、目录或链接", name));
        }
    }
    if (!any_file) return std::unexpected(fmt::format("升级包里没有 {}/ 的文件", top));
    for (auto it = fs::recursive_directory_iterator(into / top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec)) sync_path(it->path(), true);
    sync_path(into / top, true);
    return {};
}

namespace {

// What `exe --version` prints, read within `wait`; the program is killed
// when it takes longer.
std::expected<std::string, std::string> version_output(const fs::path& exe, std::chrono::milliseconds wait) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string path = exe.string(), flag = "--version";
    char* argv[] = {path.data(), flag.data(), nullptr};
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::unexpected(std::string(std::strerror(spawned)));
    }
    std::string text;
    bool timed_out = false;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[512];
        auto n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (text.size() < 4096) text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return std::unexpected(fmt::format("{} 秒内没有报出版本", wait.count() / 1000));
    if (WIFSIGNALED(status)) return std::unexpected(fmt::format("被信号 {} 结束", WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(fmt::format("退出码 {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    return text;
}

// The unpacked version folder holds the program as the install root needs
// it: every executable a regular executable file (no link, which could
// lead anywhere), and the program starting and reporting `version`.
Status check_program(const fs::path& folder, const std::string& version, std::chrono::milliseconds wait) {
    for (const char* name : kExecutables) {
        struct stat st {};
        if (::lstat((folder / name).c_str(), &st) != 0)
            return std::unexpected(fmt::format("升级包里没有程序 {}", name));
        if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
            return std::unexpected(fmt::format("升级包里的 {} 不是可执行的普通文件", name));
    }
    auto said = version_output(folder / "tidepost", wait);
    if (!said) return std::unexpected("新版本的程序启动不了：" + said.error());
    std::string_view line = *said;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line != "tidepost " + version)
        return std::unexpected(fmt::format("新版本的程序报的版本是“{}”，不是 {}", std::string(line.substr(0, 80)), version));
    return {};
}

// Replaces `file` in `root` by `text` as one step.
Status write_atomically(const fs::path& root, const std::string& file, const std::string& text) {
    const fs::path tmp = root / (std::string(kWorkPrefix) + file + "-" + random_suffix());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), (root / file).c_str()) != 0) {
        std::string why = std::strerror(errno);
        ::unlink(tmp.c_str());
        return std::unexpected(why);
    }
    sync_path(root, true);
    return {};
}

// The lines of a small file of the root (at most `n`, the last one taking
// the rest).
std::optional<std::vector<std::string>> read_lines(const fs::path& file, std::size_t n) {
    std::FILE* f = std::fopen(file.c_str(), "rbe");
    if (!f) return std::nullopt;
    std::string text;
    char buf[1024];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 16384) text.append(buf, got);
    std::fclose(f);
    std::vector<std::string> lines;
    std::string_view rest = text;
    while (lines.size() + 1 < n) {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) break;
        lines.emplace_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
    lines.emplace_back(rest);
    return lines;
}

constexpr const char* kTrialFile = "update-trial";
constexpr const char* kFailedFile = "update-failed";

bool plain_version(const std::string& v) {
    return !v.empty() && v.find('/') == std::string::npos && v != "." && v != "..";
}

std::optional<std::string> current_version(const fs::path& root) {
    std::error_code ec;
    auto link = fs::read_symlink(root / "current", ec);
    if (ec) return std::nullopt;
    if (link.parent_path().filename() != "versions") return std::nullopt;
    return link.filename().string();
}

// The steps of a trial (recorded, claimed, confirmed, given back, rolled
// back) are taken under one lock on the root, by whichever process takes
// them, and each reads the record again under it: none acts on a record
// another has changed meanwhile. The lock ends with its process.
class RootLock {
public:
    explicit RootLock(const fs::path& root) : fd_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~RootLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;

private:
    int fd_;
};

// A claim lives as long as a process holds the claim lock: the start that
// claimed the trial holds it until the new version's process has it (it
// is handed over as an inherited descriptor), and that process until its
// trial is over or it ends. A claim whose lock nobody holds was left by
// processes that are gone (a power cut, a reboot, a session that ended).
constexpr const char* kClaimLockFile = "update-trial.lock";

std::mutex g_claims_mu;
std::map<std::string, int> g_claims;  // root -> the claim lock this process holds
std::optional<long> g_claimer;        // the claim this process runs under, when handed one

void hold_claim(const fs::path& root, int fd) {
    std::lock_guard lock(g_claims_mu);
    auto [it, added] = g_claims.try_emplace(root.string(), fd);
    if (!added && it->second != fd) {
        ::close(it->second);
        it->second = fd;
    }
}

// Whether the claim of a running trial is held by a live process. Taken
// under the root lock, so no claim is taken or handed on meanwhile.
bool claim_alive(const fs::path& root) {
    int fd = ::open((root / kClaimLockFile).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Status write_trial(const fs::path& root, const Trial& t) {
    std::string text = t.from + "\n" + t.to + "\n";
    text += t.phase == Trial::Phase::running ? fmt::format("running {} {}\n", t.pid, t.started) : std::string("pending\n");
    return write_atomically(root, kTrialFile, text);
}

void remove_trial(const fs::path& root) {
    ::unlink((root / kTrialFile).c_str());
    sync_path(root, true);
}

// Points `current` at `version` as one step: a new link renamed over it.
bool switch_current(const fs::path& root, const std::string& version) {
    const fs::path link = root / (std::string(kWorkPrefix) + "current-" + random_suffix());
    if (::symlink(("versions/" + version).c_str(), link.c_str()) != 0 ||
        ::rename(link.c_str(), (root / "current").c_str()) != 0) {
        ::unlink(link.c_str());
        return false;
    }
    sync_path(root, true);
    return true;
}

bool claimed_by(const Trial& t, long pid) { return t.phase == Trial::Phase::running && t.pid == pid; }

std::optional<std::int64_t> whole_number(std::string_view text) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
}

// A trial's end without confirmation, under the lock: see `roll_back`.
bool roll_back_locked(const fs::path& root, const Trial& t, const std::string& what) {
    std::error_code ec;
    std::string back = current_version(root).value_or(t.from);
    if (back == t.to) {
        // A claimed trial moves `current` only as it confirms: it did, and
        // ended before it could remove the record.
        if (t.phase == Trial::Phase::running) {
            remove_trial(root);
            return false;
        }
        if (!fs::is_directory(root / "versions" / t.from, ec) || !switch_current(root, t.from)) return false;
        back = t.from;
    }
    std::string reason = what + "，已回到 " + back;
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    (void)write_atomically(root, kFailedFile, t.to + "\n" + reason);
    remove_trial(root);
    // the refused version is not started again: its folder goes, the
    // record of why stays
    if (plain_version(t.to) && t.to != back) fs::remove_all(root / "versions" / t.to, ec);
    return true;
}

// A claimed trial whose claim no process holds any more is settled: one
// whose version had confirmed (`current` names it) is over, any other is
// given back for the next start. Neither counts against the version.
// Answers the trial as it stands after.
std::optional<Trial> settle_locked(const fs::path& root, std::optional<Trial> t) {
    if (!t || t->phase != Trial::Phase::running || claim_alive(root)) return t;
    if (current_version(root) == t->to) {
        remove_trial(root);
        return std::nullopt;
    }
    Trial back{.from = t->from, .to = t->to};
    if (!write_trial(root, back)) return t;
    return back;
}

}  // namespace

std::expected<fs::path, std::string> root_of(const fs::path& exe) {
    std::error_code ec;
    auto real = fs::canonical(exe, ec);
    if (ec) return std::unexpected(fmt::format("找不到正在运行的程序（{}）", exe.string()));
    auto folder = real.parent_path();
    auto versions = folder.parent_path();
    auto root = versions.parent_path();
    if (versions.filename() != "versions")
        return std::unexpected(fmt::format("程序不在可升级的安装目录里（{}），要用安装包自带的 versions/ 和 current 布局",
                                           real.string()));
    if (!fs::is_symlink(root / "current", ec))
        return std::unexpected(fmt::format("安装目录 {} 里没有 current 链接", root.string()));
    if (::access(root.c_str(), W_OK) != 0 || ::access(versions.c_str(), W_OK) != 0)
        return std::unexpected(fmt::format("安装目录 {} 不可写（系统安装包请用系统的软件更新）", root.string()));
    return root;
}

void clean(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().starts_with(kWorkPrefix)) {
            std::error_code rm;
            fs::remove_all(it->path(), rm);
        }
    }
}

std::expected<void, std::string> install(const fs::path& root, const fs::path& package, const std::string& version,
                                         const std::string& from, const Limits& limits) {
    std::error_code ec;
    const fs::path work = root / (std::string(kWorkPrefix) + "unpack-" + random_suffix());
    if (!fs::create_directory(work, ec) || ec) return std::unexpected("建不了升级用的目录：" + ec.message());
    auto drop_work = [&] {
        std::error_code rm;
        fs::remove_all(work, rm);
    };
    if (auto r = unpack(package, work, version, limits); !r) {
        drop_work();
        return r;
    }
    if (auto r = check_program(work / "versions" / version, version, limits.version_wait); !r) {
        drop_work();
        return r;
    }
    const fs::path versions = root / "versions";
    const fs::path target = versions / version;
    std::optional<std::string> current;
    {
        RootLock lock(root);
        if (auto t = settle_locked(root, trial(root)); t && t->phase != Trial::Phase::pending) {
            drop_work();
            return std::unexpected(fmt::format("新版本 {} 还在试运行，稍后再装", t->to));
        }
        current = current_version(root);
        if (!plain_version(from)) {
            drop_work();
            return std::unexpected(fmt::format("不知道正在运行的是哪个版本（{}）", from));
        }
        if (current == version || from == version) {
            drop_work();
            return std::unexpected(fmt::format("{} 已经是当前版本", version));
        }
        fs::create_directories(versions, ec);
        // A folder of this version that no start ran (an attempt that never
        // got its trial, or a trial replaced since): it is replaced.
        if (fs::exists(fs::symlink_status(target, ec))) {
            fs::rename(target, work / "stale", ec);
            if (ec) {
                drop_work();
                return std::unexpected("替换不了旧的 " + version + " 目录：" + ec.message());
            }
        }
        fs::rename(work / "versions" / version, target, ec);
        if (ec) {
            drop_work();
            return std::unexpected("放不进 versions/：" + ec.message());
        }
        sync_path(versions, true);
        // The next start through `current` takes it from here.
        if (auto r = write_trial(root, Trial{.from = from, .to = version}); !r) {
            fs::remove_all(target, ec);
            drop_work();
            return std::unexpected("记不下新版本的试运行：" + r.error());
        }
    }
    drop_work();
    // Keep the new version, the one it was installed from and the current
    // one; older ones go.
    for (auto it = fs::directory_iterator(versions, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name == version || name == from || (current && name == *current)) continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
    }
    return {};
}

std::optional<Trial> trial(const fs::path& root) {
    auto lines = read_lines(root / kTrialFile, 3);
    if (!lines || lines->size() < 2 || !plain_version((*lines)[0]) || !plain_version((*lines)[1])) return std::nullopt;
    Trial t{.from = (*lines)[0], .to = (*lines)[1], .phase = Trial::Phase::switched};
    std::string_view phase = lines->size() > 2 ? std::string_view((*lines)[2]) : std::string_view();
    while (!phase.empty() && (phase.back() == '\n' || phase.back() == ' ')) phase.remove_suffix(1);
    if (phase == "pending") {
        t.phase = Trial::Phase::pending;
    } else if (phase.starts_with("running ")) {
        auto rest = phase.substr(8);
        auto blank = rest.find(' ');
        auto pid = whole_number(rest.substr(0, blank));
        auto started = blank == std::string_view::npos ? std::nullopt : whole_number(rest.substr(blank + 1));
        if (!pid || !started) return std::nullopt;
        t.phase = Trial::Phase::running;
        t.pid = static_cast<long>(*pid);
        t.started = *started;
    }
    // anything else: the record of an older program, which switched
    // `current` itself (its third line, if any, says why a start failed)
    return t;
}

TrialTimes trial_times() {
    TrialTimes times;
    auto seconds = [](const char* name, std::chrono::seconds fallback) {
        const char* v = std::getenv(name);
        auto n = v ? whole_number(v) : std::nullopt;
        return n && *n > 0 ? std::chrono::seconds(*n) : fallback;
    };
    times.grace = seconds("TIDEPOST_UPDATE_TRIAL_GRACE", times.grace);
    times.limit = seconds("TIDEPOST_UPDATE_TRIAL_LIMIT", times.limit);
    return times;
}

std::optional<Trial> claim_trial(const fs::path& root, const std::string& running, long pid) {
    RootLock lock(root);
    auto t = settle_locked(root, trial(root));
    if (!t || t->phase != Trial::Phase::pending || current_version(root) != running) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(root / "versions" / t->to, ec)) {
        remove_trial(root);
        return std::nullopt;
    }
    const int fd = ::open((root / kClaimLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    t->phase = Trial::Phase::running;
    t->pid = pid;
    t->started = now_seconds();
    if (!write_trial(root, *t)) {
        ::close(fd);
        return std::nullopt;
    }
    hold_claim(root, fd);
    return t;
}

std::optional<Trial> trial_in_progress(const fs::path& root) {
    RootLock lock(root);
    auto t = settle_locked(root, trial(root));
    if (!t || t->phase != Trial::Phase::running) return std::nullopt;
    return t;
}

int claim_descriptor(const fs::path& root) {
    std::lock_guard lock(g_claims_mu);
    auto it = g_claims.find(root.string());
    return it == g_claims.end() ? -1 : it->second;
}

void release_claim(const fs::path& root) {
    std::lock_guard lock(g_claims_mu);
    auto it = g_claims.find(root.string());
    if (it == g_claims.end()) return;
    if (it->second >= 0) ::close(it->second);
    g_claims.erase(it);
}

bool adopt_claim(const fs::path& root, int fd, long claimer) {
    struct stat held {}, file {};
    if (fd < 0 || ::fstat(fd, &held) != 0 || ::stat((root / kClaimLockFile).c_str(), &file) != 0 ||
        held.st_dev != file.st_dev || held.st_ino != file.st_ino)
        return false;
    // (nothing this process starts inherits it)
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    hold_claim(root, fd);
    std::lock_guard lock(g_claims_mu);
    g_claimer = claimer;
    return true;
}

long claimer() {
    std::lock_guard lock(g_claims_mu);
    return g_claimer.value_or(static_cast<long>(::getpid()));
}

void give_back_trial(const fs::path& root, long pid) {
    {
        RootLock lock(root);
        auto t = trial(root);
        if (!t || !claimed_by(*t, pid)) return;
        (void)write_trial(root, Trial{.from = t->from, .to = t->to});
    }
    release_claim(root);
}

bool on_trial(const fs::path& root, const std::string& version, long pid) {
    auto t = trial(root);
    if (!t || t->to != version) return false;
    return claimed_by(*t, pid) || (t->phase == Trial::Phase::switched && current_version(root) == version);
}

bool confirm_trial(const fs::path& root, const std::string& version, long pid) {
    {
        RootLock lock(root);
        auto t = trial(root);
        if (!t || t->to != version) return false;
        if (t->phase == Trial::Phase::running) {
            if (t->pid != pid || !switch_current(root, version)) return false;
        } else if (t->phase != Trial::Phase::switched || current_version(root) != version) {
            return false;
        }
        remove_trial(root);
    }
    release_claim(root);
    return true;
}

bool end_trial_run(const fs::path& root, long pid, long run) {
    RootLock lock(root);
    auto t = trial(root);
    if (!t || !claimed_by(*t, pid)) return false;
    (void)::kill(static_cast<pid_t>(run), SIGKILL);  // (it may have just ended by itself)
    return true;
}

bool roll_back(const fs::path& root, const std::string& what, std::optional<long> pid) {
    bool back = false;
    {
        RootLock lock(root);
        auto t = trial(root);
        if (!t || (pid && !claimed_by(*t, *pid))) return false;
        back = roll_back_locked(root, *t, what);
    }
    release_claim(root);
    return back;
}

std::optional<Failure> failed(const fs::path& root) {
    auto lines = read_lines(root / kFailedFile, 2);
    if (!lines || lines->size() < 2 || !plain_version((*lines)[0])) return std::nullopt;
    return Failure{(*lines)[0], (*lines)[1]};
}

}  // namespace tidepost::diagnostics::update_install

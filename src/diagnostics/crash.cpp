#include "diagnostics/crash.hpp"

#include "core/logging.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"
#include "core/version.hpp"

#include <nlohmann/json.hpp>

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <ucontext.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

namespace tidepost::diagnostics::crash {
namespace fs = std::filesystem;

namespace {

std::mutex g_hook_mu;
Hook g_hook;

std::mutex g_dir_mu;
std::optional<fs::path> g_dir;

std::mutex g_seen_mu;
std::set<std::string>& seen() {
    static auto* s = new std::set<std::string>();
    return *s;
}

std::terminate_handler g_prev_terminate = nullptr;
std::atomic<bool> g_recorded{false};  // a fatal error of this run has a record already

constexpr const char* kNotText = "（不是文字的出错信息）";
constexpr std::size_t kKeep = 50;

// ---- backtraces (GCC's libbacktrace reads the program's debug info) ----

backtrace_state* bt_state() {
    static backtrace_state* s = backtrace_create_state(nullptr, 1, nullptr, nullptr);
    return s;
}

struct Frame {
    std::uintptr_t pc;
    std::string file, function;
    int line;
};

std::string demangle(const char* name) {
    if (!name) return "?";
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && d) {
        std::string out(d);
        std::free(d);
        return out;
    }
    return name;
}

int collect(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
    auto* frames = static_cast<std::vector<Frame>*>(data);
    frames->push_back({pc, file ? file : "", demangle(function), line});
    return frames->size() >= 128 ? 1 : 0;
}

void ignore_error(void*, const char*, int) {}

int collect_one(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
    auto* frames = static_cast<std::vector<Frame>*>(data);
    frames->push_back({pc, file ? file : "", demangle(function), line});
    return 0;
}

void collect_symbol(void* data, std::uintptr_t pc, const char* symname, std::uintptr_t, std::uintptr_t) {
    auto* frames = static_cast<std::vector<Frame>*>(data);
    frames->push_back({pc, "", demangle(symname), 0});
}

// Frames of return addresses captured earlier (one address may stand for
// several inlined frames); the symbol name alone where no line is known.
// `interrupted` is the address a signal stopped at (0: none known).
std::vector<Frame> frames_of(const std::vector<std::uintptr_t>& pcs, std::uintptr_t interrupted = 0) {
    std::vector<Frame> out;
    auto* s = bt_state();
    for (std::size_t i = 0; i < pcs.size() && out.size() < 128; ++i) {
        // A return address points after the call: look up the call itself.
        // The frame a signal interrupted holds the faulting instruction's own
        // address, which may be a function's first byte: look that up as it
        // is, or the previous function would be named.
        std::vector<Frame> one;
        auto named = [&] { return std::any_of(one.begin(), one.end(), [](const Frame& f) { return f.function != "?"; }); };
        const bool exact = interrupted != 0 && pcs[i] == interrupted;
        for (std::uintptr_t pc : {exact ? pcs[i] : pcs[i] - 1, pcs[i]}) {
            if (pcs[i] == 0 || !s) break;
            one.clear();
            backtrace_pcinfo(s, pc, collect_one, ignore_error, &one);
            if (named()) break;
            one.clear();
            backtrace_syminfo(s, pc, collect_symbol, ignore_error, &one);
            if (named()) break;
        }
        if (one.empty()) one.push_back({pcs[i], "", "?", 0});
        for (auto& f : one) {
            f.pc = pcs[i];
            out.push_back(std::move(f));
        }
    }
    return out;
}

std::vector<Frame> frames(int skip) {
    std::vector<Frame> out;
    if (auto* s = bt_state()) backtrace_full(s, skip + 1, collect, ignore_error, &out);
    return out;
}

// Frames of this module, the runtime and the C++ library are machinery, not
// the place of the failure.
bool machinery(const Frame& f) {
    if (f.file.empty()) return true;
    for (const char* m : {"/crash.cpp", "/rt.cpp", "/bits/", "/c++/", "libsupc++", "/gtest"})
        if (f.file.find(m) != std::string::npos) return true;
    return false;
}

std::string location_in(const std::vector<Frame>& fs) {
    for (auto& f : fs)
        if (!machinery(f)) return fmt::format("{}:{}:0", f.file, f.line);
    return "?:0:0";
}

std::string render(const std::vector<Frame>& fs) {
    std::string out;
    for (std::size_t i = 0; i < fs.size(); ++i) {
        auto& f = fs[i];
        out += fmt::format("{:>3}: {:#x} {}", i, f.pc, f.function);
        if (!f.file.empty()) out += fmt::format("\n         at {}:{}", f.file, f.line);
        out += '\n';
    }
    return out;
}

// ---- the stack where an exception was thrown ----
//
// Every throw passes through __cxa_throw; the program's own definition
// records the return addresses of the throwing thread (cheap: no symbols)
// under the exception object's address, then hands over to the runtime's.
// A handler that catches the exception later finds the stack of the throw,
// not its own.

struct ThrowSite {
    const void* object = nullptr;
    int n = 0;
    void* pcs[64];
};
constexpr int kThrowSites = 8;
thread_local ThrowSite t_sites[kThrowSites];
thread_local int t_next_site = 0;

const void* object_of(const std::exception_ptr& e) {
    static_assert(sizeof(std::exception_ptr) == sizeof(void*), "the C++ runtime's exception_ptr holds the object's address");
    const void* object = nullptr;
    std::memcpy(&object, &e, sizeof object);
    return object;
}

std::optional<std::vector<std::uintptr_t>> thrown_stack(const std::exception_ptr& e) {
    if (!e) return std::nullopt;
    const void* object = object_of(e);
    for (auto& site : t_sites)
        if (site.object == object && site.n > 0) {
            std::vector<std::uintptr_t> pcs;
            // Frame 0 is the capture itself, frame 1 __cxa_throw.
            for (int i = 2; i < site.n; ++i) pcs.push_back(reinterpret_cast<std::uintptr_t>(site.pcs[i]));
            return pcs;
        }
    return std::nullopt;
}

[[gnu::noinline]] void note_throw(const void* object) {
    auto& site = t_sites[t_next_site];
    t_next_site = (t_next_site + 1) % kThrowSites;
    site.object = nullptr;
    site.n = ::backtrace(site.pcs, 64);
    site.object = object;
}

// `version` is the version that failed: the running one, or the one of the
// run a fatal signal ended.
void save_at(const fs::path& folder, const std::string& kind, const std::string& thread, const std::string& message,
             const std::string& location, const std::string& backtrace, std::chrono::system_clock::time_point now,
             const std::string& version);

// ---- the recorder ----

std::string thread_label() {
    auto name = core::rt::thread_name();
    return name.empty() ? std::string("未命名") : name;
}

void record(const fs::path& folder, const Failure& f) {
    auto thread = thread_label();
    core::logging::write_now(fmt::format("[CRASH] 线程 {} 出错：{}（{}）\n{}", thread, f.message, f.location, f.backtrace));
    save(folder, "panic", thread, f.message, f.location, f.backtrace);
}

std::string current_exception_text() {
    auto e = std::current_exception();
    if (!e) return kNotText;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? std::string(s) : std::string(kNotText);
    } catch (...) {
        return kNotText;
    }
}

[[noreturn]] void on_terminate() {
    report(current_failure(current_exception_text()));
    g_recorded = true;  // the abort that follows needs no second record
    if (g_prev_terminate) g_prev_terminate();
    std::abort();
}

// ---- fatal signals ----
//
// A signal handler may only make async-signal-safe calls: everything it
// needs (the open crash folder, the record's fixed header, the program's
// load address) is prepared at install time, and the handler writes raw
// return addresses. They are resolved into a record at the next start.

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr const char* kRawSuffix = ".fatal";

struct FatalSetup {
    int dir_fd = -1;
    char header[256];
    std::size_t header_len = 0;
};
FatalSetup g_fatal;
std::atomic<bool> g_fatal_busy{false};

// The main program's load bias and the end of its loaded range.
struct Image {
    std::uintptr_t base = 0, lo = 0, hi = 0;
};
Image program_image() {
    Image img;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* out = static_cast<Image*>(data);
            out->base = info->dlpi_addr;
            out->lo = UINTPTR_MAX;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                out->lo = std::min<std::uintptr_t>(out->lo, info->dlpi_addr + ph.p_vaddr);
                out->hi = std::max<std::uintptr_t>(out->hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
            }
            return 1;  // the first object is the program itself
        },
        &img);
    return img;
}

// Appends `v` in base 10 or 16 without any library call.
std::size_t put_number(char* out, std::uintptr_t v, unsigned base) {
    char tmp[32];
    std::size_t n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v != 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

void write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        auto n = ::write(fd, data, len);
        if (n <= 0) return;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

// The address the signal interrupted, from the saved machine state.
std::uintptr_t interrupted_pc(const void* context) {
    if (!context) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    if (!g_recorded.load() && !g_fatal_busy.exchange(true) && g_fatal.dir_fd >= 0) {
        void* pcs[64];
        int n = ::backtrace(pcs, 64);
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        char name[96];
        std::size_t len = put_number(name, static_cast<std::uintptr_t>(now.tv_sec), 10);
        name[len++] = '-';
        len += put_number(name + len, static_cast<std::uintptr_t>(::syscall(SYS_gettid)), 10);
        std::memcpy(name + len, kRawSuffix, std::strlen(kRawSuffix) + 1);
        int fd = ::openat(g_fatal.dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char line[160];
            write_all(fd, g_fatal.header, g_fatal.header_len);
            std::size_t l = 0;
            auto field = [&](const char* key, std::uintptr_t v, unsigned base) {
                l = std::strlen(key);
                std::memcpy(line, key, l);
                l += put_number(line + l, v, base);
                line[l++] = '\n';
                write_all(fd, line, l);
            };
            field("signal ", static_cast<std::uintptr_t>(sig), 10);
            field("time ", static_cast<std::uintptr_t>(now.tv_sec), 10);
            field("address ", reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr), 16);
            char thread[17] = {};
            ::prctl(PR_GET_NAME, thread, 0, 0, 0);
            write_all(fd, "thread ", 7);
            write_all(fd, thread, std::strlen(thread));
            write_all(fd, "\n", 1);
            field("interrupted ", interrupted_pc(context), 16);
            for (int i = 0; i < n; ++i) field("pc ", reinterpret_cast<std::uintptr_t>(pcs[i]), 16);
            ::close(fd);
        }
    }
    // The signal's usual course: the default action, as if we were not here.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_fatal_handlers(const fs::path& folder) {
    // The latest folder is the one written to (the program installs once).
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto img = program_image();
    auto header = fmt::format("tidepost-fatal 1\nversion {}\nbase {:x}\nrange {:x} {:x}\n", core::version::program(), img.base,
                              img.lo, img.hi);
    g_fatal.header_len = std::min(header.size(), sizeof g_fatal.header);
    std::memcpy(g_fatal.header, header.data(), g_fatal.header_len);
    int old = std::exchange(g_fatal.dir_fd, fd);
    if (old >= 0) ::close(old);
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    void* warm[2];
    (void)::backtrace(warm, 2);  // loads the unwinder now, not inside the handler
    // A stack overflow leaves no stack to run on: the handler gets its own.
    static std::vector<char> alt(1 << 16);
    stack_t ss{};
    ss.ss_sp = alt.data();
    ss.ss_size = alt.size();
    (void)::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

std::string signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
    }
    return "信号 " + std::to_string(sig);
}

}  // namespace

Failure current_failure(std::string message) {
    if (auto pcs = thrown_stack(std::current_exception())) {
        auto fs = frames_of(*pcs);
        return {std::move(message), location_in(fs), render(fs)};
    }
    return {std::move(message), location_of_caller(1), capture_backtrace(1)};
}

void adopt_fatal_records(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> raw;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == kRawSuffix) raw.push_back(it->path());
    std::sort(raw.begin(), raw.end());
    const auto here = program_image();
    for (auto& path : raw) {
        auto text = core::util::read_file(path).value_or("");
        std::istringstream in(text);
        std::string version, thread;
        std::uintptr_t base = 0, lo = 0, hi = 0, address = 0, interrupted = 0;
        long long when = 0;
        int sig = 0;
        std::vector<std::uintptr_t> pcs;
        for (std::string line; std::getline(in, line);) {
            auto sp = line.find(' ');
            auto key = line.substr(0, sp);
            auto value = sp == std::string::npos ? std::string() : line.substr(sp + 1);
            auto hex = [&](const std::string& v) { return static_cast<std::uintptr_t>(std::strtoull(v.c_str(), nullptr, 16)); };
            if (key == "version") version = value;
            else if (key == "base") base = hex(value);
            else if (key == "range") {
                auto sp2 = value.find(' ');
                lo = hex(value.substr(0, sp2));
                hi = sp2 == std::string::npos ? 0 : hex(value.substr(sp2 + 1));
            } else if (key == "signal") sig = std::atoi(value.c_str());
            else if (key == "time") when = std::atoll(value.c_str());
            else if (key == "address") address = hex(value);
            else if (key == "interrupted") interrupted = hex(value);
            else if (key == "thread") thread = value;
            else if (key == "pc") pcs.push_back(hex(value));
        }
        std::string backtrace;
        std::string location = "?:0:0";
        if (version == core::version::program() && base != 0) {
            // The same build loaded elsewhere: move the program's own
            // addresses to where it is loaded now; others stay unnamed.
            std::vector<std::uintptr_t> moved;
            auto move = [&](std::uintptr_t pc) -> std::uintptr_t { return pc >= lo && pc < hi ? pc - base + here.base : 0; };
            for (auto pc : pcs) moved.push_back(move(pc));
            auto fs = frames_of(moved, move(interrupted));
            location = location_in(fs);
            backtrace = render(fs);
        } else {
            for (std::size_t i = 0; i < pcs.size(); ++i) backtrace += fmt::format("{:>3}: {:#x}\n", i, pcs[i]);
        }
        auto message = fmt::format("收到致命信号 {}（地址 {:#x}）", signal_name(sig), address);
        auto at = std::chrono::system_clock::time_point(std::chrono::seconds(when));
        core::logging::write("[CRASH] 上次运行时线程 {} 出错：{}（{}）", thread.empty() ? "未命名" : thread, message, location);
        save_at(folder, "panic", thread.empty() ? "未命名" : thread, message, location, backtrace, at,
                version.empty() ? std::string(core::version::program()) : version);
        fs::remove(path, ec);
    }
}

Hook set_hook(Hook hook) {
    std::lock_guard lock(g_hook_mu);
    auto prev = std::move(g_hook);
    g_hook = std::move(hook);
    return prev;
}

void report(const Failure& f) {
    Hook h;
    {
        // Never wait here: the failing thread may be the one holding the lock.
        std::unique_lock lock(g_hook_mu, std::try_to_lock);
        if (lock.owns_lock()) h = g_hook;
    }
    if (h) h(f);
    else core::logging::write_now(fmt::format("[CRASH] 线程 {} 出错：{}（{}）", thread_label(), f.message, f.location));
}

std::string capture_backtrace(int skip) { return render(frames(skip + 1)); }

std::string location_of_caller(int skip) {
    for (auto& f : frames(skip + 1))
        if (!machinery(f)) return fmt::format("{}:{}:0", f.file, f.line);
    return "?:0:0";
}

void panic(const std::string& message, std::source_location where) {
    report({message, fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()), capture_backtrace(0)});
    throw std::logic_error(message);
}

std::optional<fs::path> crash_dir() {
    std::lock_guard lock(g_dir_mu);
    return g_dir;
}

void install(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        core::logging::write("[CRASH] 建崩溃记录目录失败：{}", ec.message());
        return;
    }
    {
        std::lock_guard lock(g_dir_mu);
        if (!g_dir) g_dir = folder;
    }
    (void)bt_state();  // read the debug info now, not on the failing thread
    auto prev = std::make_shared<Hook>();
    *prev = set_hook([folder, prev](const Failure& f) {
        record(folder, f);
        if (*prev) (*prev)(f);
    });
    // An exception escaping a background thread: that thread's body ends,
    // the program goes on.
    core::rt::set_escape_handler([](const std::string&, const std::string& what) {
        report(current_failure(what.empty() ? std::string(kNotText) : what));
    });
    adopt_fatal_records(folder);
    install_fatal_handlers(folder);
    // An exception nobody catches: recorded, then the usual course (abort).
    static std::atomic<bool> terminate_set{false};
    if (!terminate_set.exchange(true)) g_prev_terminate = std::set_terminate(on_terminate);
}

void save(const fs::path& folder, const std::string& kind, const std::string& thread, const std::string& message,
          const std::string& location, const std::string& backtrace) {
    save_at(folder, kind, thread, message, location, backtrace, std::chrono::system_clock::now(), core::version::program());
}

namespace {
void save_at(const fs::path& folder, const std::string& kind, const std::string& thread, const std::string& message,
             const std::string& location, const std::string& backtrace, std::chrono::system_clock::time_point now,
             const std::string& version) {
    {
        std::unique_lock lock(g_seen_mu, std::try_to_lock);
        if (lock.owns_lock()) {
            auto key = kind + " " + location + " " + message;
            if (!seen().insert(key).second) return;
        }
    }
    auto id = core::util::new_id();
    nlohmann::json rec = {
        {"arch", TIDEPOST_ARCH},
        {"backtrace", backtrace},
        {"id", id},
        {"kind", kind},
        {"location", location},
        {"log_tail", core::logging::tail_today(65536)},
        {"message", message},
        {"os", "linux"},
        {"thread", thread},
        {"time", rfc3339_local(now)},
        {"version", version},
    };
    std::time_t tt = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    auto path = folder / fmt::format("{}-{}.json", stamp, id.substr(0, 8));
    // Written under a name `pending` does not list, then renamed, so the
    // uploader (or anyone listing the folder) never reads half a record.
    if (auto w = core::util::write_file_atomic(path, core::util::json_text(rec), 0600); !w) {
        core::logging::write_now(fmt::format("[CRASH] 崩溃记录没存上：{}", w.error()));
        return;
    }
    auto all = pending(folder);
    for (std::size_t i = 0; all.size() - i > kKeep; ++i) {
        std::error_code ec;
        fs::remove(all[i], ec);
    }
    wake_uploader();
}

}  // namespace

std::vector<fs::path> pending(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".json") out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string clip(const std::string& text, std::size_t n) { return core::util::char_prefix(text, n); }

namespace {
// Line breaks as blanks.
std::string one_line(std::string text) {
    for (auto& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}
}  // namespace

void ui_report(const std::string& level, const std::string& source, const std::string& message,
               const std::optional<std::string>& stack, const std::optional<std::string>& route) {
    std::string msg = clip(std::string(core::util::trim(message)), 4000);
    std::string st = clip(std::string(core::util::trim(stack.value_or(""))), 16000);
    std::string rt_ = clip(route.value_or(""), 500);
    bool is_crash = level == "crash";
    // The page's texts may carry server or mail text: their line breaks
    // must not start lines that read like the program's own, so the report
    // keeps to one line and each line of the stack is indented under it.
    std::string line = fmt::format("{} {}：{}（{}）", is_crash ? "[UI-CRASH]" : "[UI]", one_line(source), one_line(msg),
                                   one_line(rt_));
    if (!st.empty()) {
        std::string_view rest = st;
        while (!rest.empty()) {
            auto end = rest.find_first_of("\r\n");
            line += "\n    ";
            line += rest.substr(0, end);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + (rest.substr(end, 2) == "\r\n" ? 2 : 1));
        }
    }
    core::logging::write(line);
    if (is_crash)
        if (auto dir = crash_dir()) save(*dir, "ui", source, msg, rt_, st);
}

Wake& wake() {
    static auto* w = new Wake();
    return *w;
}

void wake_uploader() {
    auto& w = wake();
    w.flag = true;
    // Never blocks: the uploader may hold the lock while this thread fails.
    // Missed, the uploader still sees the flag within `kWakeCheck`.
    std::unique_lock lock(w.mu, std::try_to_lock);
    if (lock.owns_lock()) w.cv.notify_one();
}

bool wait(std::chrono::milliseconds timeout) {
    auto& w = wake();
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(w.mu);
    for (;;) {
        if (w.flag.exchange(false)) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        w.cv.wait_until(lock, std::min(until, now + kWakeCheck));
    }
}

}  // namespace tidepost::diagnostics::crash

// The runtime's throw, with the thrower's stack noted first.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    using Throw = void (*)(void*, std::type_info*, void (*)(void*));
    static const auto real = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    tidepost::diagnostics::crash::note_throw(object);
    real(object, type, destroy);
    __builtin_unreachable();
}
}  // namespace __cxxabiv1

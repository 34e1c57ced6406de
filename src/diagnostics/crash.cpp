#include "diagnostics/crash.hpp"

#include "core/logging.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <backtrace.h>
#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <set>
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
    Failure f{current_exception_text(), location_of_caller(0), capture_backtrace(0)};
    report(f);
    if (g_prev_terminate) g_prev_terminate();
    std::abort();
}

}  // namespace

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
        report({what.empty() ? std::string(kNotText) : what, location_of_caller(0), capture_backtrace(0)});
    });
    // An exception nobody catches: recorded, then the usual course (abort).
    static std::atomic<bool> terminate_set{false};
    if (!terminate_set.exchange(true)) g_prev_terminate = std::set_terminate(on_terminate);
}

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(t);
    if (secs > t) secs -= seconds(1);
    auto ns = duration_cast<nanoseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (ns != 0) {
        if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1000 == 0) out += fmt::format(".{:06}", ns / 1000);
        else out += fmt::format(".{:09}", ns);
    }
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
    return out;
}

void save(const fs::path& folder, const std::string& kind, const std::string& thread, const std::string& message,
          const std::string& location, const std::string& backtrace) {
    {
        std::unique_lock lock(g_seen_mu, std::try_to_lock);
        if (lock.owns_lock()) {
            auto key = kind + " " + location + " " + message;
            if (!seen().insert(key).second) return;
        }
    }
    auto now = std::chrono::system_clock::now();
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
        {"version", TIDEPOST_VERSION},
    };
    std::time_t tt = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    auto path = folder / fmt::format("{}-{}.json", stamp, id.substr(0, 8));
    // Written under a name `pending` does not list, then renamed, so the
    // uploader (or anyone listing the folder) never reads half a record.
    auto part = path;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << core::util::json_text(rec);
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(part, ec);
            core::logging::write_now(fmt::format("[CRASH] 崩溃记录没存上：{}", "写文件失败 " + path.string()));
            return;
        }
    }
    if (std::error_code ec; fs::rename(part, path, ec), ec) {
        fs::remove(part, ec);
        core::logging::write_now(fmt::format("[CRASH] 崩溃记录没存上：{}", "写文件失败 " + path.string()));
        return;
    }
    auto all = pending(folder);
    for (std::size_t i = 0; all.size() - i > kKeep; ++i) {
        std::error_code ec;
        fs::remove(all[i], ec);
    }
    auto& w = wake();
    std::unique_lock lock(w.mu, std::try_to_lock);
    if (lock.owns_lock()) {
        w.flag = true;
        w.cv.notify_one();
    }
}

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

void ui_report(const std::string& level, const std::string& source, const std::string& message,
               const std::optional<std::string>& stack, const std::optional<std::string>& route) {
    std::string msg = clip(std::string(core::util::trim(message)), 4000);
    std::string st = clip(std::string(core::util::trim(stack.value_or(""))), 16000);
    std::string rt_ = clip(route.value_or(""), 500);
    bool is_crash = level == "crash";
    std::string line = fmt::format("{} {}：{}（{}）", is_crash ? "[UI-CRASH]" : "[UI]", source, msg, rt_);
    if (!st.empty()) line += "\n" + st;
    core::logging::write(line);
    if (is_crash)
        if (auto dir = crash_dir()) save(*dir, "ui", source, msg, rt_, st);
}

Wake& wake() {
    static auto* w = new Wake();
    return *w;
}

bool wait_wake(std::chrono::milliseconds timeout) {
    auto& w = wake();
    std::unique_lock lock(w.mu);
    bool woke = w.cv.wait_for(lock, timeout, [&] { return w.flag; });
    w.flag = false;
    return woke;
}

void spawn(core::state::AppState s) {
    // The "crash-upload" thread comes with the upload work; records wait in
    // the folder until then.
    (void)s;
}

}  // namespace tidepost::diagnostics::crash

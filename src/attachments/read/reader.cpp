// The program's side of reader processes: two slots, the spawn with the
// pipe as the process's standard input and output, the request written
// and the reply read within the wall time, and what an ending means.
#include "attachments/read/reader.hpp"

#include "core/logging.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <semaphore>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs one request in a child process and turns the way it ended into a reply. `run_reader` takes
// a copy of the settings, waits for one of two slots, spawns the reader on one end of a socket
// pair, sends the framed request, collects the answer until the stream ends, and reaps the child.
// One deadline covers both transfers. Trouble up to the spawn is returned as error text; whatever
// happens after it becomes a `Reply`.
extern char** environ;

namespace tidepost::attachments::read {

namespace {


// Guards `g_program`. It is held only while the settings are copied, so a change applies to later
// readers and not to one already starting.
std::mutex g_program_lock;
ReaderProgram g_program;
std::counting_semaphore<2> g_slots(2);

// Resolves the link to the executable's own path, and falls back to the link itself when it cannot
// be read.
std::string self_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("/proc/self/exe") : p.string();
}

// Closes its descriptor on every way out of the scope; -1 means there is nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

using Clock = std::chrono::steady_clock;

// The wait for one `poll`, from 0 to 1000 ms: with 40 s left it gives 1000, with 250 ms left 250.
// A passed deadline must give 0, since a negative value would make `poll` wait without end.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// Writes all of `bytes` before the deadline; false when the process
// stopped reading or the time is up.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline, bool& timed_out) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (Clock::now() >= deadline) {
            timed_out = true;
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno != EINTR) return false;
        // Nothing ready or an interrupted wait: go round again, where the deadline is checked
        // first.
        if (r <= 0) continue;
        // `MSG_NOSIGNAL` turns a reader that has gone away into an error here; otherwise SIGPIPE
        // could end the whole program.
        auto n = ::send(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1 << 20), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the process closes its end, at most `max` bytes.
std::optional<std::string> receive_all(int fd, std::size_t max, Clock::time_point deadline, bool& timed_out) {
    std::string out;
    char buf[65536];
    while (true) {
        if (Clock::now() >= deadline) {
            timed_out = true;
            return std::nullopt;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (r <= 0) continue;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        // End of stream is the only way to a result; a partial answer is never returned.
        if (n == 0) return out;
        if (out.size() + static_cast<std::size_t>(n) > max) return std::nullopt;  // a flood
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Reply failure_reply(std::string_view text) {
    Reply r;
    r.outcome = std::unexpected(failed(std::string(text)));
    return r;
}

}  // namespace

void set_reader_program(ReaderProgram program) {
    std::lock_guard lock(g_program_lock);
    g_program = std::move(program);
}

ReaderProgram reader_program(Reader kind) {
    std::lock_guard lock(g_program_lock);
    auto p = g_program;
    // The order matters: `path` gets its default first, the mail path falls back to that, and only
    // then does the kind choose between them.
    if (p.path.empty()) p.path = self_path();
    if (p.mail_path.empty()) p.mail_path = p.path;
    if (kind == Reader::Mail) p.path = p.mail_path;
    // Arguments set by a caller are used as they are; `cpu` and `memory_mib` reach the reader only
    // through these defaults.
    if (p.args.empty())
        p.args = {std::string(kind == Reader::Mail ? kMailReaderFlag : kReaderFlag), fmt::format("--cpu-seconds={}", p.cpu.count()),
                  fmt::format("--memory-mib={}", p.memory_mib)};
    return p;
}

std::expected<Reply, std::string> run_reader(const Request& request) {
    const auto kind = request.op == Request::Op::Extract
                          ? reader_for(route(request.file_name, request.content_type), request.content)
                          : Reader::Documents;  // page counts and passwords: PDF only
    const auto program = reader_program(kind);
    if (!g_slots.try_acquire_for(program.slot_wait)) return std::unexpected("附件读取排队超时，下次再读");
    // Gives the slot back on every return. Declared before the descriptors, it is destroyed after
    // them, so the slot frees up only once the child is reaped and the pipe closed.
    struct Slot {
        ~Slot() { g_slots.release(); }
    } slot;

    int pair[2];
    // Close-on-exec keeps both original ends out of spawned processes. The copies made by `dup2`
    // below lose that flag and stay open as the reader's input and output.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(fmt::format("附件读取程序启动不了：{}", std::strerror(errno)));
    Fd mine{pair[0]}, theirs{pair[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, theirs.fd, 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // the reader starts with default signal handling and nothing blocked
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The system does not let the action of these two signals be changed.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args{program.path.string()};
    args.insert(args.end(), program.args.begin(), program.args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must not change before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An empty environment: the reader inherits none of the program's variables.
    char* envp[] = {nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args.front().c_str(), &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // `posix_spawn` returns its error number, so `rc` is read here and not `errno`.
    if (rc != 0) return std::unexpected(fmt::format("附件读取程序启动不了：{}", std::strerror(rc)));
    ::close(theirs.fd);
    // With this copy closed, the reader's exit ends the stream that `receive_all` waits on. The -1
    // stops `theirs` from closing the same number again, which may by then belong to another file.
    theirs.fd = -1;

    const auto deadline = Clock::now() + program.wall;
    bool timed_out = false;
    std::optional<std::string> answer;
    // Shutting down the write side afterwards is the reader's end of input: it collects its
    // request until then. The other direction stays open for the answer.
    if (send_all(mine.fd, frame(encode(request)), deadline, timed_out)) {
        ::shutdown(mine.fd, SHUT_WR);
        // The extra 4096 bytes leave room for the frame and the reply's other fields around a text
        // of full size.
        answer = receive_all(mine.fd, kMaxOutput + 4096, deadline, timed_out);
    } else if (!timed_out) {
        // it stopped reading early: take whatever it says before it ends
        answer = receive_all(mine.fd, kMaxOutput + 4096, deadline, timed_out);
    }
    // Must come before the wait, which would otherwise hang on a reader that is still running. An
    // answer over the bound ends here too. The pid cannot pass to another process until it is
    // reaped below.
    if (timed_out || !answer) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    Reply reply;
    std::string_view what;
    // The order decides the text: a kill sent above also shows as SIGKILL, so the deadline is
    // checked first. SIGKILL counts as the CPU limit only when an answer stream ended by itself;
    // without one, as after a flood, it falls through to `kCrashed`.
    if (timed_out) what = kTimedOut;
    else if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || (WTERMSIG(status) == SIGKILL && answer)))
        what = kTimedOut;  // its own CPU limit (the hard one ends it with SIGKILL)
    else if (WIFEXITED(status) && WEXITSTATUS(status) == kReaderMemoryExit) what = kOutOfMemory;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !answer) what = kCrashed;
    else {
        // Exit status 0 is not enough: an answer that does not unframe and decode counts as a
        // crash.
        auto payload = unframe(*answer);
        auto decoded = payload ? decode_reply(*payload) : std::nullopt;
        if (!decoded) what = kCrashed;
        else reply = std::move(*decoded);
    }
    if (!what.empty()) {
        core::logging::write("[附件] 读取 {} 失败：{}", request.file_name, what);
        return failure_reply(what);
    }
    // A failure the reader itself reported is logged with its own message; `PasswordRequired`
    // passes without a log line.
    if (!reply.outcome && reply.outcome.error().kind == Failure::Kind::Failed)
        core::logging::write("[附件] 读取 {} 失败：{}", request.file_name, reply.outcome.error().message);
    return reply;
}

}  // namespace tidepost::attachments::read

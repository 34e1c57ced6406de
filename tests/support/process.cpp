/*
 * Starts child processes and follows them to their end. spawn() forks and executes the program,
 * running() reaps the child without blocking and records its status, and signal() and wait_for()
 * build on running(). Once status_ is set the pid is no longer used, since the system may give it
 * to another process. wait_until is the polling loop behind both wait_for() and first_line().
 */
#include "support/process.hpp"

#include "support/temp_dir.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tidepost::testsupport {

namespace {

int open_output(const std::filesystem::path& p) {
    int fd = p.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                       : ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + (p.empty() ? std::string("/dev/null") : p.string()));
    return fd;
}

}  // namespace

Process Process::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) throw std::invalid_argument("spawn: no program");
    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed in a threaded parent.
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Applied in order over the inherited environment, so a later entry for the same name wins.
    for (const auto& [k, v] : options.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // execve takes non-const pointers, so args points into this copy, which must outlive the call.
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    int out = open_output(options.stdout_file);
    // Duplicating the descriptor shares one file offset, so the two outputs follow each other;
    // opening the file twice would let them overwrite one another.
    int err = !options.stderr_file.empty() && options.stderr_file == options.stdout_file
                  ? ::fcntl(out, F_DUPFD_CLOEXEC, 0)
                  : open_output(options.stderr_file);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out);
        ::close(err);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, options.death_signal);
        // If the parent died before prctl took effect, no death signal would ever come; a changed
        // parent pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask survives execve, so signals blocked in the calling thread would stay
        // blocked in the program, SIGTERM included.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    return Process(pid);
}

Process::Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}

Process::~Process() {
    // A moved-from object has pid -1 and owns nothing; a recorded status means there is nothing
    // left to kill.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
}

bool Process::running() {
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return true;
    // A child killed by SIGTERM (15) gives 143, one that returns 3 gives 3. A failing waitpid is
    // recorded as -1, so the child no longer counts as running.
    if (r == pid_) status_ = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
    else status_ = -1;
    return false;
}

bool Process::signal(int sig) {
    if (!running()) return false;
    return ::kill(pid_, sig) == 0;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
    // The polling fills status_ through running(); on a time-out it stays empty.
    wait_until([this] { return !running(); }, timeout, std::chrono::milliseconds(10));
    return status_;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        // One last call after the deadline catches what became true during the final sleep.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(step);
    }
}

std::filesystem::path program_path() { return std::filesystem::path(TIDEPOST_BINARY_DIR) / "tidepost"; }

// proc is destroyed after this body, so a child that outlasts the 10 seconds is killed then.
Stopped::~Stopped() {
    proc.signal(SIGTERM);
    proc.wait_for(std::chrono::seconds(10));
}

std::string first_line(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
    std::string out;
    wait_until(
        [&] {
            // Waits for the line break, so a half-written address is not taken.
            out = read_file(file);
            return out.find('\n') != std::string::npos;
        },
        timeout);
    if (out.find('\n') == std::string::npos) throw std::runtime_error("no address line in " + file.string());
    return out.substr(0, out.find('\n'));
}

}  // namespace tidepost::testsupport

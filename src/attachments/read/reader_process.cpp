// The reader mode of a reader program: it limits itself before it reads a byte,
// takes one request from its standard input and answers on its standard
// output. No threads, shell, database or crash hooks are started here.
#include "attachments/read/pdf.hpp"
#include "attachments/read/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <optional>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tidepost::attachments::read {

namespace {

void limit(int resource, rlim_t soft, rlim_t hard) {
    rlimit l{soft, hard};
    ::setrlimit(resource, &l);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> read_request() {
    std::string in;
    char buf[65536];
    while (true) {
        auto n = ::read(0, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return in;
        if (in.size() + static_cast<std::size_t>(n) > kMaxFrame + 4) return std::nullopt;
        in.append(buf, static_cast<std::size_t>(n));
    }
}

Reply answer(const Request& r, ReadFile read) {
    Reply reply;
    switch (r.op) {
    case Request::Op::Extract:
        reply.outcome = read(r.file_name, r.content_type, r.content, r.password, r.depth);
        break;
    case Request::Op::Pages:
        if (r.content.size() <= kMaxInput) reply.pages = pdf_page_count(r.content);
        break;
    case Request::Op::Passwords: {
        if (r.content.size() > kMaxInput) {
            reply.outcome = std::unexpected(too_large(r.content.size()));
            break;
        }
        auto trial = pdf_try_passwords(r.content, r.passwords);
        reply.outcome = std::move(trial.outcome);
        reply.index = trial.index;
        break;
    }
    }
    return reply;
}

// The limits of the command line: "--cpu-seconds=N" and "--memory-mib=N",
// each at least 1 and at most the reader's own; none for anything else.
struct Limits {
    rlim_t cpu = static_cast<rlim_t>(kReaderCpu.count());
    rlim_t memory_mib = kReaderMemoryMiB;
};

std::optional<Limits> limits_of(std::span<char* const> args) {
    Limits l;
    for (const char* a : args) {
        const std::string_view arg = a ? a : "";
        auto number = [&](std::string_view prefix, rlim_t& value, rlim_t most) {
            if (!arg.starts_with(prefix)) return false;
            const auto digits = arg.substr(prefix.size());
            unsigned long long n = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return false;
            value = std::min<rlim_t>(static_cast<rlim_t>(n), most);
            return true;
        };
        if (!number("--cpu-seconds=", l.cpu, static_cast<rlim_t>(kReaderCpu.count())) &&
            !number("--memory-mib=", l.memory_mib, kReaderMemoryMiB))
            return std::nullopt;
    }
    return l;
}

}  // namespace

int reader_main(std::span<char* const> args, ReadFile read) {
    // gone with the program, even when it died before this line
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 1;
    ::prctl(PR_SET_DUMPABLE, 0);
    const auto limits = limits_of(args);
    if (!limits) return 2;
    // past the soft CPU limit SIGXCPU ends it, one second later the hard one
    limit(RLIMIT_CPU, limits->cpu, limits->cpu + 1);
    limit(RLIMIT_DATA, limits->memory_mib * kMiB, limits->memory_mib * kMiB);
    limit(RLIMIT_CORE, 0, 0);
    limit(RLIMIT_FSIZE, 0, 0);
    // only the pipe (as standard input and output); messages go nowhere
    ::close_range(3, ~0U, 0);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 2);
        ::close(null);
    }
    std::set_new_handler([] { ::_exit(kReaderMemoryExit); });
    try {
        auto bytes = read_request();
        if (!bytes) return 2;
        auto payload = unframe(*bytes);
        auto request = payload ? decode_request(*payload) : std::nullopt;
        if (!request) return 2;
        auto reply = answer(*request, read);
        return write_all(1, frame(encode(reply))) ? 0 : 2;
    } catch (...) {
        return 3;
    }
}

}  // namespace tidepost::attachments::read

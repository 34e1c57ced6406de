// The reader mode of the program: it limits itself before it reads a byte,
// takes one request from its standard input and answers on its standard
// output. No threads, shell, database or crash hooks are started here.
#include "attachments/read/local.hpp"
#include "attachments/read/pdf.hpp"
#include "attachments/read/reader.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <new>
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

Reply answer(const Request& r) {
    Reply reply;
    switch (r.op) {
    case Request::Op::Extract:
        reply.outcome = read_here(r.file_name, r.content_type, r.content, r.password, r.depth);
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

}  // namespace

int reader_main() {
    // gone with the program, even when it died before this line
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 1;
    ::prctl(PR_SET_DUMPABLE, 0);
    limit(RLIMIT_CPU, 20, 21);
    limit(RLIMIT_DATA, 512 * kMiB, 512 * kMiB);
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
        auto reply = answer(*request);
        return write_all(1, frame(encode(reply))) ? 0 : 2;
    } catch (...) {
        return 3;
    }
}

}  // namespace tidepost::attachments::read

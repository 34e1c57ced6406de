/*
 * Plays scripted mail server sessions to a real client over a loopback socket, with or without
 * TLS, faults included. The constructor listens and starts one thread, which accepts a connection
 * per script and performs its steps in order through a `Peer`. That thread writes the commands,
 * read counts and first mismatch; the accessors join it before they read them, so they return only
 * once the scripts are over. `wait_for_command` is the way to look in while a script still runs,
 * under a mutex.
 */
#include "support/imap_fault_server.hpp"

#include "support/loopback_names.hpp"
#include "support/ports.hpp"
#include "support/test_ca.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>

namespace tidepost::testsupport {

using namespace std::chrono;

// "$T" and "$P" in the text are replaced when the step is played, by the tags of the latest and
// the previous command.
FaultStep send(std::string bytes) { return {FaultStep::Kind::Send, std::move(bytes)}; }
// The prefix is compared without the tag and without regard to case; an empty one accepts any
// command.
FaultStep expect(std::string prefix) { return {FaultStep::Kind::Expect, std::move(prefix)}; }
FaultStep start_tls() { return {FaultStep::Kind::StartTls, {}}; }
FaultStep hang_up() { return {FaultStep::Kind::HangUp, {}}; }
FaultStep silence() { return {FaultStep::Kind::Silence, {}}; }
FaultStep trickle(std::string bytes, std::chrono::milliseconds every) {
    return {FaultStep::Kind::Trickle, std::move(bytes), every};
}

FaultStep repeat(std::string bytes, std::size_t times) {
    FaultStep step{FaultStep::Kind::Repeat, std::move(bytes)};
    step.times = times;
    return step;
}

// The client must send ID right after LOGIN. Each "$T" stands for the tag of the command just
// read, so the two answers carry different tags.
std::vector<FaultStep> login_accepted() {
    return {expect("LOGIN "), send("$T OK [CAPABILITY IMAP4rev1 ID] logged in\r\n"), expect("ID "), send("* ID (\"name\" \"fault\")\r\n$T OK ID done\r\n")};
}

namespace {

constexpr auto kPatience = seconds(10);  // the server never waits longer for its client

bool iprefix(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        // The casts matter: `toupper` is undefined for a negative `char`, as bytes above 127 may
        // be.
        if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(p[i]))) return false;
    }
    return true;
}

// Owns the accepted socket and its TLS state. Reads and writes go through TLS as soon as `tls` has
// been called, so one script can start in plain text and switch midway.
class Peer {
public:
    Peer(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    ~Peer() { close(); }

    bool tls(SSL_CTX* ctx) {
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        return SSL_accept(ssl_) == 1;
    }

    // May be called twice, as after a hang-up step followed by the destructor: both handles are
    // cleared once released.
    void close() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool write(std::string_view data) {
        // A send may take only part of the data, so the loop goes on with the rest.
        while (!data.empty()) {
            int n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                         : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // False when the client went away, the server is stopping or the
    // client kept silent too long.
    bool fill() {
        // The wait is cut into polls of 100 ms so that a stop is noticed soon. Bytes that OpenSSL
        // has already decrypted are checked first: the socket does not show them as readable, and
        // polling for them could run into the deadline.
        auto deadline = steady_clock::now() + kPatience;
        while (!(ssl_ && SSL_pending(ssl_) > 0)) {
            if (stop_ || steady_clock::now() > deadline) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) break;
        }
        // Large enough for the biggest TLS record (16384 bytes of content), so one read empties a
        // record. On a plain connection the count is of `recv` calls instead.
        char tmp[16384];
        int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        ++reads_;  // one TLS record per read
        return true;
    }

    int reads() const { return reads_; }

    // Answers one line with its line end. Anything received beyond it stays in `buf_` for the next
    // call, so commands sent together are still read one by one.
    std::optional<std::string> line() {
        for (;;) {
            auto lf = buf_.find('\n');
            if (lf != std::string::npos) {
                std::string l = buf_.substr(0, lf + 1);
                buf_.erase(0, lf + 1);
                return l;
            }
            if (!fill()) return std::nullopt;
        }
    }

    std::optional<std::string> bytes(std::size_t n) {
        while (buf_.size() < n) {
            if (!fill()) return std::nullopt;
        }
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }

    // One command with its literals; the go-ahead is sent for each
    // synchronising literal.
    std::optional<std::string> command() {
        // For "a1 APPEND box {5+}", "hello" and an empty rest of line, the first pass reads the
        // line and 5 bytes, the second finds the empty line and returns both parts joined by a
        // line break.
        std::string cmd;
        for (;;) {
            auto l = line();
            if (!l) return std::nullopt;
            while (!l->empty() && (l->back() == '\n' || l->back() == '\r')) l->pop_back();
            cmd += *l;
            auto open = l->rfind('{');
            // Only a line that ends in "{...}" announces a literal; any other line completes the
            // command.
            if (l->empty() || l->back() != '}' || open == std::string::npos) return cmd;
            std::string size = l->substr(open + 1, l->size() - open - 2);
            // "{5}" is synchronising, "{5+}" is not; the plus sign is removed before the number is
            // read.
            bool sync = size.empty() || size.back() != '+';
            if (!sync) size.pop_back();
            std::size_t n = 0;
            try {
                n = std::stoul(size);
            } catch (...) {
                // Braces without a number inside are ordinary text, so the command ends here.
                return cmd;
            }
            // The client holds the literal back until it sees this line; without it both sides
            // would wait.
            if (sync && !write("+ go ahead\r\n")) return std::nullopt;
            auto lit = bytes(n);
            if (!lit) return std::nullopt;
            cmd += "\r\n" + *lit;
        }
    }

    // Until the client hangs up or the server stops.
    void wait_for_hang_up() {
        // Has no deadline of its own. What the client sends meanwhile is read and dropped, and
        // does not appear among the commands.
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char tmp[4096];
            int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
            if (n <= 0) return;
        }
    }

private:
    int fd_;
    const std::atomic<bool>& stop_;
    SSL* ssl_ = nullptr;
    std::string buf_;
    int reads_ = 0;
};

}  // namespace

ImapFaultServer::ImapFaultServer(std::vector<FaultStep> script, bool implicit_tls, std::string host)
    : ImapFaultServer(std::vector<std::vector<FaultStep>>{std::move(script)}, implicit_tls, std::move(host)) {}

ImapFaultServer::ImapFaultServer(std::vector<std::vector<FaultStep>> sessions, bool implicit_tls, std::string host)
    : sessions_(std::move(sessions)), implicit_tls_(implicit_tls), host_(std::move(host)) {
    TestCa::shared();
    // A script may write to a client that has gone (a trickle it cut off);
    // that must fail the write, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    point_at_loopback(host_);
    // Listening begins before the constructor returns, so a client may connect at once and waits
    // in the backlog until the thread accepts it.
    listen_fd_ = bind_loopback(port_);
    if (::listen(listen_fd_, 4) != 0) {
        ::close(listen_fd_);
        // The destructor does not run when a constructor throws, so the socket has to be closed
        // before this line.
        throw std::runtime_error("fault server: cannot listen");
    }
    // Started last, because `run` uses the members set above.
    thread_ = std::thread([this] { run(); });
}

ImapFaultServer::~ImapFaultServer() {
    // The flag goes first, or the join could wait for a client that never comes; the listening
    // socket is closed only when the thread no longer polls it.
    stop_ = true;
    finish();
    ::close(listen_fd_);
}

mail::wire::imap::ImapConfig ImapFaultServer::config(std::string password) const {
    return mail::wire::imap::ImapConfig{host_, "user@fault.test", std::move(password), port_, implicit_tls_};
}

// Joins without asking the thread to stop. A script in a silence step therefore keeps the caller
// here until the client hangs up, so close the client first. Later calls return at once.
void ImapFaultServer::finish() {
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ImapFaultServer::commands() {
    finish();
    return commands_;
}

std::vector<int> ImapFaultServer::writes() {
    finish();
    return writes_;
}

std::string ImapFaultServer::mismatch() {
    finish();
    return mismatch_;
}

// Commands that arrived before the call count too. The wait also ends when the scripts are over,
// so the list is searched once more, still under the lock, to tell a match from an end without
// one.
bool ImapFaultServer::wait_for_command(std::string_view prefix, milliseconds patience) {
    std::unique_lock lock(seen_mu_);
    return seen_.wait_for(lock, patience, [&] {
        return ended_ || std::ranges::any_of(commands_, [&](const std::string& c) { return iprefix(c, prefix); });
    }) && std::ranges::any_of(commands_, [&](const std::string& c) { return iprefix(c, prefix); });
}

void ImapFaultServer::run() {
    // Sets the flag on whichever path `run` returns, so a waiter need not sit out its patience.
    // Setting it under the mutex keeps a waiter from missing the signal between its check and its
    // sleep.
    struct Ended {
        ImapFaultServer& server;
        ~Ended() {
            {
                std::lock_guard lock(server.seen_mu_);
                server.ended_ = true;
            }
            server.seen_.notify_all();
        }
    } ended{*this};
    auto files = TestCa::shared().issue(host_);
    // Made for plain connections too, since a script may switch to TLS later.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate_file(ctx.get(), files.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM);
    for (std::size_t n = 0; n < sessions_.size(); ++n) {
        // Each script gets its own 10 seconds for its client to connect.
        auto deadline = steady_clock::now() + kPatience;
        int fd = -1;
        while (fd < 0) {
            if (stop_ || steady_clock::now() > deadline) {
                mismatch_ = n == 0 ? "no client connected" : "no client connected for script " + std::to_string(n + 1);
                return;
            }
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        // After a mismatch the remaining scripts are not played, so `mismatch_` keeps the first
        // failure.
        if (!play(fd, sessions_[n], ctx.get())) return;
    }
}

// Plays one script on an accepted connection; false after a mismatch.
bool ImapFaultServer::play(int fd, const std::vector<FaultStep>& script, void* context) {
    auto* ctx = static_cast<SSL_CTX*>(context);
    // Bounds the calls that `fill` does not time, such as the TLS handshake and writes to a client
    // that stops reading.
    timeval tv{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    Peer peer(fd, stop_);
    if (implicit_tls_ && !peer.tls(ctx)) {
        mismatch_ = "TLS handshake failed";
        return false;
    }
    std::string tag, previous_tag;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const auto& step = script[i];
        switch (step.kind) {
            case FaultStep::Kind::Send: {
                std::string out = step.text;
                // The search resumes behind the inserted tag, so the tag's own text is never
                // replaced. With A1 then A2 received, "$P OK" becomes "A1 OK" and "$T OK" becomes
                // "A2 OK"; before any command both vanish.
                for (auto at = out.find("$T"); at != std::string::npos; at = out.find("$T", at + tag.size())) {
                    out.replace(at, 2, tag);
                }
                for (auto at = out.find("$P"); at != std::string::npos; at = out.find("$P", at + previous_tag.size())) {
                    out.replace(at, 2, previous_tag);
                }
                if (!peer.write(out)) {
                    mismatch_ = "step " + std::to_string(i) + ": the client went away before: " + step.text;
                    return false;
                }
                break;
            }
            case FaultStep::Kind::Expect: {
                const int reads_before = peer.reads();
                auto cmd = peer.command();
                if (!cmd) {
                    mismatch_ = "step " + std::to_string(i) + ": no command, expected " + step.text;
                    return false;
                }
                // The number of reads this command needed: 1 when it came in one piece, 0 when it
                // had arrived together with the one before.
                writes_.push_back(peer.reads() - reads_before);
                std::string text = *cmd;
                auto sp = text.find(' ');
                // "DONE", which ends an IMAP IDLE, has no tag. The tag of the IDLE stays current,
                // so the next "$T" answers it.
                if (sp != std::string::npos && text.rfind("DONE", 0) != 0) {
                    previous_tag = std::exchange(tag, text.substr(0, sp));
                    text = text.substr(sp + 1);
                }
                {
                    std::lock_guard lock(seen_mu_);
                    // Stored before the check, so the command that broke the script is in the list
                    // as well.
                    commands_.push_back(text);
                }
                seen_.notify_all();
                if (!iprefix(text, step.text)) {
                    mismatch_ = "step " + std::to_string(i) + ": expected " + step.text + ", got " + text;
                    return false;
                }
                break;
            }
            case FaultStep::Kind::StartTls:
                if (!peer.tls(ctx)) {
                    mismatch_ = "step " + std::to_string(i) + ": STARTTLS handshake failed";
                    return false;
                }
                break;
            case FaultStep::Kind::HangUp:
                peer.close();
                // The steps after a hang-up are not played, and the script counts as fulfilled.
                return true;
            case FaultStep::Kind::Silence:
                peer.wait_for_hang_up();
                return true;
            case FaultStep::Kind::Repeat: {
                std::string chunk;  // whole copies, about 64 KiB at a time
                while (chunk.size() < 65536 && !step.text.empty()) chunk += step.text;
                // A text of 10 bytes makes a chunk of 65540 bytes, or 6554 copies. For 10000
                // copies the first write sends the whole chunk and the second is cut to the
                // remaining 3446. The 1 for an empty text avoids dividing by zero.
                const std::size_t per = step.text.empty() ? 1 : chunk.size() / step.text.size();
                for (std::size_t sent = 0; sent < step.times; sent += per) {
                    std::string_view out(chunk);
                    if (step.times - sent < per) out = out.substr(0, (step.times - sent) * step.text.size());
                    // A client that leaves during the flood is no mismatch; the same holds for a
                    // trickle.
                    if (stop_ || !peer.write(out)) return true;
                }
                break;
            }
            case FaultStep::Kind::Trickle:
                for (char c : step.text) {
                    // Waits before each byte, the first included, and sends each in a write of its
                    // own.
                    std::this_thread::sleep_for(step.every);
                    if (stop_ || !peer.write(std::string_view(&c, 1))) return true;
                }
                break;
        }
    }
    return true;
}

}  // namespace tidepost::testsupport

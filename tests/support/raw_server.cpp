/*
 * Plays an HTTP server for a single connection on a background thread that the constructor starts.
 * The thread gathers the request, hands it to request through a promise, then writes the canned
 * answer and closes the connection.
 */
#include "support/raw_server.hpp"

#include "support/ports.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace tidepost::testsupport {

RawServer::RawServer(std::string answer) {
    fd_ = bind_loopback(port_);
    if (::listen(fd_, 4) != 0) {
        ::close(fd_);
        throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    }
    request_ = got_.get_future();
    thread_ = std::thread([this, answer = std::move(answer)] {
        std::string data;
        pollfd p{fd_, POLLIN, 0};
        // Each poll gives up after 10 seconds, so a client that never comes cannot make the
        // destructor's join hang.
        if (::poll(&p, 1, 10'000) <= 0) { got_.set_value(data); return; }
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) { got_.set_value(data); return; }
        char buf[4096];
        std::size_t need = std::string::npos;
        while (need == std::string::npos || data.size() < need) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 10'000) <= 0) break;
            auto n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            auto head_end = data.find("\r\n\r\n");
            if (need == std::string::npos && head_end != std::string::npos) {
                std::size_t body = 0;
                auto cl = data.find("Content-Length: ");
                if (cl != std::string::npos && cl < head_end) body = std::strtoul(data.c_str() + cl + 16, nullptr, 10);
                // A head of 100 bytes with a length of 20 needs 100 + 4 + 20 = 124 bytes in all;
                // without a length the body counts as 0.
                need = head_end + 4 + body;
            }
        }
        got_.set_value(data);
        auto written = ::write(c, answer.data(), answer.size());
        (void)written;
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
    });
}

RawServer::~RawServer() {
    // The thread uses fd_, so it must end before the socket closes.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::string RawServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string RawServer::request() {
    if (request_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
    // get empties the future, so only one call can fetch the bytes.
    return request_.get();
}

}  // namespace tidepost::testsupport

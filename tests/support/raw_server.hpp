// A one-connection HTTP server on 127.0.0.1 that keeps the exact bytes of the
// request it receives and answers with canned bytes: for tests that assert
// what a client put on the wire (header order included), which a full HTTP
// server library does not preserve.
#pragma once

#include <cstdint>
#include <future>
#include <string>
#include <thread>

namespace tidepost::testsupport {

class RawServer {
public:
    // `answer` is sent as is after the request (head and body) has been read.
    explicit RawServer(std::string answer);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string origin() const;  // "http://127.0.0.1:{port}"
    // The request bytes; waits for the request (empty after 10 s without one).
    std::string request();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::promise<std::string> got_;
    std::future<std::string> request_;
    std::thread thread_;
};

}  // namespace tidepost::testsupport

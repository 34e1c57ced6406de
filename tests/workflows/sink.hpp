// Webhook sinks on 127.0.0.1 for the card delivery tests: one that takes
// cards ("/ok") or answers 10 MB ("/big"), and a port that never answers.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tidepost::workflows {

// A webhook sink on 127.0.0.1: "/ok" takes a card, "/big" answers 10 MB.
class Sink {
public:
    Sink() {
        server_.Post("/ok", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            bodies_.push_back(req.body);
            res.set_content("{}", "application/json");
        });
        server_.Post("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(10u << 20, 'x'), "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Sink() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> bodies() const {
        std::lock_guard lock(mu_);
        return bodies_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::string> bodies_;
};

// A port that takes connections and never answers.
class Silent {
public:
    Silent() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~Silent() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace tidepost::workflows

// A real SMTP server for tests (Python's aiosmtpd from Debian, run as
// /usr/bin/python3) on a loopback port chosen at start: implicit TLS or
// STARTTLS with a certificate from the test CA, AUTH PLAIN/LOGIN against one
// user (or any user of a Dovecot's passwd files), every message accepted
// and dropped. Point the host name at loopback
// through the mail transports' resolver seam; the client trusts the CA
// through SSL_CERT_FILE.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tidepost::testsupport {

class Process;
class TempDir;

struct SmtpSinkOptions {
    std::string host = "smtp.tidepost.test";
    bool implicit_tls = true;  // false: STARTTLS required
    std::string user = "alice@tidepost.test";
    std::string password = "alice-pass";
    // When set, a login is checked against the passwd file of that name in
    // this folder (`Dovecot::users_folder`) instead of `user` and `password`,
    // so every user of that Dovecot, one added later too, can send.
    std::optional<std::filesystem::path> users_folder;
};

class SmtpSink {
public:
    // Starts the server and waits until it listens; throws when it does not.
    static std::unique_ptr<SmtpSink> start(SmtpSinkOptions options = {});
    ~SmtpSink();

    const std::string& host() const { return options_.host; }
    std::uint16_t port() const { return port_; }

private:
    SmtpSink() = default;
    SmtpSinkOptions options_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
};

}  // namespace tidepost::testsupport

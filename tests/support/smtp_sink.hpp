// A real SMTP server for tests (Python's aiosmtpd from Debian, run as
// /usr/bin/python3) on a loopback port chosen at start: implicit TLS,
// STARTTLS required, or plain, with a certificate from the test CA; AUTH
// PLAIN and/or LOGIN against one user (or any user of a Dovecot's passwd
// files). Every accepted message is kept with its envelope and its exact
// bytes, for tests to read back. It can announce a SIZE limit, leave out
// 8BITMIME, and refuse every MAIL FROM, chosen recipients or every DATA
// with a scripted reply. Point the host name
// at loopback through the mail transports' resolver seam; the client trusts
// the CA through SSL_CERT_FILE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::testsupport {

class Process;
class TempDir;

struct SmtpSinkOptions {
    std::string host = "smtp.tidepost.test";
    bool implicit_tls = true;  // false: STARTTLS required (unless `plain`)
    bool plain = false;        // no TLS at all
    std::string user = "alice@tidepost.test";
    std::string password = "alice-pass";
    // When set, a login is checked against the passwd file of that name in
    // this folder (`Dovecot::users_folder`) instead of `user` and `password`,
    // so every user of that Dovecot, one added later too, can send.
    std::optional<std::filesystem::path> users_folder;
    // The AUTH mechanisms offered ("PLAIN", "LOGIN"); empty: both.
    std::vector<std::string> auth_mechanisms;
    // Announced as SIZE; a larger declared size is refused at MAIL FROM.
    std::optional<std::size_t> size_limit;
    // Announces 8BITMIME. Without it the sink takes 7-bit mail only: a
    // BODY parameter is refused at MAIL FROM and 8-bit bytes after DATA
    // with "500 Error: strict ASCII mode".
    bool eight_bit_mime = true;
    // When set, the reply to every MAIL FROM (such as "421 4.3.2 Service not available").
    std::optional<std::string> refuse_mail;
    // Recipients refused at RCPT TO, with "550 5.1.1 <address>: mailbox
    // unavailable" or the reply `rcpt_refusal` when that is set.
    std::vector<std::string> refuse_rcpt;
    std::optional<std::string> rcpt_refusal;
    // When set, the reply to every DATA (such as "554 5.7.1 rejected").
    std::optional<std::string> refuse_data;
    // When set, the sink answers DATA only once this file exists: a slow
    // server held until the test lets it go (by making the file), for what
    // the program does while a delivery runs.
    std::optional<std::filesystem::path> data_hold;
    // Where accepted messages are kept (NNNN.eml and NNNN.json with the
    // envelope); a folder of the sink's own when absent.
    std::optional<std::filesystem::path> keep_in;
};

// One accepted message: the envelope and the bytes as they arrived (after
// the dot-unstuffing of DATA).
struct SinkMessage {
    std::string mail_from;
    std::vector<std::string> rcpt_to;
    std::string auth_mechanism;  // "PLAIN" or "LOGIN"; empty without a login
    std::vector<std::string> mail_options;  // the parameters of MAIL FROM, such as "BODY=8BITMIME"
    std::string bytes;
};

class SmtpSink {
public:
    // Starts the server and waits until it listens; throws when it does not.
    static std::unique_ptr<SmtpSink> start(SmtpSinkOptions options = {});
    ~SmtpSink();

    const std::string& host() const { return options_.host; }
    std::uint16_t port() const { return port_; }
    const std::filesystem::path& folder() const { return keep_; }
    // Every message accepted so far, in arrival order.
    std::vector<SinkMessage> messages() const;
    // What the server wrote to standard error (its session log).
    std::string log() const;

private:
    SmtpSink() = default;
    SmtpSinkOptions options_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Process> process_;
    std::filesystem::path keep_;
    std::uint16_t port_ = 0;
};

}  // namespace tidepost::testsupport

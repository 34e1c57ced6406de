// A real Dovecot IMAP server for tests, started from the test on loopback
// ports chosen at start: implicit TLS and STARTTLS listeners with a
// certificate from the test CA, passwd-file users, Maildir storage with the
// special-use folders Sent, Trash, Junk, Drafts, Archive and "All Mail"
// (\All) configured (each appears once created). The host name is resolved
// to 127.0.0.1 through the IMAP client's resolver seam and the client
// trusts the CA through SSL_CERT_FILE, so tests use the production paths.
//
// Start one per test suite (SetUpTestSuite); the server is stopped and its
// folder removed when the object is destroyed. Start it from the main
// thread: the server is told to end when the starting thread ends.
#pragma once

#include "mail/wire/imap_connection.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tidepost::testsupport {

class Process;
class TempDir;

struct DovecotUser {
    std::string name;  // the login, an e-mail address
    std::string password;
};

struct DovecotOptions {
    std::string host = "imap.tidepost.test";  // certificate name, resolved to 127.0.0.1
    bool idle = true;                         // false: the IDLE capability is not announced
    bool literal_plus = true;                 // false: LITERAL+ is not announced (literals wait for the go-ahead)
    std::vector<DovecotUser> users = {{"alice@tidepost.test", "alice-pass"}, {"bob@tidepost.test", "bob-pass"}};
};

// A short test message with the given Message-ID (angle brackets included)
// and subject.
std::string sample_message(const std::string& message_id, const std::string& subject, const std::string& body = "Hello.\r\n");

class Dovecot {
public:
    // Starts the server and waits until it greets. Throws std::runtime_error
    // (with the server's log) when it does not come up.
    static std::unique_ptr<Dovecot> start(DovecotOptions options = {});
    ~Dovecot();

    const std::string& host() const { return options_.host; }
    std::uint16_t imaps_port() const { return imaps_port_; }
    std::uint16_t imap_port() const { return imap_port_; }

    // Client settings for a configured user: implicit TLS (`secure`) or STARTTLS.
    mail::wire::imap::ImapConfig config(const std::string& user, bool secure = true) const;

    // Adds a user who can log in at once. Names must be new.
    void add_user(const DovecotUser& user);
    // The folder of the users' passwd files, one file per login named as the
    // login ("login:{PLAIN}password::::::"); an SMTP sink can check logins
    // against it.
    std::filesystem::path users_folder() const;

    // The Maildir folder of a user's folder ("INBOX" or a folder name).
    std::filesystem::path maildir(const std::string& user, const std::string& folder = "INBOX") const;

    // Creates a folder on disk (special-use attributes come from the
    // configuration by name: "Sent", "Trash", "Junk", "Drafts", "Archive",
    // "All Mail").
    void create_folder(const std::string& user, const std::string& folder);

    // Writes a message straight into the folder's Maildir (fast, for many
    // messages). `received` sets the arrival time Dovecot reports as
    // INTERNALDATE; `seen` files it as read. Returns the file's path.
    std::filesystem::path deliver(const std::string& user, const std::string& folder, const std::string& raw,
                                  std::optional<std::chrono::system_clock::time_point> received = std::nullopt,
                                  bool seen = false);

    // APPENDs a message over a separate IMAP connection, as another mail
    // client would.
    mail::wire::imap::Result<void> append(const std::string& user, const std::string& folder, const std::string& raw);

    // One message with the time it arrived.
    struct Dated {
        std::string raw;
        std::chrono::system_clock::time_point received;
    };
    // APPENDs the messages in the order given over one IMAP connection, each
    // with its arrival time as INTERNALDATE: the server numbers them in that
    // order, as it would mail that arrived then.
    mail::wire::imap::Result<void> append(const std::string& user, const std::string& folder,
                                          const std::vector<Dated>& messages);

    // Deletes Dovecot's index and UID list files of every folder of a user,
    // so the next session sees a new UIDVALIDITY and fresh UIDs.
    void remove_index_files(const std::string& user);

    // The server's log so far.
    std::string log() const;

    Dovecot(const Dovecot&) = delete;
    Dovecot& operator=(const Dovecot&) = delete;

private:
    Dovecot() = default;
    void write_config();
    void write_passwd();
    bool launch(std::string& why);
    void stop();
    const DovecotUser& user(const std::string& name) const;
    void own(const std::filesystem::path& p) const;

    DovecotOptions options_;
    std::unique_ptr<TempDir> dir_;  // removed after the server has stopped
    std::unique_ptr<TempDir> run_;  // the sockets, in a short folder of their own under /tmp
    std::filesystem::path root_;
    std::uint16_t imaps_port_ = 0;
    std::uint16_t imap_port_ = 0;
    std::unique_ptr<Process> process_;
    uid_t mail_uid_ = 0;
    gid_t mail_gid_ = 0;
};

}  // namespace tidepost::testsupport

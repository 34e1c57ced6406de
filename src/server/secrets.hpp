// The session's one contact with the system keychain: the service name of
// this process's entry, and reading, writing and deleting the secret of one
// account under it. The keychain itself is the running desktop shell's
// (the Secret Service on the GTK desktop, memory in the headless shell),
// unless a test installs another.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tidepost::server::secrets {

// A failure: our own text, and the keychain's words behind it.
struct Error {
    std::string message;
    std::string cause;
    std::string text() const;  // "message：cause" (the cause left out when empty)
};

// A store of secret texts by (service, account).
class Keychain {
public:
    virtual ~Keychain() = default;
    // The stored secret, none when there is no such entry.
    virtual std::expected<std::optional<std::string>, std::string> get(const std::string& service,
                                                                       const std::string& account) = 0;
    virtual std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                                 const std::string& secret) = 0;
    // A missing entry is no failure.
    virtual std::expected<void, std::string> remove(const std::string& service, const std::string& account) = 0;
    // Reaches the store; every operation below is preceded by it.
    virtual std::expected<void, std::string> open() = 0;
    // Whether the store answers at all (opens, and a harmless lookup succeeds).
    virtual bool available() = 0;
};

// The keychain of the running desktop shell (`core::platform::current()`).
std::shared_ptr<Keychain> shell_keychain();

// Replaces the keychain used from now on (null: the shell's again).
void set_keychain(std::shared_ptr<Keychain> keychain);
std::shared_ptr<Keychain> keychain();

// Sets the service name to `identifier` + ".session" the first time; later
// calls change nothing.
void init(const std::string& identifier);
// The service name: set by `init`, else "TidePost-Dev.session".
std::string service();

// Whether the keychain answers (start-up falls back to a file otherwise).
bool available();

// The stored session secret of `account`; none when there is no entry.
std::expected<std::optional<std::string>, Error> load_session(const std::string& account);
// Creates or replaces the entry.
std::expected<void, Error> save_session(const std::string& account, const std::string& secret);
// Deletes the entry; a missing entry is success.
std::expected<void, Error> delete_session(const std::string& account);

}  // namespace tidepost::server::secrets

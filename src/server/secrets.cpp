/*
 * Keeps login sessions in a keychain, one secret per account under one service name for the
 * process. A load, save or delete first calls opened, which picks the installed keychain or else
 * the desktop shell's and opens it, and only then touches the entry. The chosen keychain and the
 * service name sit in one mutex-guarded slot that threads share. Call init before the first load
 * or save, or entries go under the fallback name.
 */
#include "server/secrets.hpp"

#include "core/platform/shell.hpp"

#include <mutex>

namespace tidepost::server::secrets {

namespace {

// The desktop shell's keychain, looked up at each use.
class OfShell final : public Keychain {
public:
    std::expected<std::optional<std::string>, std::string> get(const std::string& service,
                                                               const std::string& account) override {
        auto shell = core::platform::current();
        if (!shell) return std::unexpected(std::string("no desktop shell"));
        return shell->keychain_get(service, account);
    }
    std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                         const std::string& secret) override {
        auto shell = core::platform::current();
        if (!shell) return std::unexpected(std::string("no desktop shell"));
        return shell->keychain_set(service, account, secret);
    }
    std::expected<void, std::string> remove(const std::string& service, const std::string& account) override {
        auto shell = core::platform::current();
        if (!shell) return std::unexpected(std::string("no desktop shell"));
        return shell->keychain_delete(service, account);
    }
    std::expected<void, std::string> open() override {
        if (!core::platform::current()) return std::unexpected(std::string("no desktop shell"));
        return {};
    }
    // A missing probe entry still counts as available: has_value here asks whether the lookup ran
    // without error, not whether it found a secret.
    bool available() override { return open().has_value() && get("app.tidepost.probe", "probe").has_value(); }
};

// State shared by all threads, both fields guarded by mu. A null keychain means the shell's; an
// empty service means init has not run.
struct Slot {
    std::mutex mu;
    std::shared_ptr<Keychain> keychain;
    std::optional<std::string> service;
};

Slot& slot() {
    static auto* s = new Slot();  // never destroyed: detached threads may still sign out at exit
    return *s;
}

}  // namespace

std::string Error::text() const { return cause.empty() ? message : message + "：" + cause; }

std::shared_ptr<Keychain> shell_keychain() {
    static const auto k = std::make_shared<OfShell>();
    return k;
}

// The old keychain may be destroyed here while the lock is held, so its destructor must not call
// back into this namespace. Operations that already hold it finish on it.
void set_keychain(std::shared_ptr<Keychain> keychain) {
    std::lock_guard lock(slot().mu);
    slot().keychain = std::move(keychain);
}

// Hands out a shared owner, so the lock is not held during slow keychain calls and a replacement
// cannot free the object under them.
std::shared_ptr<Keychain> keychain() {
    std::lock_guard lock(slot().mu);
    return slot().keychain ? slot().keychain : shell_keychain();
}

void init(const std::string& identifier) {
    std::lock_guard lock(slot().mu);
    if (!slot().service) slot().service = identifier + ".session";
}

std::string service() {
    std::lock_guard lock(slot().mu);
    return slot().service.value_or("TidePost-Dev.session");
}

bool available() { return keychain()->available(); }

namespace {
std::expected<std::shared_ptr<Keychain>, Error> opened() {
    auto k = keychain();
    if (auto r = k->open(); !r) return std::unexpected(Error{"打开系统钥匙串失败", r.error()});
    return k;
}
}  // namespace

// Three outcomes: an error when opening or reading fails, an empty optional when there is no
// entry, else the secret.
std::expected<std::optional<std::string>, Error> load_session(const std::string& account) {
    auto k = opened();
    if (!k) return std::unexpected(k.error());
    auto r = (*k)->get(service(), account);
    if (!r) return std::unexpected(Error{"从系统钥匙串读登录状态失败", r.error()});
    return *r;
}

std::expected<void, Error> save_session(const std::string& account, const std::string& secret) {
    auto k = opened();
    if (!k) return std::unexpected(k.error());
    auto r = (*k)->set(service(), account, secret);
    if (!r) return std::unexpected(Error{"登录状态存进系统钥匙串失败", r.error()});
    return {};
}

std::expected<void, Error> delete_session(const std::string& account) {
    auto k = opened();
    if (!k) return std::unexpected(k.error());
    auto r = (*k)->remove(service(), account);
    if (!r) return std::unexpected(Error{"从系统钥匙串删除登录状态失败", r.error()});
    return {};
}

}  // namespace tidepost::server::secrets

/*
 * Stores, loads and deletes the login session in a keychain, chosen at each use. A keychain set
 * explicitly comes first, then the desktop shell's, then the system's through libsecret. The three
 * session functions share one path: pick the keychain, open it, then act under the current service
 * name and wrap a failure with a message for the user. The chosen keychain and the service name
 * live in one mutex-guarded slot, and init should run before the first session call, because it
 * decides that name.
 */
#include "secrets.hpp"

#include "platform/shell.hpp"

#include <libsecret/secret.h>

#include <mutex>

namespace tidepost::secrets {

namespace {

// One item per (service, account), found again by these two attributes.
const SecretSchema* schema() {
    // The entry with a null name ends the attribute list. With SECRET_SCHEMA_NONE a lookup also
    // matches the schema name, so changing that string would make stored items unfindable.
    static const SecretSchema s = {
        "app.tidepost.Session",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Takes over the error and frees it. A null pointer is allowed and gives "unknown error", which
// set needs when a store fails without details.
std::string take_error(GError* e) {
    std::string text = e && e->message ? e->message : "unknown error";
    if (e) g_error_free(e);
    return text;
}

class Libsecret final : public Keychain {
public:
    std::expected<std::optional<std::string>, std::string> get(const std::string& service,
                                                               const std::string& account) override {
        GError* err = nullptr;
        // The attributes are passed as name and value pairs closed by a null pointer; without that
        // end libsecret would read past the arguments.
        gchar* value = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
        if (err) {
            if (value) secret_password_free(value);
            return std::unexpected(take_error(err));
        }
        // Nothing stored is a success with an empty optional, so callers can tell it from a
        // keychain that failed.
        if (!value) return std::optional<std::string>();
        std::string out(value);
        // The secret belongs to us once returned. It is copied first and then released with
        // libsecret's own function, which clears the memory before freeing it.
        secret_password_free(value);
        return std::optional<std::string>(std::move(out));
    }

    std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                         const std::string& secret) override {
        GError* err = nullptr;
        std::string label = service + " " + account;
        // Storing under attributes that already exist replaces that item, so an account keeps one
        // session. The label is only what a keyring viewer displays.
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                 nullptr, &err, "service", service.c_str(), "account",
                                                 account.c_str(), nullptr);
        if (err || !ok) return std::unexpected(take_error(err));
        return {};
    }

    std::expected<void, std::string> remove(const std::string& service, const std::string& account) override {
        GError* err = nullptr;
        // FALSE without an error means there was nothing to delete.
        secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(),
                                   nullptr);
        if (err) return std::unexpected(take_error(err));
        return {};
    }

    std::expected<void, std::string> open() override {
        GError* err = nullptr;
        // libsecret keeps the service once reached; later calls are cheap.
        SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
        if (!s) return std::unexpected(take_error(err));
        // Only reachability matters here, so the reference handed to us is given back at once.
        g_object_unref(s);
        return {};
    }

    // Finding no item under the probe names still counts as available, because get fails only on
    // an error.
    bool available() override {
        // The bus may be there without a keyring daemon behind it.
        return open().has_value() && get("app.tidepost.probe", "probe").has_value();
    }
};

// The desktop shell's keychain, looked up at each use.
class OfShell final : public Keychain {
public:
    std::expected<std::optional<std::string>, std::string> get(const std::string& service,
                                                               const std::string& account) override {
        auto shell = platform::current();
        // Checked again although open did the same, since the shell may have gone away between the
        // two calls.
        if (!shell) return std::unexpected(std::string("no desktop shell"));
        return shell->keychain_get(service, account);
    }
    std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                         const std::string& secret) override {
        auto shell = platform::current();
        if (!shell) return std::unexpected(std::string("no desktop shell"));
        return shell->keychain_set(service, account, secret);
    }
    std::expected<void, std::string> remove(const std::string& service, const std::string& account) override {
        auto shell = platform::current();
        if (!shell) return std::unexpected(std::string("no desktop shell"));
        return shell->keychain_delete(service, account);
    }
    std::expected<void, std::string> open() override {
        if (!platform::current()) return std::unexpected(std::string("no desktop shell"));
        return {};
    }
    bool available() override { return open().has_value() && get("app.tidepost.probe", "probe").has_value(); }
};

// The mutex guards both fields. A null `keychain` means that none was set and the choice is
// automatic; an empty `service` means init has not run.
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

// Joins message and cause with a full-width colon; without a cause the message stands alone.
std::string Error::text() const { return cause.empty() ? message : message + "：" + cause; }

std::shared_ptr<Keychain> secret_service() {
    static const auto k = std::make_shared<Libsecret>();
    return k;
}

std::shared_ptr<Keychain> shell_keychain() {
    static const auto k = std::make_shared<OfShell>();
    return k;
}

// Passing null returns to the automatic choice. An operation already under way keeps the keychain
// it holds through its own shared pointer.
void set_keychain(std::shared_ptr<Keychain> keychain) {
    std::lock_guard lock(slot().mu);
    slot().keychain = std::move(keychain);
}

// The lock covers only the choice. The caller works on the returned pointer after the lock is
// released, so a slow keychain doesn't block other users of the slot.
std::shared_ptr<Keychain> keychain() {
    std::lock_guard lock(slot().mu);
    if (slot().keychain) return slot().keychain;
    return platform::current() ? shell_keychain() : secret_service();
}

// The first call wins: after "a", a later "b" changes nothing and the service stays "a.session".
void init(const std::string& identifier) {
    std::lock_guard lock(slot().mu);
    if (!slot().service) slot().service = identifier + ".session";
}

// Before init the fallback name applies. A session saved under it is not found once init has set
// another name.
std::string service() {
    std::lock_guard lock(slot().mu);
    return slot().service.value_or("TidePost-Dev.session");
}

bool available() { return keychain()->available(); }

namespace {
// Opens the keychain before each session operation, so an unreachable one is reported as such and
// not as a failed read or write.
std::expected<std::shared_ptr<Keychain>, Error> opened() {
    auto k = keychain();
    if (auto r = k->open(); !r) return std::unexpected(Error{"打开系统钥匙串失败", r.error()});
    return k;
}
}  // namespace

// An empty optional means that no session is stored; an error means that the keychain could not
// answer.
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

// With libsecret, deleting a session that does not exist succeeds, so signing out twice does no
// harm.
std::expected<void, Error> delete_session(const std::string& account) {
    auto k = opened();
    if (!k) return std::unexpected(k.error());
    auto r = (*k)->remove(service(), account);
    if (!r) return std::unexpected(Error{"从系统钥匙串删除登录状态失败", r.error()});
    return {};
}

}  // namespace tidepost::secrets

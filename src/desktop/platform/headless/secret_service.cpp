#include "desktop/platform/headless/secret_service.hpp"

#include "core/shared_library.hpp"

#include <libsecret/secret.h>

#include <cstdlib>

namespace tidepost::desktop::platform::secret_service {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"app.tidepost.Secret",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// libsecret is opened on the first call, not at start: most starts never
// touch the keychain before the local API is up, and the library brings
// its own crypto library along. The calls go through the attribute-table
// forms of its functions, found by name.
struct Library {
    decltype(&::secret_password_lookupv_sync) lookup = nullptr;
    decltype(&::secret_password_storev_sync) store = nullptr;
    decltype(&::secret_password_clearv_sync) clear = nullptr;
    decltype(&::secret_password_free) free = nullptr;
    std::string problem;  // why it cannot be used; empty once open
};

const Library& library() {
    static const Library lib = [] {
        Library l;
        auto so = core::shared_library::Library::open("libsecret-1.so.0");
        if (!so) {
            l.problem = std::move(so.error());
            return l;
        }
        so->find(l.lookup, "secret_password_lookupv_sync");
        so->find(l.store, "secret_password_storev_sync");
        so->find(l.clear, "secret_password_clearv_sync");
        so->find(l.free, "secret_password_free");
        if (!so->missing().empty()) l.problem = so->missing_text();
        return l;
    }();
    return lib;
}

// The attributes (service, account) as the library's table; the strings
// stay owned by the caller.
struct Attributes {
    GHashTable* table;
    Attributes(const std::string& service, const std::string& account)
        : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

std::string take(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

std::string no_bus() { return "没有会话总线（DBUS_SESSION_BUS_ADDRESS）"; }

}  // namespace

bool bus_configured() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && *bus;
}

std::expected<std::optional<std::string>, std::string> get(const std::string& service, const std::string& account) {
    if (!bus_configured()) return std::unexpected(no_bus());
    const Library& lib = library();
    if (!lib.problem.empty()) return std::unexpected(lib.problem);
    GError* error = nullptr;
    Attributes attributes(service, account);
    gchar* secret = lib.lookup(schema(), attributes.table, nullptr, &error);
    if (error) return std::unexpected(take(error));
    if (!secret) return std::optional<std::string>();
    std::string out(secret);
    lib.free(secret);
    return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> set(const std::string& service, const std::string& account, const std::string& secret) {
    if (!bus_configured()) return std::unexpected(no_bus());
    const Library& lib = library();
    if (!lib.problem.empty()) return std::unexpected(lib.problem);
    GError* error = nullptr;
    std::string label = service + " " + account;
    Attributes attributes(service, account);
    if (!lib.store(schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error))
        return std::unexpected(take(error));
    return {};
}

std::expected<void, std::string> remove(const std::string& service, const std::string& account) {
    if (!bus_configured()) return std::unexpected(no_bus());
    const Library& lib = library();
    if (!lib.problem.empty()) return std::unexpected(lib.problem);
    GError* error = nullptr;
    Attributes attributes(service, account);
    lib.clear(schema(), attributes.table, nullptr, &error);
    if (error) return std::unexpected(take(error));
    return {};
}

}  // namespace tidepost::desktop::platform::secret_service

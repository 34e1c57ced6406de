/*
 * Stores, looks up and deletes passwords through libsecret's synchronous calls, which block the
 * calling thread until the service answers. Each operation first checks the bus variable, then
 * passes the shared schema and the two attributes that identify an item. Failures come back as
 * text in the expected's error, with the GError already freed.
 */
#include "desktop/platform/headless/secret_service.hpp"

#include <libsecret/secret.h>

#include <cstdlib>

namespace tidepost::desktop::platform::secret_service {

namespace {

// The schema name is matched along with the attributes, so renaming it would leave secrets already
// stored unfound. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {"app.tidepost.Secret",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Takes ownership of the error: the message is copied before the free, and the caller must not use
// the pointer afterwards.
std::string take(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

std::string no_bus() { return "没有会话总线（DBUS_SESSION_BUS_ADDRESS）"; }

}  // namespace

bool bus_configured() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A variable that is set but empty counts as no bus.
    return bus && *bus;
}

std::expected<std::optional<std::string>, std::string> get(const std::string& service, const std::string& account) {
    if (!bus_configured()) return std::unexpected(no_bus());
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    if (error) return std::unexpected(take(error));
    // Null without an error means that no item matched, so this is a success holding an empty
    // optional.
    if (!secret) return std::optional<std::string>();
    std::string out(secret);
    // libsecret's own free function wipes the buffer before releasing it; the copy must be made
    // first.
    secret_password_free(secret);
    return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> set(const std::string& service, const std::string& account, const std::string& secret) {
    if (!bus_configured()) return std::unexpected(no_bus());
    GError* error = nullptr;
    // The label is only for display in keyring programs; lookups go by the attributes.
    std::string label = service + " " + account;
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                    "service", service.c_str(), "account", account.c_str(), nullptr))
        return std::unexpected(take(error));
    return {};
}

std::expected<void, std::string> remove(const std::string& service, const std::string& account) {
    if (!bus_configured()) return std::unexpected(no_bus());
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    // The call also returns false when nothing matched, so only the error tells a failure.
    if (error) return std::unexpected(take(error));
    return {};
}

}  // namespace tidepost::desktop::platform::secret_service

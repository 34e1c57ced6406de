// The system keychain on Linux: secrets kept by the Secret Service (GNOME
// Keyring, KWallet) over the session bus, under the attributes "service"
// and "account". Both shells keep the sign-in here; where no session bus
// is set, nothing is tried (no bus is started for us) and every call fails.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace tidepost::desktop::platform::secret_service {

// Whether the environment names a session bus at all.
bool bus_configured();

// The secret stored for (service, account); none when nothing is stored.
std::expected<std::optional<std::string>, std::string> get(const std::string& service, const std::string& account);
// Stores (or replaces) the secret in the default collection.
std::expected<void, std::string> set(const std::string& service, const std::string& account, const std::string& secret);
// Deletes the secret; deleting nothing is no error.
std::expected<void, std::string> remove(const std::string& service, const std::string& account);

}  // namespace tidepost::desktop::platform::secret_service

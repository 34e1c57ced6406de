// The signed-in state of the desktop: the tokens the gateway issued at
// sign-in, held behind one lock and persisted (system keychain, a file, or
// nowhere) so that a restart finds the user still signed in. It hands out a
// usable access token to every caller, renewing it through the gateway
// shortly before it expires, and signs out locally when the gateway refuses
// the renewal.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::server::zentrel { class Zentrel; }

namespace tidepost::server::session {

// The tokens of one signed-in user.
struct Tokens {
    std::string email;
    std::string access_token;
    std::int64_t access_expires_at = 0;  // Unix seconds (UTC)
    std::string refresh_token;

    // Expiry = `now` (Unix seconds; the current time when none) + `lifetime`.
    static Tokens make(std::string email, std::string access_token, std::int64_t lifetime, std::string refresh_token,
                       std::optional<std::int64_t> now = std::nullopt);

    // {"email","accessToken","accessExpiresAt","refreshToken"}, compact, in that order.
    std::string to_text() const;
    // All four members required with their types; others ignored.
    static std::optional<Tokens> from_json(const nlohmann::json& value);
    // As `from_json`, and a member given twice makes the text unreadable.
    static std::optional<Tokens> from_text(std::string_view text);

    bool operator==(const Tokens&) const = default;
};

// What a gateway answer that issues tokens carries.
struct Issued {
    std::string access_token;
    std::int64_t lifetime = 0;  // seconds, 1..3600
    std::string refresh_token;
};

// The issued tokens of `answer`, or none when it does not qualify (no
// "expires_in" whole number or integer text in 1..3600, an empty
// "access_token", a "refresh_token" under 32 characters, "success": false).
std::optional<Issued> issued_tokens(const nlohmann::json& answer);

// Where the tokens are kept between runs.
struct Persistence {
    enum class Kind { Keychain, File, Memory };
    Kind kind = Kind::Memory;
    std::filesystem::path file;  // for Kind::File

    static Persistence keychain() { return {Kind::Keychain, {}}; }
    static Persistence in_file(std::filesystem::path path) { return {Kind::File, std::move(path)}; }
    static Persistence memory() { return {Kind::Memory, {}}; }
};

// Why no access token could be given: nobody is signed in (`signed_out`),
// or the renewal failed while the held token has expired (`text`).
struct TokenError {
    bool signed_out = false;
    std::string text;
};

// The clocks the session reads; tests set their own.
struct Clock {
    std::function<std::int64_t()> unix_seconds;                     // wall clock, whole seconds
    std::function<std::chrono::steady_clock::time_point()> steady;  // for the renewal cool-down
    static Clock system();
};

class Session {
public:
    // Memory only, empty key, signed out.
    Session();
    // Loads the tokens stored for `key` (never fails: anything unusable
    // means signed out; a keychain failure is logged).
    Session(std::string key, Persistence persistence, Clock clock = Clock::system());
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A usable access token, renewed through `gateway` when 120 seconds or
    // less remain. Serialised across the process: while one call renews,
    // the others wait and then find the new token. A renewal answered 401
    // or 403 signs out; other failures start a 30-second cool-down and give
    // the held token while it has time left. What a renewal brings is kept
    // only while the sign-in it started from still holds: a sign-out or
    // another sign-in meanwhile wins (the renewed server session is closed),
    // and the call answers for the sign-in that holds now.
    std::expected<std::string, TokenError> access_token(const server::zentrel::Zentrel& gateway);

    bool is_logged_in() const;
    std::optional<std::string> current_email() const;
    std::optional<std::string> refresh_token() const;
    // The held access token while it is valid for at least one more second;
    // never waits for the lock (none when it is taken) and never renews.
    std::optional<std::string> current_valid_token() const;

    // Replaces the tokens (none signs out), persists them, clears the
    // renewal cool-down. Persistence failures are only logged.
    void save(std::optional<Tokens> tokens);
    // As `save`, but only while the held tokens are still `expected`
    // (compared under the lock); false, changing nothing, otherwise.
    bool save_if(const Tokens& expected, std::optional<Tokens> tokens);

    const std::string& key() const { return key_; }
    const Persistence& persistence() const { return persistence_; }

private:
    struct Renewed {
        std::string token;
    };
    struct RenewError {
        bool signed_out = false;
        bool superseded = false;  // the sign-in changed while renewing
        std::string text;
    };
    // One look at the held tokens, renewing them when due.
    std::expected<Renewed, RenewError> renew_once(const server::zentrel::Zentrel& gateway);
    void persist(const std::optional<Tokens>& tokens);

    std::string key_;
    Persistence persistence_;
    Clock clock_;
    std::mutex refresh_mu_;
    mutable std::mutex tokens_mu_;
    std::optional<Tokens> tokens_;
    std::mutex failure_mu_;
    std::optional<std::chrono::steady_clock::time_point> last_failure_;
};

// The session file's text for `key` and `tokens`:
// {"server":…,"tokens":{"accessExpiresAt":…,"accessToken":…,"email":…,"refreshToken":…}}.
std::string file_text(const std::string& key, const Tokens& tokens);

}  // namespace tidepost::server::session

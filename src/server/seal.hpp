// The seal cipher for secrets exchanged with the server through gateway
// workflows (mailbox passwords, attachment passwords): X25519 between a key
// pair made for one exchange and the server's public sealing key, HKDF-SHA256
// bound to both public keys and a purpose label, AES-256-GCM with a fresh
// 96-bit nonce. A sealed text is "{nonce}.{ciphertext+tag}", both in URL-safe
// Base64 without padding. Secrets are wiped from memory after use.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tidepost::server::seal {

using Key = std::array<std::uint8_t, 32>;

// Owner of secret key bytes: overwrites them before freeing.
struct Wipe {
    void operator()(Key* key) const noexcept;
};
using Secret = std::unique_ptr<Key, Wipe>;

enum class Purpose : std::uint8_t { Save, Credentials, AttachmentSave, AttachmentCandidates };

// The HKDF info label of a purpose, e.g. "tidepost-desktop-mailbox-v1:save".
std::string_view label(Purpose purpose);

// URL-safe Base64 without padding; decoding refuses "=", other alphabets and
// non-zero trailing bits.
std::string b64url_encode(std::string_view bytes);
std::optional<std::string> b64url_decode(std::string_view text);

// The server's public key from its text (trailing "=" tolerated), or
// "服务端加密公钥格式不对".
std::expected<Key, std::string> decode_key(std::string_view text);

// An AES-256-GCM key derived for one exchange; wiped when dropped.
class Cipher {
public:
    explicit Cipher(Secret key) : key_(std::move(key)) {}

    // "{nonce}.{ciphertext}" with a fresh random nonce, or "加密失败".
    std::expected<std::string, std::string> seal(std::string_view plaintext) const;
    // The plaintext, or "密文格式不对" / "密文解不开".
    std::expected<std::string, std::string> open(std::string_view sealed) const;

private:
    Secret key_;
};

// The key agreement both sides run: X25519(own secret, peer public), then
// HKDF-SHA256 with salt = client public || server public and the purpose's
// label. Fails with "服务端加密公钥无效" for an all-zero shared secret and
// "密钥派生失败" when the derivation fails.
std::expected<Cipher, std::string> agree(const Key& own_secret, const Key& peer_public, const Key& client_public,
                                         const Key& server_public, Purpose purpose);

// The X25519 public key of a secret (clamped as X25519 does).
std::optional<Key> public_of(const Key& secret);

// A key pair for one exchange; the secret is wiped when the pair is dropped.
class ClientKey {
public:
    // A new pair from 32 bytes of the secure random source.
    static std::expected<ClientKey, std::string> generate();
    // A pair from a given secret (for known-answer checks and the server side).
    static std::expected<ClientKey, std::string> from_secret(const Key& secret);


    const Key& public_key() const { return public_; }
    std::string public_key_text() const;  // URL-safe Base64, no padding
    const Key& secret() const { return *secret_; }

    std::expected<std::string, std::string> seal(std::string_view server_key, Purpose purpose,
                                                 std::string_view plaintext) const;
    std::expected<std::string, std::string> open(std::string_view server_key, Purpose purpose,
                                                 std::string_view sealed) const;

private:
    ClientKey() = default;
    Secret secret_;
    Key public_{};
};

// The cipher of this pair with the server's decoded public key.
std::expected<Cipher, std::string> cipher(const ClientKey& key, const Key& server_public, Purpose purpose);

}  // namespace tidepost::server::seal

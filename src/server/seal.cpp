/*
 * Derives a one-purpose AES key from two X25519 keys and uses it to seal and open short texts. A
 * call on ClientKey decodes the server's key text, runs agree to get a Cipher and lets that Cipher
 * do the encryption, so no derived key outlives the call. Key bytes held in a Secret are wiped on
 * each return path, early failures included. Failures come back as fixed user-facing texts, and a
 * failed step ends the chain at once.
 */
#include "server/seal.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>

namespace tidepost::server::seal {
namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// The index of a character is its six-bit value, so b64_value must stay the exact inverse of this
// order: 'a' is 26, '0' is 52.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for anything outside the alphabet, "=" included, which is why decode_key strips padding
// before decoding.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Secret new_secret() { return Secret(new Key{}); }

}  // namespace

// OPENSSL_cleanse is used because a plain memset just before delete may be dropped by the
// optimiser as a dead store.
void Wipe::operator()(Key* key) const noexcept {
    if (!key) return;
    OPENSSL_cleanse(key->data(), key->size());
    delete key;
}

// These bytes enter the key derivation, so changing a text changes the key: both sides must use
// identical labels, and texts sealed under the old one no longer open.
std::string_view label(Purpose purpose) {
    switch (purpose) {
        case Purpose::Save: return "tidepost-desktop-mailbox-v1:save";
        case Purpose::Credentials: return "tidepost-desktop-mailbox-v1:credentials";
        case Purpose::AttachmentSave: return "tidepost-desktop-mailbox-v1:attachment_save";
        case Purpose::AttachmentCandidates: return "tidepost-desktop-mailbox-v1:attachment_candidates";
    }
    return "";
}

std::string b64url_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to the exact unpadded length: 1 byte gives 2 characters, 2 give 3, and a 32-byte
    // key gives 43.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into the
    // neighbouring bits where char is signed.
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // A lone byte fills two characters, the second padded with four zero bits: 0xFF becomes 63 and
    // 48, written "_w".
    if (bytes.size() - i == 1) {
        std::uint32_t v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> b64url_decode(std::string_view text) {
    // One character left over after groups of four carries six bits, too few for a byte, so no
    // encoder produces such a length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = b64_value(c);
        if (v < 0) return std::nullopt;
        // Old bits may run off the top of acc, since only the lowest `bits` are still unread. For
        // "_w" it holds 12 bits after two characters; the upper 8 give 0xFF and the 4 left are
        // zero.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // the bits left over must be zero, so that every text has one reading
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::expected<Key, std::string> decode_key(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    auto bytes = b64url_decode(text);
    // The size is checked before the copy because Key holds exactly 32 bytes and std::copy would
    // write past it.
    if (!bytes || bytes->size() != 32) return std::unexpected("服务端加密公钥格式不对");
    Key k;
    std::copy(bytes->begin(), bytes->end(), k.begin());
    return k;
}

std::optional<Key> public_of(const Key& secret) {
    Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    if (!priv) return std::nullopt;
    Key pub;
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(priv.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
    return pub;
}

// The public keys are passed by role as well as by side, because both ends must build the same
// salt. The client passes the server's key as peer_public, the server passes the client's, yet
// client_public and server_public are the same for both.
std::expected<Cipher, std::string> agree(const Key& own_secret, const Key& peer_public, const Key& client_public,
                                         const Key& server_public, Purpose purpose) {
    Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own_secret.data(), own_secret.size()));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!priv || !peer) return std::unexpected("密钥派生失败");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        return std::unexpected("密钥派生失败");
    }
    Secret shared = new_secret();
    size_t len = shared->size();
    // OpenSSL refuses an all-zero result itself; the check below keeps the
    // rule visible should that ever change
    if (EVP_PKEY_derive(ctx.get(), shared->data(), &len) != 1 || len != shared->size()) {
        return std::unexpected("服务端加密公钥无效");
    }
    if (std::all_of(shared->begin(), shared->end(), [](std::uint8_t b) { return b == 0; })) {
        return std::unexpected("服务端加密公钥无效");
    }

    // Client first, then server, 32 bytes each; the opposite order on one side would give the two
    // ends different keys.
    std::array<std::uint8_t, 64> salt;
    std::copy(client_public.begin(), client_public.end(), salt.begin());
    std::copy(server_public.begin(), server_public.end(), salt.begin() + 32);
    auto info = label(purpose);

    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return std::unexpected("密钥派生失败");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> kctx(EVP_KDF_CTX_new(kdf.get()));
    if (!kctx) return std::unexpected("密钥派生失败");
    char digest[] = "SHA256";
    // The parameters only point at digest, shared, salt and the label, so these must stay alive
    // until EVP_KDF_derive returns. A length of 0 for the digest name makes OpenSSL measure the
    // string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared->data(), shared->size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Secret key = new_secret();
    if (EVP_KDF_derive(kctx.get(), key->data(), key->size(), params) != 1) return std::unexpected("密钥派生失败");
    return Cipher(std::move(key));
}

std::expected<std::string, std::string> Cipher::seal(std::string_view plaintext) const {
    // Drawn anew for each call, since repeating a nonce under one key breaks GCM's secrecy and
    // authentication.
    std::array<std::uint8_t, kNonce> nonce;
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return std::unexpected("加密失败");
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // Done in two steps: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded, because the length must be known when the nonce is read.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_->data(), nonce.data()) != 1) {
        return std::unexpected("加密失败");
    }
    // Leaves room for the tag behind the ciphertext, which GCM keeps as long as the plaintext.
    // Five bytes of plaintext give 21 here, 28 characters once encoded.
    std::string out(plaintext.size() + kTag, '\0');
    int len = 0, total = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    // An empty plaintext skips the update but still gets a tag, so its sealed form is 16
    // characters, a dot and 22 more.
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1) {
        return std::unexpected("加密失败");
    }
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), dst + total, &len) != 1) return std::unexpected("加密失败");
    total += len;
    // The tag exists only after EVP_EncryptFinal_ex, so this cannot move up.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), dst + total) != 1) {
        return std::unexpected("加密失败");
    }
    out.resize(static_cast<std::size_t>(total) + kTag);
    return b64url_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size())) + "." +
           b64url_encode(out);
}

std::expected<std::string, std::string> Cipher::open(std::string_view sealed) const {
    // The dot is not in the Base64 alphabet, so it separates the parts without doubt, and a second
    // dot makes the data part fail to decode.
    auto dot = sealed.find('.');
    if (dot == std::string_view::npos) return std::unexpected("密文格式不对");
    auto nonce = b64url_decode(sealed.substr(0, dot));
    auto data = b64url_decode(sealed.substr(dot + 1));
    if (!nonce || !data || nonce->size() != kNonce) return std::unexpected("密文格式不对");
    // Exactly kTag bytes is valid and means an empty plaintext.
    if (data->size() < kTag) return std::unexpected("密文解不开");

    const std::size_t body = data->size() - kTag;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_->data(),
                           reinterpret_cast<const unsigned char*>(nonce->data())) != 1) {
        return std::unexpected("密文解不开");
    }
    // Holds decrypted but still unverified text until the final call succeeds, hence the wipe on
    // the failure paths.
    std::string out(body, '\0');
    int len = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (body > 0 && EVP_DecryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(data->data()),
                                      static_cast<int>(body)) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::unexpected("密文解不开");
    }
    int total = len;
    // The expected tag must be set before EVP_DecryptFinal_ex, which does the comparison and fails
    // if key, nonce, ciphertext or tag differ.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), data->data() + body) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), dst + total, &len) != 1) {
        // nothing of an unauthenticated text leaves this function
        OPENSSL_cleanse(out.data(), out.size());
        return std::unexpected("密文解不开");
    }
    total += len;
    out.resize(static_cast<std::size_t>(total));
    return out;
}

// Copies the secret into wiped storage of its own; the caller's array stays the caller's to clear.
std::expected<ClientKey, std::string> ClientKey::from_secret(const Key& secret) {
    auto pub = public_of(secret);
    if (!pub) return std::unexpected("生成密钥失败");
    ClientKey k;
    k.secret_ = new_secret();
    *k.secret_ = secret;
    k.public_ = *pub;
    return k;
}

std::expected<ClientKey, std::string> ClientKey::generate() {
    Secret secret = new_secret();
    if (RAND_bytes(secret->data(), static_cast<int>(secret->size())) != 1) return std::unexpected("生成密钥失败");
    // from_secret makes its own copy, and the local one is wiped as this returns.
    return from_secret(*secret);
}

std::string ClientKey::public_key_text() const {
    return b64url_encode(std::string_view(reinterpret_cast<const char*>(public_.data()), public_.size()));
}

// The client's view of agree: the server's key serves both as the peer and as the second half of
// the salt.
std::expected<Cipher, std::string> cipher(const ClientKey& key, const Key& server_public, Purpose purpose) {
    return agree(key.secret(), server_public, key.public_key(), server_public, purpose);
}

namespace {
std::expected<Cipher, std::string> cipher_for(const ClientKey& key, std::string_view server_key, Purpose purpose) {
    auto p = decode_key(server_key);
    if (!p) return std::unexpected(p.error());
    return cipher(key, *p, purpose);
}
}  // namespace

// The agreement is run again on each call. Equal inputs give the same AES key, while the fresh
// nonce still makes two seals of one text differ.
std::expected<std::string, std::string> ClientKey::seal(std::string_view server_key, Purpose purpose,
                                                        std::string_view plaintext) const {
    auto c = cipher_for(*this, server_key, purpose);
    if (!c) return std::unexpected(c.error());
    return c->seal(plaintext);
}

// The purpose must be the one the text was sealed for; another label yields another key, and the
// tag check then fails with "密文解不开".
std::expected<std::string, std::string> ClientKey::open(std::string_view server_key, Purpose purpose,
                                                        std::string_view sealed) const {
    auto c = cipher_for(*this, server_key, purpose);
    if (!c) return std::unexpected(c.error());
    return c->open(sealed);
}

}  // namespace tidepost::server::seal

/*
 * Checks that an update package was signed by the holder of a given Ed25519 key and that the
 * signature names the expected version. `verify` parses the key and signature texts, each Base64
 * around a small text file whose binary lines are Base64 again, and passes the results to
 * `verify_file`. There the key id, the signed comment and the version in it are checked before the
 * package is opened, so a mismatch costs no file reading. Each step returns its error at once, and
 * success means that every check passed.
 */
#include "diagnostics/update_signature.hpp"

#include "core/base64.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace tidepost::diagnostics::update_signature {
namespace {

// Counted on the Base64 text after trimming, before anything is decoded.
constexpr std::size_t kMaxFileText = 4096;

// The lines of a small text, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and
    // "b": a final line end adds no empty line, while an empty line in the middle is kept, so line
    // positions stay true.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<std::string> decoded_file(std::string_view base64_file) {
    while (!base64_file.empty() && std::isspace(static_cast<unsigned char>(base64_file.back()))) base64_file.remove_suffix(1);
    while (!base64_file.empty() && std::isspace(static_cast<unsigned char>(base64_file.front()))) base64_file.remove_prefix(1);
    if (base64_file.size() > kMaxFileText) return std::nullopt;
    return core::base64::decode(base64_file);
}

// `sig` must point at 64 bytes, since the length is fixed in the call below. A key or context that
// OpenSSL cannot create counts as a failed check.
bool ed25519_ok(const PublicKey& key, const unsigned char* sig, const unsigned char* msg, std::size_t len) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!pkey || !ctx) return false;
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL takes the message
    // in one call, not in pieces.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

// The BLAKE2b-512 hash of the file, or the bytes when `prehashed` is false.
std::expected<std::string, std::string> signed_message(const std::filesystem::path& package, bool prehashed,
                                                       std::uint64_t max_size) {
    std::ifstream in(package, std::ios::binary);
    if (!in) return std::unexpected(std::string("打不开升级包"));
    std::string whole;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (prehashed && (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1))
        return std::unexpected(std::string("算不了升级包的摘要"));
    // Without prehashing the whole package is gathered in memory, so `max_size` bounds memory as
    // well as reading; with it only this 64 KiB buffer is held.
    std::vector<char> buf(1 << 16);
    std::uint64_t total = 0;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and sets the stream's fail state, yet its bytes
        // still count; `gcount` tells how many there are.
        auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        total += n;
        // Tested before the block is used. A file of exactly `max_size` bytes passes, one byte
        // more is refused.
        if (total > max_size) return std::unexpected(std::string("升级包太大"));
        if (prehashed) EVP_DigestUpdate(ctx.get(), buf.data(), n);
        else whole.append(buf.data(), n);
    }
    if (in.bad()) return std::unexpected(std::string("读升级包出错"));
    if (!prehashed) return whole;
    unsigned char md[64];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 64) return std::unexpected(std::string("算不了升级包的摘要"));
    return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file) {
    auto text = decoded_file(base64_file);
    if (!text) return std::unexpected(std::string("升级公钥不是有效的 Base64"));
    auto lines = lines_of(*text);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return std::unexpected(std::string("升级公钥格式不对"));
    auto raw = core::base64::decode(lines[1]);
    // 42 bytes: the 2-byte algorithm mark, 8 of key id and 32 of key, hence the offsets 2 and 10
    // below.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("升级公钥格式不对"));
    PublicKey k;
    std::memcpy(k.id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

std::expected<Signature, std::string> read_signature(std::string_view base64_file) {
    auto text = decoded_file(base64_file);
    if (!text) return std::unexpected(std::string("升级包签名不是有效的 Base64"));
    auto lines = lines_of(*text);
    constexpr std::string_view kTrusted = "trusted comment: ";
    // The order is fixed: comment, signature, trusted comment, global signature. Lines after the
    // fourth are ignored.
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("升级包签名格式不对"));
    auto raw = core::base64::decode(lines[1]);
    auto global = core::base64::decode(lines[3]);
    // 74 bytes are the 2-byte mark, 8 of key id and 64 of signature; the global signature is 64
    // bytes with no mark or id.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) return std::unexpected(std::string("升级包签名格式不对"));
    Signature s;
    // The marks differ only in case: "ED" signs the BLAKE2b-512 hash of the package, "Ed" the
    // package bytes themselves.
    if (raw->compare(0, 2, "ED") == 0) s.prehashed = true;
    else if (raw->compare(0, 2, "Ed") == 0) s.prehashed = false;
    else return std::unexpected(std::string("升级包签名的算法不认识"));
    std::memcpy(s.key_id.data(), raw->data() + 2, 8);
    std::memcpy(s.signature.data(), raw->data() + 10, 64);
    // Kept without its prefix and line end, because the global signature is checked over exactly
    // this text.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(s.global.data(), global->data(), 64);
    return s;
}

std::string comment_version(std::string_view comment) {
    constexpr std::string_view kKey = "version:";
    std::size_t at = 0;
    while ((at = comment.find(kKey, at)) != std::string_view::npos) {
        // The key counts only at the start or after a blank, so "a version:1.2 b" gives "1.2",
        // while "subversion:9" is passed over and the search goes on behind it. The first match
        // wins.
        if (at == 0 || comment[at - 1] == ' ' || comment[at - 1] == '\t') {
            auto rest = comment.substr(at + kKey.size());
            return std::string(rest.substr(0, rest.find_first_of(" \t")));
        }
        at += kKey.size();
    }
    return {};
}

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& package, std::string_view version,
                                             std::uint64_t max_size) {
    if (signature.key_id != key.id) return std::unexpected(std::string("升级包不是用这个程序认可的密钥签的"));
    // The global signature first: it is what vouches for the version.
    std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    // The signed bytes are the 64 raw signature bytes followed directly by the comment, which ties
    // the comment to this one package signature.
    global_message += signature.trusted_comment;
    if (!ed25519_ok(key, signature.global.data(), reinterpret_cast<const unsigned char*>(global_message.data()),
                    global_message.size()))
        return std::unexpected(std::string("升级包签名的可信说明对不上"));
    auto signed_version = comment_version(signature.trusted_comment);
    // An exact text comparison: "1.2" and "1.2.0" differ. It keeps a correctly signed package of
    // another version from being accepted as the one asked for.
    if (signed_version != version)
        return std::unexpected(fmt::format("升级包签名写的版本是 {}，不是 {}", signed_version.empty() ? "（无）" : signed_version,
                                           version));
    auto message = signed_message(package, signature.prehashed, max_size);
    if (!message) return std::unexpected(message.error());
    if (!ed25519_ok(key, signature.signature.data(), reinterpret_cast<const unsigned char*>(message->data()),
                    message->size()))
        return std::unexpected(std::string("升级包签名不对"));
    return {};
}

std::expected<void, std::string> verify(std::string_view base64_key, std::string_view base64_signature,
                                        const std::filesystem::path& package, std::string_view version,
                                        std::uint64_t max_size) {
    auto key = read_public_key(base64_key);
    if (!key) return std::unexpected(key.error());
    auto sig = read_signature(base64_signature);
    if (!sig) return std::unexpected(sig.error());
    return verify_file(*key, *sig, package, version, max_size);
}

}  // namespace tidepost::diagnostics::update_signature

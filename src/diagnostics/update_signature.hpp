// Checking a self-update package's minisign signature against the public
// key the program was built with. A key and a signature travel as Base64
// texts of their whole files (".pub" and ".minisig"). A package counts only
// when the signature's key id is the build key's, the signature holds over
// the package (algorithm "ED": over its BLAKE2b-512 hash; the older "Ed":
// over its bytes), the global signature holds over that signature and the
// trusted comment, and the comment's "version:" names the offered version.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tidepost::diagnostics::update_signature {

struct PublicKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the older "Ed"
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global{};
};

// The key of a Base64 ".pub" file text, or why it is not one.
std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file);
// The signature of a Base64 ".minisig" file text, or why it is not one.
std::expected<Signature, std::string> read_signature(std::string_view base64_file);

// The version named by a trusted comment "version:<v> file:<name>", or ""
// when it names none.
std::string comment_version(std::string_view trusted_comment);

// Whether the file at `package` carries `signature` by `key` for `version`
// (see above); the failure says what did not hold. Reads the file; an "Ed"
// signature needs it in memory whole, up to `max_size` bytes.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& package, std::string_view version,
                                             std::uint64_t max_size);

// All of the above from the texts: key, signature, package, version.
std::expected<void, std::string> verify(std::string_view base64_key, std::string_view base64_signature,
                                        const std::filesystem::path& package, std::string_view version,
                                        std::uint64_t max_size);

}  // namespace tidepost::diagnostics::update_signature

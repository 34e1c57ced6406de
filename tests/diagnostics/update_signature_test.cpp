// Package signatures with keys made at test time by minisign: what passes
// and each way a package or its signature can fail.
#include "diagnostics/update_signature.hpp"

#include "core/base64.hpp"
#include "support/temp_dir.hpp"
#include "support/update_packages.hpp"

#include <gtest/gtest.h>

using namespace tidepost;
namespace sig = tidepost::diagnostics::update_signature;

namespace {

// The signature text with its trusted comment line replaced.
std::string with_comment(const std::string& base64_sig, const std::string& comment) {
    // The text is dereferenced without a check, so base64_sig must be valid Base64 that holds a
    // trusted comment line.
    auto text = *core::base64::decode(base64_sig);
    // The search includes the newline before the line, which keeps the phrase from matching in
    // mid-line; the + 1 then leaves that newline in place.
    auto at = text.find("\ntrusted comment: ") + 1;
    auto end = text.find('\n', at);
    // The lines after the comment stay as signed, so the last signature, which covers the comment,
    // no longer fits it.
    text.replace(at, end - at, "trusted comment: " + comment);
    return core::base64::encode(text);
}

}  // namespace

// Runs every row through verify with the same public key. The rows differ from the good case in
// one respect, so the message tells which check refused it.
TEST(UpdateSignature, Table) {
    testsupport::SigningKey key, other;
    testsupport::TempDir dir("update-sig");
    const std::string package = testsupport::program_package("0.2.0");
    const auto file = dir / "package.tar.gz";
    const auto good = key.sign(package, testsupport::SigningKey::comment("0.2.0"));
    const auto legacy = key.sign(package, testsupport::SigningKey::comment("0.2.0"), true);
    std::string flipped = package;
    // Flips one bit and keeps the size, so a length check could not catch it.
    flipped[flipped.size() / 2] ^= 0x01;

    // The version is the one asked for. The changed-comment row asks for 0.3.0, which its comment
    // names, so a version mismatch cannot be what refuses it.
    struct Case {
        const char* what;
        std::string bytes, signature, version;
        const char* error;  // nullptr: passes
    } cases[] = {
        {"hashed (ED)", package, good, "0.2.0", nullptr},
        {"legacy (Ed)", package, legacy, "0.2.0", nullptr},
        {"a flipped byte in the package", flipped, good, "0.2.0", "升级包签名不对"},
        {"a flipped byte, legacy", flipped, legacy, "0.2.0", "升级包签名不对"},
        {"a cut package", package.substr(0, package.size() - 100), good, "0.2.0", "升级包签名不对"},
        {"another key", package, other.sign(package, testsupport::SigningKey::comment("0.2.0")), "0.2.0",
         "升级包不是用这个程序认可的密钥签的"},
        {"a changed comment", package, with_comment(good, "version:0.3.0 file:tidepost.tar.gz"), "0.3.0",
         "升级包签名的可信说明对不上"},
        {"signed for another version", package, key.sign(package, testsupport::SigningKey::comment("0.1.5")), "0.2.0",
         "升级包签名写的版本是 0.1.5，不是 0.2.0"},
        {"no version in the comment", package, key.sign(package, "file:tidepost.tar.gz"), "0.2.0",
         "升级包签名写的版本是 （无），不是 0.2.0"},
        {"bad Base64", package, "not*base64", "0.2.0", "升级包签名不是有效的 Base64"},
        {"Base64 of something else", package, core::base64::encode("hello"), "0.2.0", "升级包签名格式不对"},
    };
    for (const auto& c : cases) {
        testsupport::write_file(file, c.bytes);
        auto r = sig::verify(key.public_base64(), c.signature, file, c.version, 1u << 30);
        if (!c.error) {
            EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
        } else {
            // Stops here on an unexpected pass, because the next line reads the error.
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
    }
}

TEST(UpdateSignature, TheShippedKeyReads) {
    auto k = sig::read_public_key(testsupport::read_file(TIDEPOST_SOURCE_DIR "/packaging/updater.pub"));
    EXPECT_TRUE(k) << (k ? "" : k.error());
    // Shows that the reader also refuses, so the expectation above is not met by a reader that
    // accepts anything.
    EXPECT_FALSE(sig::read_public_key("bm9wZQ=="));
}

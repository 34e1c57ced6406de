/*
 * Checks how a client key pair seals and opens short texts shared with a server key, with the test
 * gateway playing the server half. Both halves must first open the same fixed vectors, then each
 * other's fresh output. A sealed text is a base64url nonce, a dot, then base64url ciphertext
 * ending in its tag, and it opens only with the right key pair and the same Purpose. The later
 * tests separate input refused for its form from input that is well formed but does not decrypt,
 * then pin the strict base64url codec underneath.
 */
#include "server/seal.hpp"

#include "support/gateway.hpp"

#include <gtest/gtest.h>

namespace tidepost {
namespace {

using server::seal::Purpose;

// Reads two digits per byte, so "0102" gives 1 then 2. Text that is too short makes substr or stoi
// throw, and since the constants below are set up before main, that would end the program before a
// test runs.
server::seal::Key key_from_hex(std::string_view hex) {
    server::seal::Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i * 2, 2)), nullptr, 16));
    return k;
}

// Known answers made offline with another implementation (Python's
// "cryptography": X25519PrivateKey, HKDF(SHA256, salt = client public ||
// server public, info = label), AESGCM), so that our two halves cannot agree
// on a shared mistake.
const server::seal::Key kClientSecret = key_from_hex("010b05c198d5c544791ab0ea7e5a1cd9e071e2367a4fc559770c6735369a3392");
const server::seal::Key kServerSecret = key_from_hex("414f76f712e18be1b6a4eba9e4f245c935332761ed6c9628c36d5aada48fc164");
constexpr std::string_view kClientPublic = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw";
constexpr std::string_view kServerPublic = "ZLEBsdC-WocEvQePmJUAH8A-jp-VIvGI3RKNmEbUhGY";

// The ciphertext is as long as the plaintext plus a 16-byte tag: "hunter2" gives 7 + 16 = 23
// bytes, which is 31 digits after the dot. The empty plaintext leaves 22 digits, the tag alone.
struct Vector {
    Purpose purpose;
    std::string_view sealed;
    std::string_view plaintext;
};
const Vector kVectors[] = {
    {Purpose::Credentials, "AAECAwQFBgcICQoL.VGDIjD6QRHuTRWhCv6u4zCuACa_bN92C66uRfNFJYB6Q2Zb-N8sip6dm",
     "{\"password\":\"p@ss \xe5\xaf\x86\xe7\xa0\x81\"}"},
    {Purpose::Save, "ZGVmZ2hpamtsbW5v.ZVIZ9U-dtt2r4Pa2zdz5yeEYYGDHSdM", "hunter2"},
    {Purpose::AttachmentCandidates, "AAAAAAAAAAAAAAAA.r3-HSYwWgcT1dPPaUvqvlw", ""},
};

TEST(Seal, KnownAnswersOnBothHalves) {
    auto client = server::seal::ClientKey::from_secret(kClientSecret);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->public_key_text(), kClientPublic);

    testsupport::Gateway::Options opts;
    opts.seal_secret = kServerSecret;
    testsupport::Gateway server(opts);
    EXPECT_EQ(server.seal_public_key(), kServerPublic);

    for (const auto& v : kVectors) {
        // One sealed text serves both directions, because X25519 gives the same shared secret from
        // either private key and the other side's public key.
        auto mine = client->open(kServerPublic, v.purpose, v.sealed);
        ASSERT_TRUE(mine) << mine.error();
        EXPECT_EQ(*mine, v.plaintext);
        auto theirs = server.open_from(kClientPublic, v.purpose, v.sealed);
        ASSERT_TRUE(theirs) << theirs.error();
        EXPECT_EQ(*theirs, v.plaintext);
    }
    // The label goes into the key derivation, so changing even one character of it yields another
    // key, and texts sealed by a peer with the old label stop opening.
    EXPECT_EQ(server::seal::label(Purpose::AttachmentSave), "tidepost-desktop-mailbox-v1:attachment_save");
}

TEST(Seal, RoundTripWithTheServerHalf) {
    testsupport::Gateway server;
    auto client = server::seal::ClientKey::generate();
    ASSERT_TRUE(client);

    auto a = client->seal(server.seal_public_key(), Purpose::Save, "mailbox password");
    auto b = client->seal(server.seal_public_key(), Purpose::Save, "mailbox password");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // fresh nonces
    EXPECT_EQ(server.open_from(client->public_key_text(), Purpose::Save, *a), "mailbox password");
    EXPECT_EQ(server.open_from(client->public_key_text(), Purpose::Save, *b), "mailbox password");
    // Opening under another purpose derives another key, so the tag check fails just as it does
    // for a wrong key pair, and with the same error text.
    EXPECT_EQ(server.open_from(client->public_key_text(), Purpose::Credentials, *a).error(), "密文解不开");

    auto sealed = server.seal_for(client->public_key_text(), Purpose::Credentials, "[\"secret\"]");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(client->open(server.seal_public_key(), Purpose::Credentials, *sealed), "[\"secret\"]");
    EXPECT_EQ(client->open(server.seal_public_key(), Purpose::Save, *sealed).error(), "密文解不开");
    auto other = server::seal::ClientKey::generate();
    EXPECT_EQ(other->open(server.seal_public_key(), Purpose::Credentials, *sealed).error(), "密文解不开");

    auto empty = client->seal(server.seal_public_key(), Purpose::AttachmentSave, "");
    ASSERT_TRUE(empty);
    // 16 bytes are five groups of three, giving 20 digits, and one byte over, giving 2 more; no
    // padding is written.
    EXPECT_EQ(empty->size() - empty->find('.') - 1, 22u);  // the tag alone
}

// A key text that does not decode to 32 bytes gets the format error; one that does, but is no
// usable point, gets the other. Trailing "=" is tolerated in any number shown here.
TEST(Seal, ServerKeyTexts) {
    auto client = server::seal::ClientKey::from_secret(kClientSecret);
    const std::string key(kServerPublic);
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // 43 digits carry 258 bits for a 256-bit key, so the last two bits must be zero. The real key
    // ends in "Y" (011000); "H" (000111) leaves them set.
    const Case cases[] = {
        {key, ""},
        {key + "=", ""},
        {key + "===", ""},
        {"ZLEBsdC+WocEvQePmJUAH8A+jp+VIvGI3RKNmEbUhGY", "服务端加密公钥格式不对"},  // standard alphabet
        {server::seal::b64url_encode(std::string(31, 'k')), "服务端加密公钥格式不对"},
        {server::seal::b64url_encode(std::string(33, 'k')), "服务端加密公钥格式不对"},
        {key.substr(0, 42) + "H", "服务端加密公钥格式不对"},  // non-zero trailing bits
        {"", "服务端加密公钥格式不对"},
        {server::seal::b64url_encode(std::string(32, '\0')), "服务端加密公钥无效"},
        {server::seal::b64url_encode(std::string("\x01") + std::string(31, '\0')), "服务端加密公钥无效"},  // low order
    };
    for (const auto& c : cases) {
        auto r = client->seal(c.text, Purpose::Save, "x");
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

TEST(Seal, SealedTextForms) {
    auto client = server::seal::ClientKey::from_secret(kClientSecret);
    const auto& v = kVectors[1];
    const std::string good(v.sealed);
    auto dot = good.find('.');
    // The last case swaps the final digit for "A" (000000) or "Q" (010000). Both keep the two
    // spare bits zero, so the text still decodes and the failure comes from the tag, not from the
    // form check.
    const std::pair<std::string, std::string> cases[] = {
        {good.substr(0, dot) + good.substr(dot + 1), "密文格式不对"},            // no "."
        {good + "=", "密文格式不对"},                                             // padding
        {good.substr(0, dot) + "=." + good.substr(dot + 1), "密文格式不对"},
        {good + ".x", "密文格式不对"},                                            // a second "."
        {"AAECAwQFBgcICQo." + good.substr(dot + 1), "密文格式不对"},              // 11-byte nonce
        {good.substr(0, dot) + ".AAAA", "密文解不开"},                            // shorter than a tag
        {good.substr(0, good.size() - 1) + (good.back() == 'A' ? "Q" : "A"), "密文解不开"},  // altered tag
    };
    for (const auto& [text, error] : cases) {
        auto r = client->open(kServerPublic, v.purpose, text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
}

TEST(Seal, Base64) {
    EXPECT_EQ(server::seal::b64url_encode(""), "");
    // The bits 11111011 11111111 split into 62, 63 and 60 (the last filled up with two zeros),
    // which hits both digits where this alphabet differs from the standard one.
    EXPECT_EQ(server::seal::b64url_encode("\xfb\xff"), "-_8");
    EXPECT_EQ(server::seal::b64url_decode("-_8"), "\xfb\xff");
    // The one-byte string is built by count, since a plain "\0" literal would be read as an empty
    // string.
    EXPECT_EQ(server::seal::b64url_decode("AA"), std::string(1, '\0'));
    EXPECT_FALSE(server::seal::b64url_decode("AB"));   // bits left over that are not zero
    // One digit holds six bits, too few for a byte.
    EXPECT_FALSE(server::seal::b64url_decode("A"));
    // The decoder itself takes no padding, although a server key text may carry it.
    EXPECT_FALSE(server::seal::b64url_decode("AA=="));
    EXPECT_FALSE(server::seal::b64url_decode("+/8"));
}

}  // namespace
}  // namespace tidepost

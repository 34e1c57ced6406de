// The seal cipher's reading side: a sealed text from the gateway (any
// bytes) opens or fails with the cipher's own words; Base64 decoding takes
// only the canonical form (what it takes, encoding gives back); a key text
// decodes to 32 bytes or fails; and sealing the input then opening it
// gives the input back.
//
// Input: the first byte picks the purpose, the rest is the text.
#include "check.hpp"

#include "server/seal.hpp"

#include <string>

using tidepost::fuzz::require;
namespace seal = tidepost::server::seal;

namespace {

constexpr std::string_view kServerPublic = "ZLEBsdC-WocEvQePmJUAH8A-jp-VIvGI3RKNmEbUhGY";

const seal::ClientKey& client() {
    static const seal::ClientKey key = [] {
        seal::Key secret{};
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
        return std::move(*seal::ClientKey::from_secret(secret));
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto purpose = static_cast<seal::Purpose>(data[0] % 4);
    auto text = tidepost::fuzz::text(data + 1, size - 1);

    auto opened = client().open(kServerPublic, purpose, text);
    if (!opened) require(opened.error() == "密文格式不对" || opened.error() == "密文解不开", "a refusal in the cipher's words");

    if (auto bytes = seal::b64url_decode(text)) require(seal::b64url_encode(*bytes) == text, "only canonical Base64 decodes");
    if (auto key = seal::decode_key(text); !key) require(key.error() == "服务端加密公钥格式不对", "a key refusal in its words");

    auto sealed = client().seal(kServerPublic, purpose, text);
    require(sealed.has_value(), "any text seals");
    auto back = client().open(kServerPublic, purpose, *sealed);
    require(back && *back == text, "a sealed text opens to what was sealed");
    auto other = client().open(kServerPublic, static_cast<seal::Purpose>((data[0] + 1) % 4), *sealed);
    require(!other, "a text sealed for one purpose does not open for another");
    return 0;
}

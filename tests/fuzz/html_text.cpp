// The text of a message that has only an HTML body, read by the walk over
// the HTML parser's tree: any HTML (sent base64-encoded in a message of
// its own, so that the bytes arrive as they are) gives a text, and that
// text is valid UTF-8 whatever the nesting.
#include "check.hpp"

#include "core/util.hpp"
#include "mail/wire/parse.hpp"

#include <openssl/evp.h>

#include <string>

using tidepost::fuzz::require;
namespace parse = tidepost::mail::wire::parse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), data, static_cast<int>(size))));
    std::string raw =
        "From: a@example.com\r\nTo: b@example.com\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    for (std::size_t i = 0; i < encoded.size(); i += 76) raw.append(encoded, i, 76).append("\r\n");
    auto e = parse::parse(raw);
    require(e.has_value(), "a message with an HTML body parses");
    require(e->body_html.has_value() || size == 0, "the HTML body is kept");
    require(tidepost::core::util::utf8_valid(e->body_text), "the text of the HTML is valid UTF-8");
    return 0;
}

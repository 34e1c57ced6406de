// The mail image proxy behind the scheme "tidepost-img": displayed mail
// loads its plain-http images through it, so the page never fetches them.
#pragma once

#include "api/http.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tidepost::mail_image {

// The whole answer for one request of the scheme (only its URI is read).
// Never fails: a refused address is 400, a failed fetch 502. Blocks while
// it fetches, so it runs on a blocking worker.
api::http::Response serve(const api::http::Request& request);

// The proxy address of a plain-http image: "tidepost-img://localhost/?u="
// followed by the form-encoded address.
std::string proxied(std::string_view address);

// An answer with that status, no headers and an empty body.
api::http::Response status(std::uint16_t code);

}  // namespace tidepost::mail_image

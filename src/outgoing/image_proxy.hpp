// The mail image proxy behind the scheme "tidepost-img": displayed mail
// loads its plain-http images through it, so the page never fetches them.
// (The address rule that points images here is mail::wire::html::proxied.)
#pragma once

#include "api/http.hpp"

#include <cstdint>
#include <functional>

namespace tidepost::outgoing::image_proxy {

// The whole answer for one request of the scheme (only its URI is read).
// Never fails: a refused address is 400, a failed fetch 502. Blocks while
// it fetches, so it runs on a blocking worker.
api::http::Response serve(const api::http::Request& request);

// The scheme handler for a shell whose callback must return at once: the
// answer is delivered later through `respond`, exactly once, from the pool.
void handle(api::http::Request request, std::function<void(api::http::Response)> respond);

// An answer with that status, no headers and an empty body.
api::http::Response status(std::uint16_t code);

}  // namespace tidepost::outgoing::image_proxy

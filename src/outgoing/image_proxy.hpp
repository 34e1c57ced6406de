// The mail image proxy behind the scheme "tidepost-img": displayed mail
// loads its plain-http images through it, so the page never fetches them.
// (The address rule that points images here is mail::wire::html::proxied.)
// A mail must not reach this computer or its network through it: every
// connection, redirects included, goes only to a public address, or to a
// host named in the mail side's local-hosts setting, and never to the
// program's own listening sockets; proxies named in the
// environment are not used. Its answers are images only, never pages
// (nosniff, and a sandbox for anything opened as a document).
#pragma once

#include "api/http.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::outgoing::image_proxy {

// The whole answer for one request of the scheme (only its URI is read).
// Never fails: a refused address is 400, a failed fetch 502. Blocks while
// it fetches, so it runs on a blocking worker.
api::http::Response serve(const api::http::Request& request);

// The scheme handler for a shell whose callback must return at once: the
// answer is delivered later through `respond`, exactly once, from the pool.
// Fetches take turns (image_queue.hpp): a few per host, a few in all.
void handle(api::http::Request request, std::function<void(api::http::Response)> respond);

// An answer with that status, no headers and an empty body.
api::http::Response status(std::uint16_t code);

// The image address a proxy URI asks for: the first "u" of its query, an
// absolute http address with a host, in its normalised form. None when the
// request is to be refused (400).
std::optional<std::string> requested_address(std::string_view uri);

// The upstream Content-Type as passed on: the header as received when it
// is visible ASCII (0x20 to 0x7E) and tabs, else empty.
std::string passed_content_type(std::string_view header);

// Whether a passed content type names an image ("image/" in any case).
bool is_image(std::string_view content_type);

// Where and how long the proxy may fetch; process-wide so tests can let it
// reach a loopback server and shorten the wait.
struct Policy {
    // Whether a connection for `host` may go to `address`. Empty: the
    // default rule (`default_admit`).
    std::function<bool(std::string_view host, const sockaddr* address, socklen_t length)> admit;
    std::chrono::milliseconds time_limit{20'000};  // the whole exchange, redirects included
};
Policy policy();
void set_policy(Policy p);

// Never a socket this program listens on (own_listeners::reaches); then a
// host named in the mail transport's local hosts (lower case), else only a
// public address (mail::wire::imap::is_public).
bool default_admit(std::string_view host, const sockaddr* address, socklen_t length);

// The address part of that rule alone: a configured local host, else only a
// public address. For fetches the page cannot steer (the update packages),
// where the program's own sockets are no risk.
bool address_admit(std::string_view host, const sockaddr* address, socklen_t length);

}  // namespace tidepost::outgoing::image_proxy

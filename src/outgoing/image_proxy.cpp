#include "outgoing/image_proxy.hpp"

#include "core/rt.hpp"

namespace tidepost::outgoing::image_proxy {

api::http::Response status(std::uint16_t code) { return api::http::Response{code, {}, {}}; }

api::http::Response serve(const api::http::Request& request) {
    (void)request;
    // The fetch comes with the outgoing-mail work; until then every image
    // counts as a failed fetch.
    return status(502);
}

void handle(api::http::Request request, std::function<void(api::http::Response)> respond) {
    core::rt::post([request = std::move(request), respond = std::move(respond)] { respond(serve(request)); });
}

}  // namespace tidepost::outgoing::image_proxy

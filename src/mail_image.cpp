#include "mail_image.hpp"

namespace tidepost::mail_image {

std::string proxied(std::string_view address) {
    return "tidepost-img://localhost/?u=" + api::http::urlencoded_serialize(address);
}

api::http::Response status(std::uint16_t code) { return api::http::Response{code, {}, {}}; }

api::http::Response serve(const api::http::Request& request) {
    (void)request;
    // The fetch comes with the outgoing-mail work; until then every image
    // counts as a failed fetch.
    return status(502);
}

}  // namespace tidepost::mail_image

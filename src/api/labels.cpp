#include "api/labels.hpp"

#include "api/shell.hpp"

namespace tidepost::api::labels {

std::expected<void, http::ApiError> require_visible(const remote::Remote& remote, std::string_view id) {
    (void)remote;
    if (!shell::is_uuid(id)) return {};
    // The catalogue and its member-only labels arrive with the label work;
    // until then no label can hide an e-mail.
    return {};
}

}  // namespace tidepost::api::labels

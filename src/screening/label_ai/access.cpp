/*
 * Chains two checks and hands back the Remote of the first, so that a route gets its server access
 * only after both have passed.
 */
#include "screening/label_ai/access.hpp"

#include "screening/records.hpp"
#include "screening/label_ai/helpers.hpp"

#include <string>

namespace tidepost::screening::label_ai {

std::expected<account::remote::Remote, api::http::ApiError> manager_with_app(const core::state::AppState& state) {
    auto remote = manager(state);
    if (!remote) return remote;
    // Asked only once the manager check has passed, on the Remote it gave; a failed read is
    // returned as an error, not as "off".
    auto on = records::app_enabled(*remote);
    if (!on) return std::unexpected(std::move(on.error()));
    if (!*on) return std::unexpected(api::http::ApiError(403, std::string(kAppOff)));
    return remote;
}

}  // namespace tidepost::screening::label_ai

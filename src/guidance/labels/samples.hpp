// The team's mail that label design hands to its AI workflows: the newest
// e-mails and one chosen e-mail, each only when the caller may see it by
// its labels, so that no AI answer shows a caller mail hidden from them.
#pragma once

#include "account/remote.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace tidepost::guidance::label_design {

// The team's newest e-mails that are not deleted (at most `limit`, newest
// first) with the sample columns, less those the catalogue hides from the
// caller.
std::expected<std::vector<nlohmann::json>, api::http::ApiError> visible_recent(const account::remote::Remote& remote,
                                                                               const labels::catalog::Catalog& catalog,
                                                                               std::size_t limit);

// The team's e-mail `id` (not deleted) with the sample columns; none when
// there is no such e-mail or the catalogue hides it from the caller.
std::expected<std::optional<nlohmann::json>, api::http::ApiError> visible_email(const account::remote::Remote& remote,
                                                                                const labels::catalog::Catalog& catalog,
                                                                                std::string_view id);

}  // namespace tidepost::guidance::label_design

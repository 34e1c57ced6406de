// GET /api/mail-workflows: everything a workflow screen needs in one answer
// (workflows with their webhook channels, members, webhook options, IM
// platform states, matching inputs over a sample of recent mail), or with
// "view=labels" only which label keys each rule of the space uses.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string_view>
#include <vector>

namespace tidepost::workflows {

api::http::Result list(const core::state::AppState& state, const api::http::Req& req,
                       const account::remote::Remote* as = nullptr);

// The rule rows of the space (the workflows in the personal space, the
// enabled assignment rules naming labels in a team space) and its catalogue,
// read side by side.
struct LabelUsage {
    std::expected<std::vector<nlohmann::json>, api::http::ApiError> rules;
    std::expected<labels::catalog::Catalog, api::http::ApiError> catalog;
};
LabelUsage label_usage(const account::remote::Remote& remote);

// Rows of `email_messages` of the caller's team with `columns`, newest
// first, at most 2000, within `days` days (none for 0).
std::expected<std::vector<nlohmann::json>, api::http::ApiError> sample_emails(const account::remote::Remote& remote,
                                                                            std::string_view columns, int days);

}  // namespace tidepost::workflows

// GET /api/works/{id}: everything the work page shows of one work: its
// completed view with the summary of its newest e-mail, the linked e-mails
// newest first, the timeline newest first, and the attachments a user would
// call attachments. The server is read in two stages; within each the
// independent reads run at the same time on threads that end with the stage.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::works {

using RowsResult = std::expected<std::vector<nlohmann::json>, api::http::ApiError>;

// The result of a reader thread, or 500 "{label}崩溃了" when it crashed.
RowsResult joined(std::future<RowsResult>& handle, std::string_view label);

// Whether a user would call this attachment row an attachment (not an inline image).
bool is_listed_attachment(const nlohmann::json& attachment);

// The listed attachments of the e-mails, those of the newest e-mails first, at most 100.
std::expected<std::vector<nlohmann::json>, api::http::ApiError> work_attachments(
    const account::remote::Remote& remote, const std::vector<nlohmann::json>& emails);

// The branches of the detail that run on their own threads; the program's
// own by default, others in tests.
struct DetailBranches {
    std::function<RowsResult(const account::remote::Remote&, const std::string& work_id)> links;
    std::function<RowsResult(const account::remote::Remote&, const std::string& work_id)> timeline;
    std::function<nlohmann::json(const account::remote::Remote&, const nlohmann::json& row, std::int64_t now)> view;
    std::function<std::map<std::string, std::string>(const account::remote::Remote&, const std::vector<std::string>&)>
        names;
};
DetailBranches detail_branches(const core::state::AppState& state, std::string_view lang);

api::http::Result detail(const core::state::AppState& state, std::string_view id, std::string_view lang);
api::http::Result detail_with(const core::state::AppState& state, std::string_view id, const DetailBranches& branches);

}  // namespace tidepost::works

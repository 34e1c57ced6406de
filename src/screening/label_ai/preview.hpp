// Label classifications that write nothing: which labels some stored
// e-mails would get from a candidate catalogue (a chosen part of the
// enabled labels, some with a rewritten description), and the label test
// of the e-mail labels page, where a manager types a sample mail and sees
// which labels the classify workflow gives it and why.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::screening::label_ai {

inline constexpr std::size_t kPreviewLimit = 15;

// One entry per used id (the first 15, repeats kept): none when nothing was
// decided for that e-mail, else its settled keys (possibly none).
using PreviewKeys = std::vector<std::optional<std::vector<std::string>>>;

std::expected<PreviewKeys, api::http::ApiError> preview_label_keys(const core::state::AppState& state,
                                                                   const account::remote::Remote& remote,
                                                                   const std::vector<std::string>& email_ids,
                                                                   const std::vector<std::string>& label_keys,
                                                                   const std::map<std::string, std::string>& rewrites);

// POST /api/email-labels/test: {"subject", "body"} → {"labels": [{"key",
// "name", "reason"}], "note"}. Managers only, with the smart-classification
// app on.
api::http::Result test(const api::http::Req& req, const core::state::AppState& state);

}  // namespace tidepost::screening::label_ai

// The atomic apply of catalogue operations: the agreed list checked again
// against the catalogue as it is now and against the catalogue the
// discussion started from, ordered, and applied by one server function
// together with the labels of the e-mail the discussion was about, all or
// nothing; then the team's stored mail is queued to be sorted again.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace tidepost::guidance::label_design {

inline constexpr std::string_view kApplyFunction = "apply_email_label_structure_adjustment";
inline constexpr const char* kNotApplied = "结构调整没有生效，目录和当前邮件均未修改，请重试";
// A call that got no answer while the catalogue changed meanwhile.
inline constexpr const char* kChangedUnanswered = "分类目录已经变了，这次结构调整可能已经生效，请先重新载入分类再看";

// The answer of a server reply whose "ok" is true, missing values given
// their defaults ("applied" the number of operations sent).
nlohmann::json applied_answer(const nlohmann::json& reply, std::size_t sent);

// The refusal of a server reply whose "ok" is not true, from its "error".
api::http::ApiError refusal(const nlohmann::json& reply);

// POST /api/email-labels/adjust/apply.
api::http::Result adjust_apply(const api::http::Req& req, const core::state::AppState& state);

}  // namespace tidepost::guidance::label_design

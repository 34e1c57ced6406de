// The rule chat of one label: a manager talks with the AI about the label's
// description and examples, given the corrections filed as evidence against
// it. A turn whose AI answer holds a ready draft for this label saves the
// draft as the label's open rule suggestion, guarded by the version read
// before the AI call; the turn shows the draft only when exactly that draft
// is stored at the next revision, and otherwise answers that the material
// changed meanwhile.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tidepost::guidance::label_design {

inline constexpr const char* kOptimizeStale =
    "生成期间分类规则或纠错素材发生了变化，未保存这版草稿。请按最新内容重新生成。";

// The examples of a draft: the lines of `current`, then `proposed`, each
// trimmed, empty ones and repeats dropped, the first 10 kept, normalised as
// a label's examples and cut to 2000 characters.
std::string merge_examples(std::string_view current, const std::vector<std::string>& proposed);

// The chat of a turn: messages with role "user" or "assistant" and a text
// content that is not blank, the content trimmed and cut to 500
// characters; the last 18 of them. Others are dropped.
nlohmann::json optimize_messages(const nlohmann::json& messages);

// POST /api/email-labels/{key}/optimize.
api::http::Result optimize(const api::http::Req& req, const core::state::AppState& state, std::string_view key);

}  // namespace tidepost::guidance::label_design

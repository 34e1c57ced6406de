// The small pieces every label AI feature shares: the compact e-mail handed
// to label workflows, the manager gate of label AI operations, text cuts,
// the enabled part of a catalogue, the query of a team's live e-mails and
// catalogue snapshots ordered by key.
#pragma once

#include "account/remote.hpp"
#include "core/state.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::screening::label_ai {

// The columns a sample is made from.
inline constexpr std::string_view kSampleColumns = "id,sender_name,sender_address,subject,ai_summary,body_preview,ai_labels";

// {"id", "sender_name", "sender_address", "ai_summary", "body_preview"}
// copied from the row (null when missing) and "subject" as text.
nlohmann::json sample(const nlohmann::json& row);

// The caller's server access when the caller manages the team; 403
// "只读成员不能执行这项 AI 分类操作" (no code) for every other role.
std::expected<account::remote::Remote, api::http::ApiError> manager(const core::state::AppState& state);

// The text trimmed, then at most its first `n` characters.
std::string cut(std::string_view text, std::size_t n);

// A JSON number as a non-negative whole number: negatives and non-finite
// values 0, fractions rounded down, values beyond the unsigned 64-bit range
// its maximum; any other value 0.
std::uint64_t whole_number(const nlohmann::json& value);

// The enabled labels, in catalogue order.
labels::catalog::Catalog enabled(labels::catalog::Catalog labels);

// The team's e-mails that are not in the trash.
server::serverdb::Query team_emails(const account::remote::Remote& remote);

// The values ordered by their keys (bytes, stable).
std::vector<nlohmann::json> compact(std::vector<std::pair<std::string, nlohmann::json>> pairs);

}  // namespace tidepost::screening::label_ai

// The answer of the screening workflow made clean: the AI may wrap its JSON
// in a code fence or prose, break lines inside strings, write values in the
// wrong case or type, or give scores out of range. `normalize_analysis`
// turns whatever came into an `Analysis` whose every member is within its
// bounds, or fails when no JSON object can be read at all. Pure.
#pragma once

#include "api/http.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::screening::analysis {

// A label the AI proposes when none of the catalogue fits.
struct NewLabel {
    std::string name;         // 1 to 20 characters, no commas
    std::string description;  // at most 500 characters
};

struct Analysis {
    std::vector<std::string> labels;  // catalogue keys, at most 3
    std::string importance = "medium";
    double importance_score = 0.5;    // 0 to 1
    std::optional<std::string> action_type;
    std::optional<std::string> enforcement;
    std::string summary;              // at most 2000 characters
    std::string reason;               // at most 2000 characters
    std::optional<std::string> enforce_deadline;  // YYYY-MM-DD
    std::optional<NewLabel> new_label;
    std::optional<nlohmann::json> work;           // {"title", "nextStep", "dueDate"}
};

// Text cuts of the analysis, in characters.
inline constexpr std::size_t kTextLimit = 2000;
inline constexpr std::size_t kLabelNameLimit = 20;
inline constexpr std::size_t kLabelDescriptionLimit = 500;
// The score of a hosted-mail provider's notice that it held a message back.
inline constexpr double kInterceptionScore = 0.15;

// `source` is the e-mail as the AI saw it (sender, subject, body), used to
// recognise interception notices; empty for none. Fails with 502 "AI 未返回有
// 效 JSON" when the answer holds no readable JSON object.
std::expected<Analysis, api::http::ApiError> normalize_analysis(const nlohmann::json& answer, std::string_view source,
                                                                const labels::catalog::Catalog& catalog);

// The work item of a personal space's answer, or none when it says nothing.
std::optional<nlohmann::json> normalize_work(const nlohmann::json& work);

// The value itself when it is a valid calendar date written YYYY-MM-DD.
std::optional<std::string> date_only(const nlohmann::json& value);

// Whether the e-mail text is a provider's notice of a held-back message.
bool is_interception_notice(std::string_view source);

// The answer object read out of a workflow answer (an object, or a text
// holding one in a fence, in prose or with raw line breaks in strings).
std::optional<nlohmann::json> answer_object(const nlohmann::json& answer);

}  // namespace tidepost::screening::analysis

// What the attachment AI workflows answer, made fit to store: the
// analysis columns of a shared attachment row from the analysis
// workflow's answer, and the text kept from a vision reply (line ends made
// line feeds, control characters dropped, trimmed, cut at 40,000
// characters with a marker, never inside a character). Gateway answers are
// outside input: every member is read by type and bounded here.
#pragma once

#include "attachments/read/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::attachments {

using read::kMaxText;

// The analysis columns of the server row from the workflow's answer:
// "analysis_labels" (the first 5 text labels), "analysis_summary" (3000
// characters; "附件分析完成" when not text), "analysis_risk_level" (one of
// "low", "medium", "high", "critical", else null), "analysis_entities" (an
// object, else {}) and "analysis_reason" (3000 characters, else null).
nlohmann::json analysis_columns(const nlohmann::json& answer);

// Every character but the control characters (U+0000..U+001F and
// U+007F..U+009F), tab and line feed kept.
std::string clean_vision_text(std::string_view text);

// The text of a vision reply as it is stored: line ends made line feeds,
// control characters dropped, trimmed, none for nothing or the no-text
// marker; over 40,000 characters, or when the reply says it was cut, its
// first 39,977 characters, a line feed and the cut marker (`cut` true).
struct VisionText {
    std::string text;
    bool cut = false;
};
std::optional<VisionText> vision_text(const nlohmann::json& reply);

// The marker a cut vision text ends with (after a line feed).
inline constexpr std::string_view kCutMarker = "〔以下未识别完：AI 单次输出长度到了上限〕";

}  // namespace tidepost::attachments

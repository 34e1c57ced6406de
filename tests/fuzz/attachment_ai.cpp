// The answers of the attachment AI workflows as the program stores them:
// any gateway answer through the analysis columns and the vision text.
// The columns stay within their bounds (at most 5 text labels, texts of at
// most 3000 characters, a known risk level or none, an object of
// entities); the vision text is valid UTF-8 of at most 40,000 characters
// with no carriage return or other control character but tab and line
// feed, and ends with the marker when it was cut.
#include "check.hpp"

#include "api/http.hpp"
#include "attachments/answers.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

using tidepost::fuzz::require;
namespace util = tidepost::core::util;
namespace att = tidepost::attachments;
using nlohmann::json;

namespace {

void check_columns(const json& answer) {
    const auto c = att::analysis_columns(answer);
    require(c.size() == 5, "five analysis columns");
    const auto& labels = c["analysis_labels"];
    require(labels.is_array() && labels.size() <= 5, "at most five labels");
    for (const auto& l : labels) require(l.is_string(), "labels are texts");
    require(c["analysis_summary"].is_string(), "a summary text");
    require(util::char_length(c["analysis_summary"].get<std::string>()) <= 3000, "a summary of at most 3000 characters");
    const auto& reason = c["analysis_reason"];
    require(reason.is_null() || (reason.is_string() && util::char_length(reason.get<std::string>()) <= 3000),
            "a reason of at most 3000 characters or none");
    const auto& risk = c["analysis_risk_level"];
    require(risk.is_null() || risk == "low" || risk == "medium" || risk == "high" || risk == "critical", "a known risk level");
    require(c["analysis_entities"].is_object(), "entities as an object");
}

void check_vision(const json& reply) {
    const auto kept = att::vision_text(reply);
    if (!kept) return;
    const auto& t = kept->text;
    require(!t.empty(), "a kept text is not empty");
    require(util::utf8_valid(t), "the cut never splits a character");
    require(util::char_length(t) <= att::kMaxText, "at most 40000 characters");
    require(!kept->cut || t.ends_with(att::kCutMarker), "a cut text ends with the marker");
    const auto body = kept->cut ? std::string_view(t).substr(0, t.size() - att::kCutMarker.size()) : std::string_view(t);
    require(att::clean_vision_text(body) == body, "no control character but tab and line feed");
    require(body.find('\r') == std::string_view::npos, "no carriage return");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = tidepost::fuzz::text(data, size);
    // a JSON answer as the gateway sends it, else the bytes as a reply's text
    json answer = tidepost::api::http::read_json(text).value_or(json(util::utf8_lossy(text)));
    check_columns(answer);
    check_vision(answer);
    check_vision(json{{"text", util::utf8_lossy(text)}, {"truncated", size % 2 == 1}});
    return 0;
}

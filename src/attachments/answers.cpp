/*
 * Turns two kinds of AI reply into values that fit storage. analysis_columns reads each member it
 * needs by type and puts a default or null in place of one that does not fit. vision_text converts
 * line ends, runs clean_vision_text, trims, and then decides whether there is text at all and
 * whether it must be cut.
 */
#include "attachments/answers.hpp"

#include "core/util.hpp"

namespace tidepost::attachments {

namespace {

using nlohmann::json;

// The text kept before the line feed and the 22-character marker.
constexpr std::size_t kCutKeep = kMaxText - 23;

}  // namespace

json analysis_columns(const json& answer) {
    // A lasting null to return by reference for a missing member; a temporary would dangle.
    static const json kNone;
    const auto member = [&](const char* name) -> const json& {
        if (!answer.is_object()) return kNone;
        const auto it = answer.find(name);
        return it == answer.end() ? kNone : *it;
    };
    json labels = json::array();
    if (const auto& l = member("labels"); l.is_array())
        for (const auto& item : l) {
            // Items that are not text do not use up the limit: "a", 1, "b" keeps both texts.
            if (labels.size() == 5) break;
            if (item.is_string()) labels.push_back(item);
        }
    const auto cut = [](const json& v, std::size_t max) {
        return v.is_string() ? json(core::util::char_prefix(v.get_ref<const std::string&>(), max)) : json();
    };
    json summary = cut(member("summary"), 3000);
    if (summary.is_null()) summary = "附件分析完成";
    json risk;
    // The match is exact, so "High" leaves the level null.
    if (const auto& r = member("risk_level"); r == "low" || r == "medium" || r == "high" || r == "critical") risk = r;
    const auto& entities = member("entities");
    return {{"analysis_summary", std::move(summary)},
            {"analysis_labels", std::move(labels)},
            {"analysis_risk_level", std::move(risk)},
            {"analysis_entities", entities.is_object() ? entities : json::object()},
            {"analysis_reason", cut(member("reason"), 3000)}};
}

std::string clean_vision_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, n] = core::util::next_char(text, i);
        const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
        if (!control || cp == U'\t' || cp == U'\n') out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::optional<VisionText> vision_text(const json& reply) {
    std::string raw;
    bool truncated = false;
    if (reply.is_object()) {
        if (const auto t = reply.find("text"); t != reply.end() && t->is_string()) raw = t->get<std::string>();
        if (const auto c = reply.find("truncated"); c != reply.end()) truncated = *c == json(true) || *c == json("true");
    }
    std::string lines;
    // Must come before the cleaning, which would drop a carriage return instead of making it a
    // line feed.
    core::util::append_unix_lines(lines, raw);
    auto text = std::string(core::util::trim(clean_vision_text(lines)));
    if (text.empty() || text == "〔没有文字〕" || text == "〔没有文字〕." || text == "〔没有文字〕。") return std::nullopt;
    const bool cut = truncated || core::util::char_length(text) > kMaxText;
    if (!cut) return VisionText{std::move(text), false};
    // 39,977 characters, the line feed and the 22-character marker make exactly 40,000. A reply of
    // 100 characters flagged as truncated keeps them all and still gets the marker.
    auto kept = core::util::char_prefix(text, kCutKeep);
    kept += '\n';
    kept += kCutMarker;
    return VisionText{std::move(kept), true};
}

}  // namespace tidepost::attachments

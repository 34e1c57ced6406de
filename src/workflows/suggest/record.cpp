/*
 * Turns untrusted JSON into a Suggestion whose fields can be used without further checks, and
 * holds the small routines around it. clean_suggestion reads members in either naming style, so
 * what draft and present write can be read back by it. Texts go through clean_text, and ids and
 * channels must also be found in the CheckContext. The channel lists that notify_options builds
 * have the form that context expects. No state is kept between calls.
 */
#include "workflows/suggest/record.hpp"

#include "core/page_text.hpp"
#include "core/util.hpp"
#include "workflows/fields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace tidepost::workflows::suggest {

using nlohmann::json;
using core::page_text::js_trim;
using core::page_text::slice_utf16;

namespace {

// The snake-case member, else (when missing or null) the camel-case one.
const json& either(const json& object, const char* snake, const char* camel) {
    // A snake-case member that is present but of the wrong type still wins; only null falls
    // through to the other name. The result is a reference, so the object must outlive it.
    const auto& first = api::http::member_or_null(object, snake);
    return first.is_null() ? api::http::member_or_null(object, camel) : first;
}

constexpr std::array<std::string_view, 5> kChannels = {"auto", "cairn", "wecom", "feishu", "dingtalk"};

}  // namespace

json Suggestion::draft() const {
    return {{"name", name},
            {"label_keys", label_keys},
            {"assignee_profile_id", assignee_profile_id},
            {"notify_via", notify_via},
            {"position", position},
            {"reason", reason},
            {"assignee_reason", assignee_reason}};
}

json Suggestion::present() const {
    return {{"name", name},
            {"labelKeys", label_keys},
            {"assigneeProfileId", assignee_profile_id},
            {"notifyVia", notify_via},
            {"position", position},
            {"reason", reason},
            {"assigneeReason", assignee_reason}};
}

// Builds the joined text character by character and lets a run of white space add a single blank,
// so " a \n\n b " becomes " a b " and, once trimmed, "a b".
std::string clean_text(const json& value, std::size_t limit) {
    if (!value.is_string()) return {};
    const auto& text = value.get_ref<const std::string&>();
    std::string joined;
    joined.reserve(text.size());
    bool in_space = false;
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, n] = core::util::next_char(text, i);
        // U+FEFF is tested by itself and treated as white space, as JavaScript's trim does.
        if (cp == 0xFEFF || core::util::is_space(cp)) {
            if (!in_space) joined += ' ';
            in_space = true;
        } else {
            // Copies all n bytes of the character, so a multi-byte one is never split.
            joined.append(text, i, n);
            in_space = false;
        }
        i += n;
    }
    return slice_utf16(js_trim(joined), limit);
}

// Only a value that is not an object or an unknown assignee rejects the whole suggestion. Every
// other field has a fallback: the focus label, "auto", the label's name, "last" or an empty
// reason.
std::optional<Suggestion> clean_suggestion(const json& value, const CheckContext& checks) {
    if (!value.is_object()) return std::nullopt;
    Suggestion s;
    s.assignee_profile_id = clean_text(either(value, "assignee_profile_id", "assigneeProfileId"), 100);
    // The iterator is kept because the assignee's channel list is needed again for notify_via.
    auto options = checks.channel_options.find(s.assignee_profile_id);
    if (options == checks.channel_options.end()) return std::nullopt;

    const auto& keys = either(value, "label_keys", "labelKeys");
    if (keys.is_array())
        for (const auto& k : keys) {
            auto key = clean_text(k, 100);
            // Unknown keys and repeats are skipped without failing the rest, and the limit of 50
            // counts only the keys kept.
            if (key.empty() || !checks.valid_label_keys.contains(key)) continue;
            if (std::find(s.label_keys.begin(), s.label_keys.end(), key) != s.label_keys.end()) continue;
            s.label_keys.push_back(std::move(key));
            if (s.label_keys.size() == 50) break;
        }
    if (s.label_keys.empty()) s.label_keys.push_back(checks.label_key);

    // A channel must be a known name and also open to this assignee. The text is compared exactly,
    // without trimming, so " wecom" falls back to "auto".
    s.notify_via = "auto";
    if (const auto& via = either(value, "notify_via", "notifyVia"); via.is_string()) {
        const auto& v = via.get_ref<const std::string&>();
        const auto& open = options->second;
        if (std::find(kChannels.begin(), kChannels.end(), v) != kChannels.end() &&
            std::find(open.begin(), open.end(), v) != open.end())
            s.notify_via = v;
    }

    s.name = clean_text(api::http::member_or_null(value, "name"), 80);
    if (s.name.empty()) s.name = slice_utf16(checks.label_name, 80);
    // Only the exact text "first" counts; a missing, misspelt or non-text position becomes "last".
    s.position = api::http::member_or_null(value, "position") == json("first") ? "first" : "last";
    s.reason = clean_text(api::http::member_or_null(value, "reason"), 300);
    s.assignee_reason = clean_text(either(value, "assignee_reason", "assigneeReason"), 200);
    return s;
}

// Skipped elements do not count towards the four, so ["", 5, " ok "] gives just "ok".
std::vector<std::string> clean_replies(const json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& r : value) {
        if (!r.is_string()) continue;
        auto trimmed = js_trim(r.get_ref<const std::string&>());
        if (trimmed.empty()) continue;
        out.push_back(slice_utf16(trimmed, 30));
        if (out.size() == 4) break;
    }
    return out;
}

// With priorities 25 and 40, "first" gives 15 and "last" gives 50, before the cap. With a smallest
// of 5, "first" would give -5 and is raised to 0.
json priority_for(std::string_view position, const std::vector<double>& priorities) {
    double p = 10;
    if (!priorities.empty()) {
        if (position == "first")
            p = std::max(0.0, *std::min_element(priorities.begin(), priorities.end()) - 10);
        else
            p = *std::max_element(priorities.begin(), priorities.end()) + 10;
    }
    // A created workflow may not sit above the cap, so neither may its suggestion.
    p = std::min(p, static_cast<double>(kMaxPriority));
    // Without this a priority of 50 would be written as 50.0. Doubles below 9e15 hold whole
    // numbers exactly, so the cast loses nothing.
    if (std::trunc(p) == p && std::fabs(p) < 9e15) return static_cast<std::int64_t>(p);
    return p;
}

// "auto" is always present, so a candidate's list is never empty. The "enabled" and "cairnBound"
// flags must be the JSON value true, whereas an account counts as soon as it is not null, whatever
// it holds.
std::vector<std::string> notify_options(const json& member, const json& platforms, bool cairn) {
    std::vector<std::string> out{"auto"};
    if (cairn && api::http::member_or_null(member, "cairnBound") == json(true)) out.emplace_back("cairn");
    const auto& accounts = api::http::member_or_null(member, "accounts");
    for (const char* provider : {"feishu", "dingtalk", "wecom"}) {
        const auto& platform = api::http::member_or_null(platforms, provider);
        if (api::http::member_or_null(platform, "enabled") != json(true)) continue;
        if (api::http::member_or_null(accounts, provider).is_null()) continue;
        out.emplace_back(provider);
    }
    return out;
}

// Rows where the member is missing, not a text or empty are left out, so no count in the result is
// zero.
std::map<std::string, std::size_t> count_by(const std::vector<json>& rows, const char* name) {
    std::map<std::string, std::size_t> out;
    for (const auto& row : rows)
        if (const auto* v = api::http::text_member(row, name); v && !v->empty()) ++out[*v];
    return out;
}

api::http::Resp reject(std::string_view lang, std::uint16_t status, std::string_view zh, std::string_view en) {
    return api::http::Resp::json({{"error", core::page_text::text(lang, zh, en)}}, status);
}

}  // namespace tidepost::workflows::suggest

// One AI-drafted mail workflow after cleaning, and the small routines that
// make one out of anything that may carry it (the AI's answer, a cached
// row, the draft the page sends back): the cleaning of its texts, of the
// quick replies offered for the next chat turn, the priority the new
// workflow gets, the channels on which a member can be told of a run, a
// counter over rows and the plain refusal answer.
#pragma once

#include "api/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::workflows::suggest {

// What a suggestion is checked against, built once per request.
struct CheckContext {
    std::string label_key;   // the label the suggestion is for
    std::string label_name;
    std::set<std::string, std::less<>> valid_label_keys;  // keys of the enabled labels
    // candidate profile id to its channels, in `notify_options` order
    std::map<std::string, std::vector<std::string>, std::less<>> channel_options;
};

// A cleaned suggestion; every member holds a valid value.
struct Suggestion {
    std::string name;                     // at most 80 UTF-16 units
    std::vector<std::string> label_keys;  // 1 to 50 keys of enabled labels
    std::string assignee_profile_id;      // a candidate of the check context
    std::string notify_via;               // one the assignee can use
    std::string reason;                   // at most 300 units
    std::string assignee_reason;          // at most 200 units
    std::string position;                 // "first" or "last"

    // The snake-case form sent to the AI and kept in the audit record.
    nlohmann::json draft() const;
    // The page's form, also what the shared cache stores.
    nlohmann::json present() const;
};

// A JSON string as one clean line: white-space runs made one blank,
// trimmed, cut to `limit` UTF-16 units; anything else gives "".
std::string clean_text(const nlohmann::json& value, std::size_t limit);

// A valid suggestion out of `value`, or none (not an object, or its
// assignee is not a candidate).
std::optional<Suggestion> clean_suggestion(const nlohmann::json& value, const CheckContext& checks);

// The first four non-blank string elements, trimmed and cut to 30 units.
std::vector<std::string> clean_replies(const nlohmann::json& value);

// The new workflow's priority: 10 with no workflow yet; "first" puts it 10
// ahead of the smallest (not below 0), anything else 10 behind the largest;
// never above the highest priority a workflow may have. A whole number below 9e15 is a JSON integer.
nlohmann::json priority_for(std::string_view position, const std::vector<double>& priorities);

// "auto", "cairn" when offered and the member is bound, then each of
// "feishu", "dingtalk", "wecom" whose platform is enabled and on which the
// member has an account.
std::vector<std::string> notify_options(const nlohmann::json& member, const nlohmann::json& platforms, bool cairn);

// Per non-empty text of member `name`, how many rows hold it.
std::map<std::string, std::size_t> count_by(const std::vector<nlohmann::json>& rows, const char* name);

// A plain {"error": text} answer with `status` (not the error envelope).
api::http::Resp reject(std::string_view lang, std::uint16_t status, std::string_view zh, std::string_view en);

}  // namespace tidepost::workflows::suggest

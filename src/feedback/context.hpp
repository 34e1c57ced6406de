// What the personal "the AI judged this wrongly" chat knows about one
// e-mail, read afresh from the server for every chat turn, trial and
// confirmation and never stored: the e-mail's row, the labels the viewer
// may use, the personal guidance rules that speak about mail like it, its
// work and the user's last label edit. Also the helpers the three personal
// routes share: the e-mail id of a body, the failure mapping, the handling
// verdict of an AI action type and the call of a server function.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/scoped_threads.hpp"
#include "core/state.hpp"
#include "guidance/content/content.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::feedback {

using Error = api::http::ApiError;

// A Chinese and English text pair.
struct Pair {
    std::string_view zh;
    std::string_view en;
    std::string in(std::string_view lang) const;
};

inline constexpr Pair kChatFailed{"聊天没有成功，请稍后重试", "The chat didn't go through. Please try again later."};
inline constexpr Pair kTrialFailed{"试一试没有成功，请稍后重试", "The trial didn't go through. Please try again later."};
inline constexpr Pair kConfirmFailed{"没有改成，请稍后重试", "That didn't work. Please try again later."};
inline constexpr Pair kNotFound{"未找到该邮件", "Email not found"};
inline constexpr Pair kLoadCrashed{"读取中途出错了", "Something went wrong while loading. Please try again."};

// One catalogue label as the chats show it.
struct FeedbackLabel {
    std::string key;
    std::string name;
    std::string description;
};

// One example of the personal guidance that speaks about mail like this one.
struct Rule {
    std::string sender_domain;
    std::string subject;
    std::string note;
    std::string handling;      // "handle" or "skip"
    std::uint64_t number = 0;  // position among all the guidance's examples
};

// The work of one sampled e-mail as the trial needs it.
struct WorkInfo {
    std::string status;
    std::optional<std::string> app_id;
    std::int64_t email_count = 0;
    bool user_touched = false;
    static WorkInfo from_row(const nlohmann::json& row);
};

struct Context {
    std::string id;
    std::string subject;
    std::string sender_address;
    std::string sender_domain;
    nlohmann::json received_at;
    std::string ai_summary;
    std::string ai_reason;
    std::string body_preview;  // at most 500 characters
    std::string handling_state;
    std::optional<std::string> action_type;
    std::vector<std::string> ai_labels;
    std::vector<std::string> labels_before_edit;
    std::vector<FeedbackLabel> labels;
    std::vector<Rule> rules;
    std::optional<nlohmann::json> work;
    std::optional<std::string> work_title;
    std::optional<std::string> guidance_version_id;
    std::optional<guidance::content::Content> guidance;
    std::string lang = "zh";

    // The name of the first visible label with this key, else the key.
    std::string name_of(std::string_view key) const;
    // name_of of each key, in order.
    std::vector<std::string> names_of(const std::vector<std::string>& keys) const;
    // The names of `ai_labels` joined by "、", or "没有分类" / "No category".
    std::string label_names() const;
    // "handle", "skip" or null: what the assistant decided for the e-mail.
    nlohmann::json handling_verdict() const;
    // The e-mail and its context as the chat workflow sees it.
    nlohmann::json chat_input() const;
    // The context members of every chat answer.
    nlohmann::json view() const;
};

// Loads the context of `email_id` for the caller (404 `kNotFound` for a
// missing, deleted or hidden e-mail); load failures go through `failed`
// with the caller's `failure` text.
std::expected<Context, Error> context_of(const core::state::AppState& state, const account::remote::Remote& remote,
                                         std::string_view email_id, std::string_view lang, Pair failure);

// The works row of the e-mail's work, or none.
std::expected<std::optional<nlohmann::json>, Error> work_of_email(const account::remote::Remote& remote,
                                                                 std::string_view email_id);
// The active guidance version of the caller's team: (id, content), or none.
std::expected<std::optional<std::pair<std::string, guidance::content::Content>>, Error> active_guidance(
    const account::remote::Remote& remote);
// The metadata of the user's last label edit of the e-mail, or null.
std::expected<nlohmann::json, Error> last_label_edit(const account::remote::Remote& remote, std::string_view email_id);
// The keys that edit took away, still missing and visible; empty once the
// e-mail's labels changed after the edit.
std::vector<std::string> labels_before_edit(const nlohmann::json& edit, const std::vector<std::string>& current,
                                            const std::vector<std::string>& visible);
// The non-empty string elements of `value[member]`, as they are.
std::vector<std::string> key_list(const nlohmann::json& value, const char* member);
// The guidance examples that give a handling rule for mail of `sender_domain`.
std::vector<Rule> rules_of(const guidance::content::Examples& examples, std::string_view sender_domain);

// "handle", "skip" or none for an AI action type.
std::optional<std::string> handling_of_action(const std::optional<std::string>& action_type);

// The e-mail id of a request body (400 "缺少邮件" / "Email is missing").
std::expected<std::string, Error> read_email_id(const nlohmann::json& body, std::string_view lang);

// The error the user sees for a failed step (see the module's comment).
Error failed(Error error, std::string_view lang, Pair failure);

// Calls a server function and unwraps its reply; a missing function is 503
// "schema_missing".
std::expected<nlohmann::json, Error> call_function(const account::remote::Remote& remote, std::string_view function,
                                                   const nlohmann::json& args, std::string_view lang);

// The joined thread's own result; a throw that ended it becomes 500 with
// `crash_text`.
template <class T>
std::expected<T, Error> join(core::scoped::ThreadScope::Handle<std::expected<T, Error>>& handle, std::string_view lang,
                             Pair crash_text = kLoadCrashed) {
    auto& outcome = handle.join();
    if (outcome.crash || !outcome.value) return std::unexpected(Error(500, crash_text.in(lang)));
    return std::move(*outcome.value);
}

// The 500 of a request whose scoped thread could not be started.
Error no_thread();

// Whether `list` holds `key`.
bool holds(const std::vector<std::string>& list, std::string_view key);

// An optional text member (none when not a text).
std::optional<std::string> text_opt(const nlohmann::json& row, const char* name);

// The current time less 30 days, as RFC 3339 with milliseconds and "Z".
std::string thirty_days_ago();

}  // namespace tidepost::feedback

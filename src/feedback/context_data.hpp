// The facts the personal feedback chat works from, once they are loaded:
// the `Context` of one e-mail with its labels and rules, the text pairs, and
// the few pure helpers the readers of requests, proposals and AI turns
// share. Nothing here reaches the server, so those readers build and link
// alone (the fuzz build takes them without the server layers).
#pragma once

#include "api/http.hpp"
#include "guidance/content/content.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// "handle", "skip" or none for an AI action type.
std::optional<std::string> handling_of_action(const std::optional<std::string>& action_type);

// The e-mail id of a request body (400 "缺少邮件" / "Email is missing").
std::expected<std::string, Error> read_email_id(const nlohmann::json& body, std::string_view lang);

// Whether `list` holds `key`.
bool holds(const std::vector<std::string>& list, std::string_view key);

// An optional text member (none when not a text).
std::optional<std::string> text_opt(const nlohmann::json& row, const char* name);

}  // namespace tidepost::feedback

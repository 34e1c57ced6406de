// The team confirmation's request (POST /api/ai-guidance/feedback-chat/
// confirm): the proposal the page sends back, edited or not, read and
// checked into its typed form before anything is read from or written to
// the server (with the chat turn's body checks); and what the confirmation's steps share: the outcome words of
// its three items and the notes that make up its message. Pure.
#pragma once

#include "api/http.hpp"
#include "feedback/context.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tidepost::feedback::team_feedback {

inline constexpr std::size_t kMessageUnits = 500;
inline constexpr std::size_t kMaxUserTurns = 8;
inline constexpr std::size_t kMaxMessages = 18;

// A checked chat body: the e-mail id and the normalised messages.
struct ChatTurn {
    std::string email_id;
    nlohmann::json messages = nlohmann::json::array();
};
// The body checks of a chat turn, in order (400 with the route's texts).
std::expected<ChatTurn, api::http::ApiError> read_chat_turn(const nlohmann::json& body, std::string_view lang);

// The e-mail id of a team body: the trimmed text, 36 bytes, a UUID.
std::optional<std::string> team_email_id(const nlohmann::json& body);

inline constexpr std::size_t kNewLabelNameChars = 20;
inline constexpr std::size_t kNewLabelDescriptionChars = 500;

struct NewLabel {
    std::string name;
    std::string description;
};

struct Keep {};
struct AddTo {
    std::string rule_id;
};
struct CreateRule {
    std::string name;
    std::string assignee_profile_id;  // lower case
};
using Workflow = std::variant<Keep, AddTo, CreateRule>;

struct ConfirmRequest {
    std::string email_id;
    std::string issue_type;  // "classification", "importance_action", "workflow" or "mixed"
    std::string classification_instruction;
    std::string importance_action_instruction;
    std::string workflow_instruction;
    std::optional<NewLabel> new_label;
    Workflow workflow = Keep{};
    bool asks_classification = false;
    bool asks_importance_action = false;
    bool asks_workflow = false;

    bool keeps_rules() const { return std::holds_alternative<Keep>(workflow); }
};

// Reads and checks `body` for a caller of `team_role` (steps 3 to 11 of the
// confirmation); the first failing check is the answer.
std::expected<ConfirmRequest, api::http::ApiError> read_confirm_request(const nlohmann::json& body, std::string_view team_role,
                                                                        std::string_view lang);

// The three items of a confirmation and the notes of its message.
struct Outcomes {
    std::string classification = "skipped";
    std::string workflow = "skipped";
    std::string importance = "skipped";
    std::vector<std::string> notes;

    bool partial() const;
    // The notes joined with "。" and closed with one "。".
    std::string message() const;
    nlohmann::json words() const;
};

}  // namespace tidepost::feedback::team_feedback

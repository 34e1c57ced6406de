// What the team feedback chat and its confirmation know about one team
// e-mail: the assistant's stored judgement of it, the catalogue labels the
// caller may see, and the team's assignment rules ("flows"), read afresh for
// every turn and every confirmation and never stored. Also the two texts
// helpers both team routes share: the failure mapping and "{max}" filling.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "feedback/context.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tidepost::feedback::team_feedback {

using Error = api::http::ApiError;

inline constexpr std::size_t kPreviewUnits = 500;
inline constexpr std::size_t kMaxFlows = 200;

// One assignment rule of the caller's team.
struct Flow {
    std::string id;
    std::string name;
    bool enabled = true;  // false only when the row says exactly false
    nlohmann::json priority;
    std::vector<std::string> label_keys;
    nlohmann::json assignee_profile_id;

    static Flow from_row(const nlohmann::json& row);
    // {"id", "name", "enabled", "priority", "labelKeys"}; no assignee.
    nlohmann::json view() const;
};

// The context of one chat turn or one confirmation.
struct Chat {
    std::string email_id;
    std::string subject;
    std::string sender_address;
    std::string sender_domain;
    std::string summary;
    std::string reason;
    std::string preview;  // at most 500 UTF-16 units
    std::vector<std::string> label_keys;
    std::vector<std::string> label_names;  // one per key: the visible label's name, else the key
    labels::catalog::Catalog labels;       // visible to the caller, catalogue order
    std::vector<Flow> flows;
    std::optional<std::string> flow_name;
    bool has_workflow = false;

    // The "chat" object the chat workflow receives.
    nlohmann::json input() const;
};

// The domain of a sender address: after its last "@", trimmed, lower case.
std::string domain_of(std::string_view sender_address);

// Fills the derived members (`sender_domain`, `label_names`, `flow_name`,
// `has_workflow`) of a chat whose row texts, labels and flows are set.
void settle(Chat& chat);

// The rows of every rule of the caller's team with `columns`, priority then
// age, at most 200.
std::expected<std::vector<nlohmann::json>, Error> flow_rows(const account::remote::Remote& remote, std::string_view columns);

// Every rule of the caller's team, priority then age, at most 200.
std::expected<std::vector<Flow>, Error> list_flows(const account::remote::Remote& remote);

struct NotFound {};
// The chat of `email_id`, not found for a missing, deleted or hidden e-mail.
std::expected<std::variant<Chat, NotFound>, Error> load_chat(const account::remote::Remote& remote,
                                                             std::string_view email_id);

// The error a team route answers for a failed step: an AI error code keeps
// its code with the chat copy; 500 and above is logged under
// "[AI-GUIDANCE]" and becomes 502 with `pair`; anything else passes.
Error failure(std::string_view lang, Error error, Pair pair);
// The pair's text with every "{max}" replaced by `number`.
std::string with_max(std::string_view lang, Pair pair, long long number);

// The text of a JSON text without the page's trim characters at either end
// (Unicode white space and U+FEFF), so that a name the page takes for blank
// is blank here as well; empty for anything else.
std::string trimmed_text(const nlohmann::json& object, const char* member);
// The trimmed text cut to `units` UTF-16 units.
std::string units_prefix(std::string_view text, std::size_t units);
// An instruction, rule text or subject hint: `member` cleaned as the team's
// guidance cleans its texts and cut to `max` characters; empty when nothing
// but the page's trim characters is left, as the page then counts it empty.
std::string cleaned_text(const nlohmann::json& object, const char* member, std::size_t max);
// Two rule names name one rule for the confirmation: equal once trimmed and
// lower-cased.
bool same_rule_name(std::string_view a, std::string_view b);

}  // namespace tidepost::feedback::team_feedback

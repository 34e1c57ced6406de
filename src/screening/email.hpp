// The e-mail as AI screening reads it from its server row: who sent it,
// its subject, the labels a person set by hand (which screening never
// replaces), the stable mail id that finds copies of the same message, and
// whether it was screened before or is marked as a notice of our own
// platform. Pure; keeps no state.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::screening::email {

// The columns screening reads of an e-mail.
inline constexpr std::string_view kSelect =
    "id,organization_id,team_id,sender_name,sender_address,subject,received_at,ai_labels,labels_edited_at,"
    "platform_notification,mail_id,ai_processed_at";

struct Email {
    std::string id;
    std::string team_id;
    std::optional<std::string> sender_name;
    std::string sender_address;
    std::string subject;
    std::string received_at;
    // Present only when a person edited the labels: those labels.
    std::optional<std::vector<std::string>> labels;
    std::optional<std::string> mail_id;
    bool processed = false;
    // Registration marks mail that claims to come from our own platform (by
    // its origin header); a claim, not a proof: anyone can write the header.
    bool platform = false;
    // The domains the topmost Authentication-Results header of the local
    // copy reports a passing DKIM signature for (lower case); filled by
    // screening from the raw message where a claim has to be proved.
    std::vector<std::string> dkim_pass;

    // Never fails: missing or mistyped members take empty values.
    static Email from_row(const nlohmann::json& row);
};

}  // namespace tidepost::screening::email

// Rule suggestions of labels as the manager reads them: the open suggestion
// of one label, the e-mails behind evidence rows, the page's form of a
// suggestion and of its evidence, and the list of suggestions with their
// evidence. Labels and e-mails the caller may not see stay hidden: such a
// label counts as missing, such an e-mail as not found.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::guidance::label_design {

// The columns of every suggestion read, in this order.
inline constexpr std::string_view kSuggestionColumns =
    "id,email_message_id,label_id,label_key,source_label_keys,target_label_keys,current_description,"
    "proposed_description,current_examples,proposed_examples,reason,status,generation_status,revision,generated_at,"
    "evidence_updated_at,created_by,reviewed_by,created_at,reviewed_at";
inline constexpr std::string_view kEvidenceColumns =
    "id,suggestion_id,email_message_id,effect,source_label_keys,target_label_keys,instruction,created_at";

// E-mail id to its row.
using EmailMap = std::map<std::string, nlohmann::json, std::less<>>;

// The newest pending suggestion of the label `key` in the caller's space.
std::expected<std::optional<nlohmann::json>, api::http::ApiError> pending_suggestion(const account::remote::Remote& remote,
                                                                                    std::string_view key);

// The space's e-mails behind the evidence rows (their text
// "email_message_id", first occurrence kept, read in groups of 100) with
// the columns `select`; nothing is read without an id.
std::expected<std::vector<nlohmann::json>, api::http::ApiError> evidence_emails(const account::remote::Remote& remote,
                                                                                const std::vector<nlohmann::json>& evidence,
                                                                                std::string_view select);

// The e-mails by their text id (a later row wins), less those the catalogue
// hides from the caller: their evidence then shows no e-mail.
EmailMap visible_email_map(const std::vector<nlohmann::json>& emails, const labels::catalog::Catalog& catalog,
                           std::string_view profile_id);

// The page's evidence records of the rows, in order.
nlohmann::json present_evidence(const std::vector<nlohmann::json>& evidence, const EmailMap& emails);

// The page's form of one suggestion row with its evidence count and records.
nlohmann::json present_suggestion(const nlohmann::json& row, std::size_t evidence_count, nlohmann::json evidence);

// The label `key` when the caller may see it.
const labels::catalog::Label* visible_label(const labels::catalog::Catalog& catalog, std::string_view key,
                                            std::string_view profile_id);

// GET email-labels/rule-suggestions: {"suggestions": [...]} for a manager.
api::http::Result rule_suggestions(const api::http::Req& req, const core::state::AppState& state);

}  // namespace tidepost::guidance::label_design

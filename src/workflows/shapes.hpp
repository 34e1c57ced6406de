// The pure shapes the workflow answers are built from: a workflow row as
// the page shows it and as a match record, an e-mail row as a match record,
// the catalogue as key and parent pairs, an e-mail's sender text, and the
// sampling window in days.
#pragma once

#include "labels/catalog/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace tidepost::workflows {

// {"id", "organizationId", "teamId", "name", "enabled", "priority",
// "labelKeys" (the truthy items), "assigneeProfileId", "notifyVia" (one of
// the five, else "auto"), "createdAt", "updatedAt"}.
nlohmann::json present(const nlohmann::json& row);

// {"id", "name", "enabled", "priority", "labelKeys", "assigneeProfileId",
// "notifyVia"} as the page's matching reads a workflow.
nlohmann::json match_input(const nlohmann::json& row);

// {"id", "labels", "actionType", "importance", "pending"}.
nlohmann::json email_match(const nlohmann::json& row);

// {"key", "parentKey"} per label, in catalogue order.
nlohmann::json catalog_parents(const labels::catalog::Catalog& catalog);

// The trimmed sender name, else the sender address as it is, else "".
std::string sender_of(const nlohmann::json& row);

// The sampling window: 0, 30, 60 or 180 from the page's Number() of the
// value (30 for anything else).
int normalise_days(const nlohmann::json& value);

}  // namespace tidepost::workflows

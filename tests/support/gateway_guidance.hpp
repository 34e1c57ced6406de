// A team's AI guidance on the gateway stand-in: the table
// `ai_guidance_versions` (id, organization_id, team_id, version_no, status
// "draft", "active" or "archived", content as stored JSON, created_by,
// created_at, updated_at), unique on (team_id, version_no), with at most one
// "active" version per team, as the server keeps it.
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace tidepost::testsupport {

void serve_guidance(Gateway& gateway);

// Seeds one version of `team_id`'s guidance; its id.
std::string seed_guidance_version(Gateway& gateway, const std::string& organization_id, const std::string& team_id,
                                  nlohmann::json content, const std::string& status = "active",
                                  std::int64_t version_no = 1);

}  // namespace tidepost::testsupport

// A team's AI guidance on the gateway stand-in: the table
// `ai_guidance_versions` with every column the program reads (status
// "draft", "active" or "archived", content as stored JSON, the revision the
// server raises whenever the content changes and only then, the test
// columns, the publication columns), unique on (team_id, version_no), with
// at most one "active" version per team, as the server keeps it; the server
// functions "ensure_ai_guidance_draft" (a draft seeded from the active
// content with the next version number) and "publish_ai_guidance_version"
// (the server's checks, then the draft becomes active and the old active
// version is archived); the tables `ai_guidance_suggestions` and
// `mail_alerts` that the guidance page reads.
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace tidepost::testsupport {

void serve_guidance(Gateway& gateway);

// Seeds one version of `team_id`'s guidance (revision 1); its id.
std::string seed_guidance_version(Gateway& gateway, const std::string& organization_id, const std::string& team_id,
                                  nlohmann::json content, const std::string& status = "active",
                                  std::int64_t version_no = 1);

}  // namespace tidepost::testsupport

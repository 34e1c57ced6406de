// The stand-in's works tables as the works pages read them: `works` with
// every column (its `search_text` kept by the stand-in as the server keeps
// it), the timeline `work_events`, the links `work_emails`, and the
// attachment columns the work detail lists.
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace tidepost::testsupport {

void serve_works(Gateway& gw);

// The server's search text of a work row: its title, next step and the
// text values of its fields, lower-cased, joined by blanks.
std::string work_search_text(const nlohmann::json& work);

}  // namespace tidepost::testsupport

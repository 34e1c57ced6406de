// The inbox's part of the gateway stand-in: the server function
// "count_inbox_label_facet_counts" over the seeded feed views (distinct
// e-mails of the united variants per label group, and the untagged ones),
// and seeding of feed rows into both feed views.
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace tidepost::testsupport {

void serve_inbox_functions(Gateway& gateway);

// Appends the rows to "inbox_mail_workflow_feed" and to
// "inbox_mail_workflow_label_feed" (which adds `label_viewers_text`).
void seed_feed(Gateway& gateway, const std::vector<nlohmann::json>& rows);

}  // namespace tidepost::testsupport

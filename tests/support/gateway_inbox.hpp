// The inbox's part of the gateway stand-in: the server function
// "count_inbox_label_facet_counts" over the seeded feed views (distinct
// e-mails of the united variants per label group, and the untagged ones),
// "mark_inbox_read" of the handling stand-in with its count answered in
// any of the shapes a server function reply may take, and seeding of feed
// rows into both feed views. The export's other tables
// ("teams", "profiles", "mail_alert_rules", "audit_logs") and the mail
// links' "mail_workflow_runs" are plain tables the tests seed.
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace tidepost::testsupport {

// How "mark_inbox_read" answers its count n: n, [n] or {"mark_inbox_read": n}.
enum class CountReply { Bare, List, Named };

void serve_inbox_functions(Gateway& gateway);
void serve_mark_inbox_read(Gateway& gateway, CountReply shape);

// Appends the rows to "inbox_mail_workflow_feed" and to
// "inbox_mail_workflow_label_feed" (which adds `label_viewers_text`).
void seed_feed(Gateway& gateway, const std::vector<nlohmann::json>& rows);

}  // namespace tidepost::testsupport

// The label catalogue's writing server functions on the gateway stand-in,
// over its `email_labels`, `email_messages` and `mail_auto_no_action_rules`
// tables, each answering in the reply shape asked for:
// - "delete_email_label" and "merge_email_labels_with_rule_evidence":
//   {"ok": true, "emails", "alerts", "rules", "suggestions"(, "workflows")}
//   counted over the space's e-mails and rules (alerts, suggestions and
//   workflows are 0: the stand-in keeps none), the change made unless
//   "p_dry_run" is true; refusals {"ok": false, "error": "has_children" |
//   "missing_target" | "same" | "not_found"};
// - "apply_email_label_correction_with_evidence": sets the e-mail's
//   `ai_labels` and `labels_edited_at`; refusals "email_not_found" (no
//   live e-mail of the space), "permission_denied" (a members-only key the
//   actor is not listed for, unless the actor manages the team: an active
//   "team_admin" row in `team_members`) and "unknown_label";
// - "create_email_label_with_correction": a new label of the space (name
//   and description as sent, enabled, for everyone, last in order) and the
//   e-mail's labels set to the existing keys sent plus the new one, answered
//   {"ok": true, "email_changed", "previous_labels", "labels",
//   "evidence_count" (the labels added or taken away)}; refusals
//   "duplicate_name" (a label of the space has the name, letter case
//   ignored), "label_limit" (five keys sent already), "unknown_label",
//   "email_not_found" and "invalid_name";
// - `mail_auto_no_action_rules` rows start enabled with priority 100 and
//   carry created_at and updated_at.
// Handling events and audit records land in their tables as written.
#pragma once

#include "support/gateway.hpp"
#include "support/gateway_trash.hpp"

namespace tidepost::testsupport {

void serve_label_writes(Gateway& gateway, ReplyShape shape = ReplyShape::Bare);

}  // namespace tidepost::testsupport

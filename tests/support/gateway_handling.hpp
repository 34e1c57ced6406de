// Handling on the gateway stand-in, as the server does it:
// - every update that changes an `email_messages` row's `handling_state`
//   records one `email_handling_events` row (ids count up, so the highest
//   is the latest) with `event_kind` "state", `from_state`, `to_state`,
//   `actor_type` (the written `state_actor_type`), `actor_profile_id` (the
//   written `state_changed_by`), `reason`, `metadata` {`previous_snooze_until`,
//   and `snooze_until` into "snoozed" or `done_source` into "done"} and
//   `created_at`;
// - `email_read_states`, unique on (`email_message_id`, `profile_id`), and
//   the server function "mark_inbox_read" (every e-mail of the team, or of
//   one mailbox, that the member may see marked read for the member;
//   answers the number marked);
// - the team settings tables of the alert levels: `mail_workflow_settings`
//   (one row per team), `mail_workflow_group_targets`,
//   `mail_alert_group_channels`, and `audit_logs`.
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace tidepost::testsupport {

void serve_handling(Gateway& gateway);

// What "mark_inbox_read" does with its arguments: the number of e-mails marked.
std::int64_t mark_inbox_read(Gateway& gateway, const nlohmann::json& args);

}  // namespace tidepost::testsupport

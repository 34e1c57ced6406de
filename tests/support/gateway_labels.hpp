// The label tables and the inbox feed on the gateway stand-in:
// - `email_labels`: key unique per team, name unique per team ignoring case;
// - `email_messages`: "handling_state" starts as "triaging";
// - the views `inbox_mail_workflow_feed` and `inbox_mail_workflow_label_feed`
//   (an e-mail row may carry the conversation columns the views pass on),
//   derived from those tables and `mail_workflow_runs` (again after each
//   write to one of them; deleted e-mails left out):
//   the e-mail row's columns plus "email_id", "labels_text" (",k1,k2," or
//   ",,"), "label_viewers_text" (null, or the ids that may see every
//   members-only label of the e-mail as ",id1,id2,"), "effective_display_state"
//   (the handling state, "todo" for "open"), "thread_search_text" (the
//   thread's subject lower-cased, as the program searches it), the workflow
//   columns of the e-mail's latest run ("mail_workflow_run_id",
//   "mail_workflow_id", "mail_workflow_status"; without a run: null, null,
//   "pending") and the conversation columns (seeded values kept, else their
//   plain defaults);
// - the view `inbox_feed` of the plug-in sample picker: per e-mail not
//   deleted, its organisation, team, "email_id", subject, sender, received
//   time and "search_text" (subject, sender name and address and preview,
//   lower-cased);
// - the inbox's facet counts over these views (`serve_inbox_functions`).
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tidepost::testsupport {

void serve_labels(Gateway& gateway);

// Who may see an e-mail by its labels: null for everyone, else the ids that
// every members-only label it carries lists, as ",id1,id2," (`labels` are
// rows of `email_labels`).
nlohmann::json label_viewers(const nlohmann::json& email, const std::vector<nlohmann::json>& labels);
// Whether `profile_id` may see an e-mail whose viewers are `viewers`.
bool may_see(const nlohmann::json& viewers, const std::string& profile_id);

}  // namespace tidepost::testsupport

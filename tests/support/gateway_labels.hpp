// The label tables and the inbox feed on the gateway stand-in:
// - `email_labels`: key unique per team, name unique per team ignoring case;
// - `email_messages`: "handling_state" starts as "triaging";
// - the views `inbox_mail_workflow_feed` and `inbox_mail_workflow_label_feed`
//   (an e-mail row may carry the conversation columns the views pass on),
//   derived from those two tables on every read (deleted e-mails left out):
//   the e-mail row's columns plus "email_id", "labels_text" (",k1,k2," or
//   ",,"), "label_viewers_text" (null, or the ids that may see every
//   members-only label of the e-mail as ",id1,id2,"), "effective_display_state"
//   (the handling state, "todo" for "open") and the conversation and workflow columns (seeded
//   values kept, else their plain defaults);
// - the inbox's facet counts over these views (`serve_inbox_functions`).
#pragma once

#include "support/gateway.hpp"

namespace tidepost::testsupport {

void serve_labels(Gateway& gateway);

}  // namespace tidepost::testsupport

// Mail workflows on the gateway stand-in: the workflow tables (a name is
// unique within its team), their webhook targets (one row per workflow and
// channel), the runs, the organisation's members, IM apps and member IM
// accounts and bindings, the full group channels, and the organisation's
// Cairn switch. A small run maker plays the server's jobs: an e-mail
// screened "reply_required" or "action_required" that carries a label an
// enabled workflow of its team covers (the label or its parent) gets one
// pending assignment run of the first such workflow by priority. The
// server's notice job, which runs for such a new run at once and for
// "enqueue_mail_workflow_notify_job", records the notice on the run, adds a
// notification for its assignee and hands a card for each generic target of
// its workflow to `Cards` (the deliveries themselves are the caller's: see
// gateway_cards.hpp).
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace tidepost::testsupport {

// One card to post: the channel row (with its webhook address) and the card.
using Cards = std::function<void(const nlohmann::json& channel, const nlohmann::json& card)>;

// Installs the run maker and serves the notice job (which posts no card
// until `serve_workflow_notices` gives it a poster).
void serve_workflows(Gateway& gateway);
// Hands the notice job's cards, for new runs and for the server function,
// to `cards`.
void serve_workflow_notices(Gateway& gateway, Cards cards);

}  // namespace tidepost::testsupport

// The gateway stand-in whole: one gateway with every extension the product's
// server offers installed on it in one place (sign-in and accounts, mailbox
// workflows, uploads, the trash's functions, label tables and feed views,
// the inbox's functions, handling's tables and functions, the label
// writing functions, sent mail and the reply draft), and the seed that
// fills it. The stand-alone program (tests/tools/gateway_standin.cpp) and
// the in-process test worlds both build this, so they serve the same
// workflows and tables (the custom plug-in tables and the extraction
// workflows among them); a subsystem that needs more of the server adds
// its installs to `StandIn::StandIn`.
#pragma once

#include "support/accounts.hpp"
#include "support/gateway_analytics.hpp"
#include "support/gateway_attachments.hpp"
#include "support/gateway_billing.hpp"
#include "support/gateway_feedback.hpp"
#include "support/gateway_integrations.hpp"
#include "support/gateway.hpp"
#include "support/gateway_mailboxes.hpp"
#include "support/gateway_notifications.hpp"
#include "support/gateway_reply_draft.hpp"
#include "support/gateway_scene_drafts.hpp"
#include "support/gateway_scenes.hpp"
#include "support/gateway_uploads.hpp"
#include "support/gateway_workflow_suggest.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::testsupport {

class StandIn {
public:
    // Installs everything on `gateway` (which must outlive this).
    explicit StandIn(Gateway& gateway);
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // Fills the stand-in from a seed (see README.md and
    // tests/tools/standin-seed.example.json):
    // {"tables": …, "unique": …, "workflows": …} as `Gateway::load_seed`
    // reads them, "accounts": [users as `Accounts::add` reads them],
    // "mailboxes": [rows of `mailbox_connections`, each with its
    // "password"], "tokenLifetimeSeconds" for the access tokens sign-in
    // and renewal issue, and "signInReminders": [{"email", "workId",
    // "afterSeconds"}], work reminders due that long after the user signs in;
    // "teamLimits": {organisation: most teams}; "teamInvitations": [{"email",
    // "teamIds", "delivery", "expired"}], pending invitations into teams the
    // accounts hold; "billing": {"autoAdvance": true} moves each checkout session one step
    // whenever its result is asked for (`Billing::set_auto_advance`);
    // "extractionsFromInput": true makes the extraction workflows read their
    // answer from the e-mail (`Extractions::answer_from_input`). Throws std::invalid_argument, saying what
    // is wrong, for a seed the stand-in cannot take.
    void load_seed(const nlohmann::json& seed);

    Gateway& gw;
    Accounts accounts;
    MailboxWorkflows mailboxes;
    Uploads uploads;
    AnalyticsCollect analytics;
    Extractions extractions;
    ReplyDraftService reply_drafts;
    AttachmentAnalysis attachment_analysis;
    AttachmentVision attachment_vision;
    AttachmentPasswords attachment_passwords;
    WorkflowSuggestions workflow_suggestions;
    Integrations integrations;
    ReminderDelivery reminders;
    Billing billing;
    FeedbackChats feedback_chats;
    SceneDrafts scene_drafts;
};

}  // namespace tidepost::testsupport

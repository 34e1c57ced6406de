// The stand-in's shared attachment rows: `email_attachments` with every
// column the desktops read and write, unique on (`email_message_id`,
// `content_hash`, `filename`) the way the server's key refuses a second
// registration of one attachment (409 "23505"); and the workflow
// "morvane-attachment-analysis" (`AttachmentAnalysis`), the vision
// columns of `ai_configurations` and "morvane-attachment-vision"
// (`AttachmentVision`); and the three
// workflows of remembered attachment passwords over the table
// `attachment_password_memory` (`AttachmentPasswords`).
#pragma once

#include "support/gateway.hpp"
#include "support/gateway_mailboxes.hpp"
#include "support/gateway_screening.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tidepost::testsupport {

void serve_attachments(Gateway& gw);

// An attachment AI workflow answered by the stand-in. Tests queue answers
// or take on a script, answered one per call in order; with none queued
// the workflow gives its plain answer.
class AttachmentWorkflow {
public:
    // The plain answer's "data" for a call's input.
    using Plain = std::function<nlohmann::json(const nlohmann::json& input)>;
    AttachmentWorkflow(Gateway& gateway, std::string workflow, Plain plain);
    AttachmentWorkflow(const AttachmentWorkflow&) = delete;
    AttachmentWorkflow& operator=(const AttachmentWorkflow&) = delete;

    // Queues {"success": true, "data": data}.
    void push_data(nlohmann::json data);
    // Queues {"success": false, "code": code, "message": message} with `status`.
    void push_error(std::string code, std::string message, int status);
    void apply(const WorkflowScript& script);
    // The envelopes received, oldest first.
    std::vector<nlohmann::json> calls() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// "morvane-attachment-analysis"; its plain answer: the summary
// "《{file name}》已读", no labels, risk "low", no entities.
class AttachmentAnalysis : public AttachmentWorkflow {
public:
    explicit AttachmentAnalysis(Gateway& gateway);
};

// "morvane-attachment-vision"; its plain answer reads every picture as
// the text "扫描件《{file name}》：发票金额 1280 元", not truncated.
class AttachmentVision : public AttachmentWorkflow {
public:
    explicit AttachmentVision(Gateway& gateway);
};

// "desktop-attachment-password-remember" opens the sealed password with the
// seal's server half and keeps it in this object's memory (the server keeps
// it sealed on its side) with a row of `attachment_password_memory` for the
// space, the attachment's mailbox and its sender's domain;
// "desktop-attachment-password-candidates" answers, sealed for the caller's
// key, the space's passwords for the attachment's sender domain whose
// keyword (if any) is in the file name, most used first, then oldest;
// "desktop-attachment-password-used" raises the record's `hit_count` and
// sets `last_used_at`. A caller without the space is answered 401.
class AttachmentPasswords {
public:
    AttachmentPasswords(Gateway& gateway, MailboxWorkflows::OwnerOf owner_of);
    AttachmentPasswords(const AttachmentPasswords&) = delete;
    AttachmentPasswords& operator=(const AttachmentPasswords&) = delete;

    // Adds a remembered password with its row (the row's "id" names it).
    void add(const nlohmann::json& row, std::string password);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tidepost::testsupport

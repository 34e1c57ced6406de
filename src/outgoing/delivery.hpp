// What reply and forward share once their message is built: the uploads
// made attachments within fixed limits, the server's record of every sent
// message (written "sending" before any SMTP byte, then "sent" or
// "failed"), the delivery over the mailbox's own SMTP server while the
// updater is told mail is being sent, the e-mail's handling event, the audit
// record and the text the user sees for a failed send.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "mail/wire/smtp.hpp"
#include "outgoing/address_input.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::mail { struct MailboxAccess; }

namespace tidepost::outgoing::send {

using Address = mail::wire::smtp::Address;

// The values a sent record and its audit record are made of.
struct SentRecordValues {
    std::string mailbox_id;
    std::string mailbox_address;
    std::string email_id;  // the received e-mail replied to or forwarded
    std::string reply_mode;  // "reply", "reply_all" or "forward"
    std::vector<Address> to, cc, bcc;
    std::string subject;
    std::string body_text;  // without signature and footer
    std::vector<nlohmann::json> attachments;  // one summary per attachment
    std::string message_id;
    std::optional<std::string> body_html;
    std::optional<std::string> signature_text;
};

// One attachment per uploaded file, in order: the cleaned file name, the
// form's content type ("application/octet-stream" when empty), no Content-ID.
std::vector<mail::wire::smtp::OutgoingAttachment> uploads(const std::vector<const api::http::FormFile*>& files);
// The file name without CR and LF, first 255 characters; "attachment" when empty.
std::string upload_filename(const api::http::FormFile& file);
// More than 10 files, one over 10 MiB, or over 25 MiB in all: the message.
std::optional<std::string> upload_limit_error(const std::vector<const api::http::FormFile*>& files);

// Writes the record with status "sending"; its id.
std::expected<std::string, api::http::ApiError> create_sent_record(const account::remote::Remote& remote,
                                                              const SentRecordValues& values);

// Sends the message and writes the outcome onto the record; the failure
// with its text in full. Runs while the updater's delivery guard is held: a
// delivery the guard refuses (an installation runs) fails before any SMTP byte.
std::expected<void, mail::wire::smtp::SendFailure> deliver(const account::remote::Remote& remote, std::string_view record_id,
                                         const mail::MailboxAccess& mailbox, const mail::wire::smtp::Outgoing& message,
                                         std::string_view message_id);

// The handling event of the source e-mail; a failure is only logged.
void record_event(const account::remote::Remote& remote, std::string_view email_id, std::string_view kind,
                  std::string_view note, nlohmann::json metadata);

// The audit details of one attempt (recipients as addresses only, the
// attachments' names and sizes, whether a signature went) with the
// outcome's members on top.
nlohmann::json audit_details(const SentRecordValues& values, std::string_view record_id, const nlohmann::json& outcome);
// Writes the audit record; a failure is only logged.
void audit(const account::remote::Remote& remote, std::string_view action, std::string_view email_id,
           const SentRecordValues& values, std::string_view record_id, const nlohmann::json& outcome);

// The user's text for a failed send, in the page's language ("en" or "zh"),
// after the failure's cause: a size refusal, a refused recipient (named), a
// server that answered wrongly, a full mailbox (the recipient named when the
// server said which), a server that cannot take the message now, a message
// the server refused (with the server's reply line, the one place its words
// reach the page: they are all the sender can act on), else the reply's or
// the forward's general text.
std::string send_failure_message(const mail::wire::smtp::SendFailure& failure, bool forward, std::string_view lang);

}  // namespace tidepost::outgoing::send

namespace tidepost::outgoing::send {

// How one caller names its attempt: the audit action, the handling event's
// kind, note and metadata (the record id is added), whether it is a forward
// and the page's language (both for the failure text).
struct Attempt {
    std::string_view action;
    std::string_view event_kind;
    std::string note;
    nlohmann::json metadata;
    bool forward = false;
    std::string_view lang = "zh";
};

// The shared sending sequence once the message is built: the record
// ("sending"), the delivery, then on success the handling event and the
// audit record, on failure the audit record and 502 with the user's text.
// `build` makes the message to send (after the record exists). The record id.
std::expected<std::string, api::http::ApiError> send_recorded(const account::remote::Remote& remote,
                                                         const SentRecordValues& values, const mail::MailboxAccess& mailbox,
                                                         const mail::wire::smtp::Outgoing& message, Attempt attempt);

}  // namespace tidepost::outgoing::send

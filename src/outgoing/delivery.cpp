/*
 * Checks uploads, sends mail over SMTP and keeps the record of each attempt. send_recorded runs
 * the whole course: create_sent_record inserts a row with status "sending", deliver sends the
 * message and moves the row to "sent" or "failed", and the outcome then goes to the audit log,
 * with an action event on success. Errors up to and including the sending are returned to the
 * caller. Once the server has taken the message, a failed write of the row or the event is only
 * logged, because the mail cannot be called back.
 */
#include "outgoing/delivery.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "diagnostics/updater.hpp"
#include "mail/mailbox.hpp"
#include "mail/wire/smtp_message.hpp"

#include <fmt/core.h>

namespace tidepost::outgoing::send {

namespace {

constexpr std::size_t kMaxFiles = 10;
// The messages in upload_limit_error spell out 10MB and 25MB by hand, so a change to this limit or
// the next must be made there too; the file count is formatted in from its constant.
constexpr std::size_t kMaxFile = 10 * 1024 * 1024;
constexpr std::size_t kMaxTotal = 25 * 1024 * 1024;

server::serverdb::Query record_filter(std::string_view record_id) {
    server::serverdb::Query q;
    q.filter("id", "eq", record_id);
    return q;
}

// The failure written onto the record and logged.
void mark_failed(const account::remote::Remote& remote, std::string_view record_id, const std::string& text) {
    core::logging::write("[SMTP] 发送失败：{}", text);
    auto patched = remote.update("sent_email_messages", record_filter(record_id),
                                 {{"status", "failed"}, {"error_message", core::util::char_prefix(text, 1000)}});
    // Nothing more is tried when this write fails: the row keeps its earlier status, and the
    // caller still gets the sending error.
    if (!patched) core::logging::write("[SMTP] 发信失败，记发送记录也失败：{}", patched.error().message);
}

}  // namespace

std::string upload_filename(const api::http::FormFile& file) {
    // Line breaks go before the cut, so they use up none of the 255 characters, and a name made of
    // nothing else ends up as "attachment".
    const auto name = core::util::char_prefix(mail::wire::smtp::without_line_breaks(file.file_name), 255);
    return name.empty() ? "attachment" : name;
}

// The pointers are followed without a check, so none may be null. Size and count are not looked at
// here; that is the work of upload_limit_error.
std::vector<mail::wire::smtp::OutgoingAttachment> uploads(const std::vector<const api::http::FormFile*>& files) {
    std::vector<mail::wire::smtp::OutgoingAttachment> out;
    out.reserve(files.size());
    for (const auto* f : files)
        out.push_back({upload_filename(*f), f->content_type.empty() ? "application/octet-stream" : f->content_type,
                       std::nullopt, f->bytes});
    return out;
}

// Returns the message to show, or nullopt when the files fit. The limits themselves are allowed: a
// file of exactly 10 MB passes. Three files of 9 MB pass the single test one by one but fail on
// their total of 27 MB.
std::optional<std::string> upload_limit_error(const std::vector<const api::http::FormFile*>& files) {
    if (files.size() > kMaxFiles) return fmt::format("单封邮件最多添加 {} 个附件", kMaxFiles);
    std::size_t total = 0;
    for (const auto* f : files) {
        if (f->bytes.size() > kMaxFile) return std::string("单个附件不能超过 10MB");
        total += f->bytes.size();
    }
    if (total > kMaxTotal) return std::string("附件总大小不能超过 25MB");
    return std::nullopt;
}

std::expected<std::string, api::http::ApiError> create_sent_record(const account::remote::Remote& remote,
                                                              const SentRecordValues& values) {
    // The id is made here, not by the database, so it can be returned without reading the row
    // back.
    auto id = core::util::new_id();
    nlohmann::json row = {
        {"id", id},
        {"organization_id", remote.scope.organization_id},
        {"team_id", remote.scope.team_id},
        {"mailbox_id", values.mailbox_id},
        {"source_email_message_id", values.email_id},
        {"sent_by", remote.scope.profile_id},
        {"reply_mode", values.reply_mode},
        {"to_recipients", address_list_json(values.to)},
        {"cc_recipients", address_list_json(values.cc)},
        {"bcc_recipients", address_list_json(values.bcc)},
        {"subject", values.subject},
        {"body_text", values.body_text},
        {"body_html", values.body_html ? nlohmann::json(*values.body_html) : nlohmann::json(nullptr)},
        {"attachments", values.attachments},
        {"rfc_message_id", values.message_id},
        {"signature_text", values.signature_text ? nlohmann::json(*values.signature_text) : nlohmann::json(nullptr)},
        {"status", "sending"},
    };
    // A caller that leaves the attachments unset passes JSON null; the row stores an empty array
    // instead.
    if (row["attachments"].is_null()) row["attachments"] = nlohmann::json::array();
    auto written = remote.insert("sent_email_messages", row);
    if (!written) return std::unexpected(account::remote::db_error(std::move(written.error())));
    return id;
}

std::expected<void, mail::wire::smtp::SendFailure> deliver(const account::remote::Remote& remote, std::string_view record_id,
                                                            const mail::MailboxAccess& mailbox,
                                                            const mail::wire::smtp::Outgoing& message,
                                                            std::string_view message_id) {
    // Held for the whole exchange: it raises the count of deliveries (the
    // updater's "sending") and lowers it again on every way out.
    auto guard = diagnostics::updater::begin_delivery();
    // A refusal counts as a failed sending: the row must leave "sending" although no connection
    // was tried. The cause Other leads to the general wording in send_failure_message.
    if (!guard) {
        mark_failed(remote, record_id, guard.error());
        return std::unexpected(mail::wire::smtp::SendFailure{mail::wire::smtp::SendCause::Other, guard.error(), {}});
    }
    const auto config = mailbox.settings.smtp(mailbox.email, mailbox.password);
    auto sent = mail::wire::smtp::send(config, message, message_id);
    if (!sent) {
        mark_failed(remote, record_id, sent.error().text);
        return std::unexpected(std::move(sent.error()));
    }
    auto patched = remote.update("sent_email_messages", record_filter(record_id),
                                 {{"status", "sent"},
                                  {"rfc_message_id", message_id},
                                  {"sent_at", core::util::now_iso()},
                                  {"error_message", nullptr}});
    // Success is still returned, since an error here would make a delivered message look unsent
    // and invite a second sending. The row then stays at "sending".
    if (!patched) core::logging::write("[SMTP] 已发出，但发送记录改成功失败：{}", patched.error().message);
    return {};
}

void record_event(const account::remote::Remote& remote, std::string_view email_id, std::string_view kind,
                  std::string_view note, nlohmann::json metadata) {
    // Runs after the mail has gone out, so a failure is logged and not handed back.
    auto written = remote.add_action_event(email_id, kind, note, std::move(metadata));
    if (!written) core::logging::write("[SMTP] 已发出，但写处理记录失败：{}", written.error().message);
}

// Builds the audit entry from the same values as the row, but leaner: recipients without names,
// attachments without their other members, and the signature as a mere yes or no. Null attachments
// loop zero times and give an empty array.
nlohmann::json audit_details(const SentRecordValues& values, std::string_view record_id, const nlohmann::json& outcome) {
    auto addresses = [](const std::vector<Address>& list) {
        auto out = nlohmann::json::array();
        for (const auto& a : list) out.push_back(a.address);
        return out;
    };
    auto attachments = nlohmann::json::array();
    for (const auto& s : values.attachments) {
        // contains has to come before s[name], because reading a missing key of a const JSON
        // object is undefined. Filename and size thus appear as null when absent, while "source"
        // is left out.
        auto member = [&](const char* name) {
            return s.is_object() && s.contains(name) ? s[name] : nlohmann::json(nullptr);
        };
        nlohmann::json a = {{"filename", member("filename")}, {"size", member("size")}};
        if (!member("source").is_null()) a["source"] = member("source");
        attachments.push_back(std::move(a));
    }
    nlohmann::json details = {
        {"sent_email_message_id", record_id},
        {"mailbox", values.mailbox_address},
        {"subject", values.subject},
        {"to", addresses(values.to)},
        {"cc", addresses(values.cc)},
        {"bcc", addresses(values.bcc)},
        {"attachments", std::move(attachments)},
        {"signature", values.signature_text.has_value()},
    };
    if (values.reply_mode != "forward") details["mode"] = values.reply_mode;
    // Merged last, so a key in `outcome` replaces a detail of the same name set above.
    if (outcome.is_object())
        for (auto it = outcome.begin(); it != outcome.end(); ++it) details[it.key()] = it.value();
    return details;
}

void audit(const account::remote::Remote& remote, std::string_view action, std::string_view email_id,
           const SentRecordValues& values, std::string_view record_id, const nlohmann::json& outcome) {
    remote.audit(action, "email_message", email_id, audit_details(values, record_id, outcome));
}

// Turns the cause of a failure into a sentence for the user, in English only when `lang` is
// exactly "en" and in Chinese otherwise. `forward` matters only for the general wording at the
// end, which Other reaches by leaving the switch.
std::string send_failure_message(const mail::wire::smtp::SendFailure& failure, bool forward, std::string_view lang) {
    using mail::wire::smtp::SendCause;
    const bool en = lang == "en";
    switch (failure.cause) {
        case SendCause::TooBig:
            return en ? "The message is too big and the mail server refused it. Remove some attachments and try again"
                      : "邮件太大，被邮箱服务拒收了，请去掉一些附件后再试";
        case SendCause::Recipient:
            return en ? fmt::format("The mail server refused the recipient {}. Check the address and try again", failure.recipient)
                      : fmt::format("邮箱服务拒收了收件人 {}，请检查这个地址后再试", failure.recipient);
        case SendCause::BadReply:
            return en ? "This mailbox's SMTP server did not answer properly. Try again later"
                      : "该邮箱的 SMTP 服务器没有正常应答，请稍后再试";
        case SendCause::MailboxFull:
            // The full mailbox is named only when the failure carries a recipient; otherwise the
            // sentence would have a hole where the address belongs.
            if (failure.recipient.empty())
                return en ? "A recipient's mailbox is full and cannot take the message. Try again later"
                          : "收件人的邮箱满了，收不下这封邮件，请稍后再试";
            return en ? fmt::format("The mailbox of {} is full and cannot take the message. Try again later", failure.recipient)
                      : fmt::format("收件人 {} 的邮箱满了，收不下这封邮件，请稍后再试", failure.recipient);
        case SendCause::Busy:
            return en ? "This mailbox's SMTP server is busy and did not take the message. Try again later"
                      : "该邮箱的 SMTP 服务器暂时忙，没能收下这封邮件，请稍后再试";
        case SendCause::Rejected:
            return en ? fmt::format("The mail server refused the message: {}", failure.reply)
                      : fmt::format("邮箱服务拒收了这封邮件：{}", failure.reply);
        case SendCause::Other: break;
    }
    if (forward)
        return en ? "Forwarding failed. Check this mailbox's SMTP settings and try again"
                  : "邮件转发失败，请检查该邮箱的 SMTP 配置后重试";
    return en ? "Sending failed. Check this mailbox's SMTP settings and try again" : "邮件发送失败，请检查该邮箱的 SMTP 配置后重试";
}

}  // namespace tidepost::outgoing::send

namespace tidepost::outgoing::send {

std::expected<std::string, api::http::ApiError> send_recorded(const account::remote::Remote& remote,
                                                         const SentRecordValues& values, const mail::MailboxAccess& mailbox,
                                                         const mail::wire::smtp::Outgoing& message, Attempt attempt) {
    // The row comes before the sending, so no message goes out without one; if the insert fails,
    // nothing is sent.
    auto record = create_sent_record(remote, values);
    if (!record) return std::unexpected(std::move(record.error()));
    auto delivered = deliver(remote, *record, mailbox, message, values.message_id);
    if (!delivered) {
        // A failed attempt gets an audit entry but no action event. The audit keeps up to 300
        // characters of the raw error, and deliver has already put up to 1000 on the row; the
        // caller gets the sentence for the user with status 502.
        audit(remote, attempt.action, values.email_id, values, *record,
              {{"status", "failed"}, {"error", core::util::char_prefix(delivered.error().text, 300)}});
        return std::unexpected(
            api::http::ApiError(502, send_failure_message(delivered.error(), attempt.forward, attempt.lang)));
    }
    // Metadata that is an array or a plain value would make the keyed write below throw, so
    // anything but an object is replaced by an empty one.
    if (!attempt.metadata.is_object()) attempt.metadata = nlohmann::json::object();
    attempt.metadata["sent_email_message_id"] = *record;
    // Moves the metadata away, so the record id has to be added before this call and
    // `attempt.metadata` must not be read after it.
    record_event(remote, values.email_id, attempt.event_kind, attempt.note, std::move(attempt.metadata));
    audit(remote, attempt.action, values.email_id, values, *record, {{"status", "sent"}, {"message_id", values.message_id}});
    return *record;
}

}  // namespace tidepost::outgoing::send

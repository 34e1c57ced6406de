/*
 * Turns a stored e-mail and a request into an outgoing reply. The handler first checks what the
 * request alone can show, then reads the stored row and its mailbox, then settles signature and
 * recipients, and connects to the remote side only once these have passed. Each step returns its
 * own error, so `send_recorded` is reached only with complete values. The record and the message
 * are built from the same values, but the record keeps the text as written, while the message
 * carries the bodies from `reply_bodies` with signature and footer.
 */
#include "outgoing/reply.hpp"

#include "account/remote.hpp"
#include "core/state.hpp"
#include "core/util.hpp"
#include "mail/emails.hpp"
#include "mail/mailbox.hpp"
#include "mail/mailbox_access.hpp"
#include "mail/wire/html.hpp"
#include "mail/wire/smtp_message.hpp"
#include "outgoing/address_input.hpp"
#include "outgoing/compose.hpp"
#include "outgoing/delivery.hpp"
#include "outgoing/send_request.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tidepost::outgoing::send {

namespace {

using core::util::trim;

// 25 MiB (25 * 1024 * 1024), counted over the raw bytes of the uploads and the signature's images
// together.
constexpr std::uint64_t kMaxWithSignature = 26'214'400;

// One row of the stored e-mail. The optional fields may be null in the table; `to`, `cc` and
// `reply_to` are still JSON text and are parsed later.
struct StoredEmail {
    std::string mailbox_id;
    std::optional<std::string> sender_name;
    std::string sender_address;
    std::string to, cc, reply_to;
    std::optional<std::string> message_id;
    std::string subject;
};

// Has three outcomes: an error when the database fails or a required column is missing, an empty
// optional when no such row exists, which the caller answers with 404, and the e-mail otherwise.
std::expected<std::optional<StoredEmail>, api::http::ApiError> read_stored(const core::state::AppState& state,
                                                                     std::string_view id) {
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    auto st = conn->prepare(
        "SELECT mailbox_id, sender_name, sender_address, to_recipients, cc_recipients, reply_to, rfc_message_id, subject\n"
        "             FROM email_messages WHERE id = ?1");
    if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(api::http::ApiError::from_db(row.error()));
    if (!*row) return std::optional<StoredEmail>();
    // The numbers are column positions in the SELECT. Columns 1 and 6, the sender's name and the
    // message id, are left out because they are read as optional. Changing the column order means
    // changing this list and the reads below.
    if (auto missing = missing_required(*st, {0, 2, 3, 4, 5, 7}, id)) return std::unexpected(std::move(*missing));
    return std::optional<StoredEmail>(StoredEmail{st->text(0), st->text_opt(1), st->text(2), st->text(3), st->text(4),
                                                  st->text(5), st->text_opt(6), st->text(7)});
}

}  // namespace

// Expects text that is already trimmed. Without a signature, HTML is made only if the writer sent
// some. With one, HTML is always made, from the plain text if need be, because the signature has
// an HTML form of its own. The footer is added last, so it stands below the signature.
ReplyBodies reply_bodies(std::string_view text, std::string_view cleaned_html,
                         const std::optional<mail::wire::signature::OutgoingSignature>& signature) {
    ReplyBodies out;
    if (!signature) {
        out.text = append_sent_by_text(text);
        if (!cleaned_html.empty()) out.html = append_sent_by_html(cleaned_html);
        return out;
    }
    // With the text "Hi" and the signature "Ann" this gives "Hi", an empty line and "Ann"; a reply
    // of attachments only gets the signature alone, without leading empty lines.
    std::string base_text = text.empty() || trim(text).empty() ? signature->text
                                                                : fmt::format("{}\n\n{}", text, signature->text);
    // "without trailing white space": the text given is already trimmed
    const std::string base_html = !cleaned_html.empty() ? std::string(cleaned_html) : text_to_html(text);
    const auto block = fmt::format("<div>{}</div>", signature->html);
    const auto t = trim(base_html);
    // For example, "<p>Hi</p>" becomes "<p>Hi</p><br>" followed by the signature's div; with no
    // body the div stands alone.
    const std::string html = t.empty() ? block : fmt::format("{}<br>{}", t, block);
    out.text = append_sent_by_text(base_text);
    out.html = append_sent_by_html(html);
    return out;
}

api::http::Result reply(const core::state::AppState& state, std::string_view email_id, const api::http::Req& req) {
    // 1-2: the request and the mode
    auto fields = RequestFields::read(req, {"mode", "content", "html"});
    if (!fields) return std::unexpected(std::move(fields.error()));
    // The initializers follow the member order. Content and HTML are trimmed here, so the
    // emptiness and length checks, the record and the message all see the same text.
    struct {
        std::string mode, content, html, cc, bcc;
        bool signature;
        std::vector<const api::http::FormFile*> files;
    } r{fields->text("mode"),
        std::string(trim(fields->text("content"))),
        std::string(trim(fields->text("html"))),
        fields->is_form() ? fields->text("cc") : value_text(fields->member("cc")),
        fields->is_form() ? fields->text("bcc") : value_text(fields->member("bcc")),
        fields->signature(),
        fields->uploads()};
    const bool all = r.mode == "reply_all";
    // Any mode other than "reply_all", a missing one included, is a plain reply.
    const std::string mode = all ? "reply_all" : "reply";
    // 3-8: the request's own checks
    if (has_invalid_address_input(r.cc) || has_invalid_address_input(r.bcc))
        return std::unexpected(api::http::ApiError(400, "抄送或密送中包含无效邮箱地址"));
    // HTML alone is not enough: without plain content or a file the request is refused even if
    // "html" is filled.
    if (r.content.empty() && r.files.empty()) return std::unexpected(api::http::ApiError(400, "回复内容和附件不能同时为空"));
    if (written_too_long(r.content, r.html))
        return std::unexpected(api::http::ApiError(400, "回复内容不能超过 10 万字符"));
    if (auto refused = upload_limit_error(r.files)) return std::unexpected(api::http::ApiError(400, *refused));
    // Cleaning may leave nothing; the reply then counts as one without HTML, both in the record
    // and in `reply_bodies`.
    const std::string cleaned = r.html.empty() ? std::string() : mail::wire::html::clean_rich_text(r.html);

    // 9-11: the stored e-mail and its mailbox
    if (auto local = mail::emails::ensure_local(state, email_id); !local) return std::unexpected(std::move(local.error()));
    auto stored = read_stored(state, email_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(api::http::ApiError(404, "邮件不存在或无权查看"));
    const auto& email = **stored;
    auto mailbox = mail::mailbox_access::access(state, email.mailbox_id);
    if (!mailbox) return std::unexpected(std::move(mailbox.error()));

    // 12: the signature
    std::optional<mail::wire::signature::OutgoingSignature> signature;
    // From here on an empty `signature` means that none is used, whether the writer declined it or
    // the mailbox has none.
    if (r.signature) signature = mail::mailbox_access::outgoing_signature(state, mailbox->email);
    if (signature) {
        // The earlier upload check knew only the files, so the signature's images are added in
        // here: 24 MiB of files and 2 MiB of images make 26 MiB and are refused.
        std::uint64_t total = signature->image_bytes;
        for (const auto* f : r.files) total += f->bytes.size();
        if (total > kMaxWithSignature)
            return std::unexpected(api::http::ApiError(
                400, "加上签名图片后附件总大小超过 25MB，请去掉一些附件，或这封选择“本封不带”签名"));
    }

    // 13: the recipients
    std::set<std::string> seen = {core::util::lower_full(trim(mailbox->email))};
    const auto reply_to = valid_addresses(core::util::json_column(email.reply_to, nlohmann::json::array()));
    const auto sender = valid_addresses(nlohmann::json::array(
        {{{"name", email.sender_name.value_or("")}, {"address", email.sender_address}}}));
    // Reply-To addresses win over the sender, who is used only if none of them is valid. `seen`
    // begins with the mailbox's own address and goes through every list in the order to, cc, bcc,
    // so the order of these calls decides which list keeps an address named twice.
    auto to = deduplicate(reply_to.empty() ? sender : reply_to, seen);
    std::vector<Address> cc;
    // For a reply to all, the original To recipients join `to` after the sender, and the original
    // Cc recipients become `cc`. Addresses typed by the writer come after them and count in both
    // modes.
    if (all) {
        for (auto& a : deduplicate(valid_addresses(core::util::json_column(email.to, nlohmann::json::array())), seen))
            to.push_back(std::move(a));
        cc = deduplicate(valid_addresses(core::util::json_column(email.cc, nlohmann::json::array())), seen);
    }
    for (auto& a : deduplicate(parse_address_input(r.cc), seen)) cc.push_back(std::move(a));
    const auto bcc = deduplicate(parse_address_input(r.bcc), seen);
    // Tested after the merge, so a reply to all can still go out when the sender's address is
    // unusable but other To recipients remain. Cc or Bcc alone do not suffice.
    if (to.empty()) return std::unexpected(api::http::ApiError(409, "原邮件没有可回复的发件人地址"));

    // 14-17: subject, attachments, server access, Message-ID
    const auto subject = reply_subject(email.subject);
    auto attachments = uploads(r.files);
    // Names, types and sizes are noted now, because the attachments themselves are moved into the
    // message further down.
    std::vector<nlohmann::json> summaries;
    for (const auto& a : attachments)
        summaries.push_back({{"filename", a.filename}, {"contentType", a.content_type}, {"size", a.bytes.size()}});
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // Made once and used for the record, the message and the answer, so all three name the same
    // message.
    const auto message_id = mail::wire::smtp::new_message_id(mailbox->email);

    // Recipients are copied rather than moved, since the answer lists them again. The signature is
    // stored beside the body text, not inside it.
    SentRecordValues values{
        .mailbox_id = mailbox->id,
        .mailbox_address = mailbox->email,
        .email_id = std::string(email_id),
        .reply_mode = mode,
        .to = to,
        .cc = cc,
        .bcc = bcc,
        .subject = subject,
        .body_text = r.content,
        .attachments = std::move(summaries),
        .message_id = message_id,
        .body_html = cleaned.empty() ? std::nullopt : std::optional<std::string>(cleaned),
        .signature_text = signature ? std::optional<std::string>(signature->text) : std::nullopt,
    };

    // 19-20: the message
    auto bodies = reply_bodies(r.content, cleaned, signature);
    auto message = message_of(values, std::move(bodies.text), std::move(bodies.html), std::move(attachments), signature);
    if (email.message_id) {
        // A line break inside a header value could begin a new header line, so it is removed
        // before the id goes into the reply's headers. An id that is empty afterwards sets no
        // threading at all.
        auto id = mail::wire::smtp::without_line_breaks(*email.message_id);
        if (!id.empty()) {
            message.in_reply_to = id;
            message.references = {id};
        }
    }

    // Success is answered only if this returns without error.
    auto sent = send_recorded(*remote, values, *mailbox, message,
                              Attempt{.action = "email.reply",
                                      .event_kind = "email_replied",
                                      .note = fmt::format("通过 {} 回复", mailbox->email),
                                      .metadata = {{"title", all ? "回复全部" : "回复邮件"}},
                                      .forward = false,
                                      .lang = req.lang});
    if (!sent) return std::unexpected(std::move(sent.error()));
    return api::http::Resp::json({{"success", true},
                                  {"mode", mode},
                                  {"to", address_list_json(to)},
                                  {"cc", address_list_json(cc)},
                                  {"bcc", address_list_json(bcc)},
                                  {"messageId", message_id}});
}

}  // namespace tidepost::outgoing::send

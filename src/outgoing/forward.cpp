/*
 * Turns one forward request into a sent message: it checks the request, loads the stored e-mail
 * and its attachment rows, cuts the attachments out of the raw copy, and hands the built message
 * to send_recorded. Cheap checks on the request run before the database is touched, and size
 * checks before the remote side is connected, so a refused request leaves no sent record. Two
 * lists grow side by side, the attachments that travel and the summaries that are recorded,
 * originals before uploads. The order of the later steps matters because strings, bytes and
 * summaries are moved out as they are used.
 */
#include "outgoing/forward.hpp"

#include "account/remote.hpp"
#include "core/state.hpp"
#include "core/util.hpp"
#include "mail/emails.hpp"
#include "mail/mailbox.hpp"
#include "mail/mailbox_access.hpp"
#include "mail/wire/html.hpp"
#include "mail/wire/parse.hpp"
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

// Counts To, Cc and Bcc together after duplicates are dropped: 50 pass, 51 are refused.
constexpr std::size_t kMaxRecipients = 50;
// 25 MiB (25 × 1048576), compared with the size after Base64 and not with the files' own. Because
// encoding adds more than a third, roughly 18.3 MiB of raw bytes already reach it.
constexpr std::uint64_t kMaxEncoded = 26'214'400;

// Lower-case text in one of the standard UUID forms.
bool uuid_form(std::string_view s) {
    // Only one wrapping is removed: "urn:uuid:" is 9 characters, and a braced form is 36
    // characters plus two braces, hence 38. The rest must then be 32 bare hex digits or pass
    // is_uuid.
    if (s.starts_with("urn:uuid:"))
        s.remove_prefix(9);
    else if (s.size() == 38 && s.front() == '{' && s.back() == '}')
        s = s.substr(1, 36);
    // Capital letters fail here, so callers lower-case the text first, as id_list does.
    if (s.size() == 32) return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    return core::util::is_uuid(s);
}

// The values of the source e-mail's row, copied out so that they outlive the statement that read
// them.
struct StoredForward {
    std::string mailbox_id;
    ForwardOriginal original;
    // The raw copy the attachments are cut from. Without it, a part the user did not exclude ends
    // the forward with 409.
    std::optional<std::string> raw;
};

// One attachment row. It holds no content: the bytes come from the raw copy by way of part_index.
struct StoredPart {
    std::string id;
    // The position handed to the raw copy's parser. It is signed as in the database, so a negative
    // value must be caught before the cast to size_t.
    std::int64_t part_index = 0;
    std::string filename;
    std::string content_type;
    std::optional<std::string> content_id;
    // the id the attachment list names once the server's row is linked
    std::optional<std::string> server_id;
};

}  // namespace

// Gathers candidates from whichever shape the value has, then filters them in one place at the
// end. Other JSON types, null included, give an empty list. Duplicates are kept here; forward
// drops them by inserting into a set.
std::vector<std::string> id_list(const nlohmann::json& value) {
    std::vector<nlohmann::json> items;
    if (value.is_string()) {
        const auto t = trim(value.get_ref<const std::string&>());
        if (!t.empty()) {
            auto parsed = api::http::read_json(t);
            if (parsed && parsed->is_array()) {
                for (auto& e : *parsed) items.push_back(std::move(e));
            } else {
                // Reached for plain text and also for text that is valid JSON but no array. "A, B"
                // yields the pieces "A", "" and "B"; the empty one between comma and blank needs
                // no special case, since the UUID test below drops it.
                std::string piece;
                auto flush = [&] {
                    items.emplace_back(piece);
                    piece.clear();
                };
                for (std::size_t i = 0; i < t.size();) {
                    // Steps by whole characters, n bytes at a time, so that white space outside
                    // ASCII also separates and no multi-byte character is cut.
                    auto [cp, n] = core::util::next_char(t, i);
                    if (cp == U',' || core::util::is_space(cp))
                        flush();
                    else
                        piece.append(t.substr(i, n));
                    i += n;
                }
                // The last piece has no separator after it and would be lost without this call.
                flush();
            }
        }
    } else if (value.is_array()) {
        for (const auto& e : value) items.push_back(e);
    }
    std::vector<std::string> out;
    for (const auto& item : items) {
        // An array may hold numbers or objects; they are skipped, not refused, and so are texts
        // that are no UUID.
        if (!item.is_string()) continue;
        auto id = core::util::lower_full(trim(item.get_ref<const std::string&>()));
        if (uuid_form(id)) out.push_back(std::move(id));
    }
    return out;
}

// The divisor is 1048576 although the label says MB: 1572864 bytes read "1.5MB" and 26214400 read
// "25.0MB".
std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f}MB", static_cast<double>(bytes) / 1048576.0); }

// Each started group of 3 bytes becomes 4 characters, and each started line of 76 characters adds
// 2 for its line end. 100 bytes make 34 groups, 136 characters on 2 lines, so 140; 57 bytes fill
// exactly one line, so 78; zero stays zero.
std::uint64_t encoded_size(std::uint64_t bytes) {
    const auto e = 4 * ((bytes + 2) / 3);
    return e + 2 * ((e + 75) / 76);
}

api::http::Result forward(const core::state::AppState& state, std::string_view email_id, const api::http::Req& req) {
    // 1-8: the request and its own checks
    auto fields = RequestFields::read(req, {"content", "html"});
    if (!fields) return std::unexpected(std::move(fields.error()));
    // a form's recipient field goes to the split as a JSON string
    auto recipients = [&](const char* name) {
        if (!fields->is_form()) return fields->member(name) ? *fields->member(name) : nlohmann::json();
        return fields->texts(name).empty() ? nlohmann::json() : nlohmann::json(fields->text(name));
    };
    // The request's values in the form the rest of the function uses. The files are pointers and
    // not copies, so whatever owns the uploads must outlive this struct.
    struct {
        std::string content, html;
        bool signature;
        std::set<std::string> excluded;
        std::vector<const api::http::FormFile*> files;
    } r{std::string(trim(fields->text("content"))), std::string(trim(fields->text("html"))), fields->signature(), {},
        fields->uploads()};
    if (fields->is_form()) {
        // A form may repeat the field, and each occurrence may itself name several ids, so the
        // results are merged into one set.
        for (const auto& v : fields->texts("excludeAttachmentIds"))
            for (auto& id : id_list(nlohmann::json(v))) r.excluded.insert(std::move(id));
    } else if (const auto* ids = fields->member("excludeAttachmentIds")) {
        for (auto& id : id_list(*ids)) r.excluded.insert(std::move(id));
    }
    auto to_in = split_address_input(recipients("to"));
    auto cc_in = split_address_input(recipients("cc"));
    auto bcc_in = split_address_input(recipients("bcc"));
    std::vector<std::string> invalid;
    // Rejected entries of all three lists are collected first, so that one answer names them
    // together.
    for (auto* list : {&to_in.invalid, &cc_in.invalid, &bcc_in.invalid}) invalid.insert(invalid.end(), list->begin(), list->end());
    if (!invalid.empty()) {
        std::string joined;
        for (const auto& i : invalid) joined += (joined.empty() ? "" : "、") + i;
        return std::unexpected(api::http::ApiError(400, fmt::format("这些邮箱地址格式不对：{}", joined)));
    }
    // One set runs through the three calls in the order To, Cc, Bcc, so the later lists are
    // checked against what the earlier ones put into it. Changing the order would change which
    // list keeps a repeated address.
    std::set<std::string> seen;
    const auto to = deduplicate(to_in.valid, seen);
    const auto cc = deduplicate(cc_in.valid, seen);
    const auto bcc = deduplicate(bcc_in.valid, seen);
    if (to.empty()) return std::unexpected(api::http::ApiError(400, "请填写收件人"));
    if (to.size() + cc.size() + bcc.size() > kMaxRecipients)
        return std::unexpected(api::http::ApiError(400, fmt::format("一次最多转发给 {} 个地址", kMaxRecipients)));
    if (written_too_long(r.content, r.html))
        return std::unexpected(api::http::ApiError(400, "转发时写的话不能超过 10 万字符"));
    if (auto refused = upload_limit_error(r.files)) return std::unexpected(api::http::ApiError(400, *refused));

    // 9-12: the stored e-mail and the parts that travel with it
    if (auto local = mail::emails::ensure_local(state, email_id); !local) return std::unexpected(std::move(local.error()));
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    StoredForward stored;
    {
        auto st = conn->prepare(
            "SELECT mailbox_id, sender_name, sender_address, to_recipients, cc_recipients, subject, received_at, body_text, body_html, raw\n"
            "             FROM email_messages WHERE id = ?1");
        if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
        st->bind(1, email_id);
        auto row = st->step();
        if (!row) return std::unexpected(api::http::ApiError::from_db(row.error()));
        if (!*row) return std::unexpected(api::http::ApiError(404, "邮件不存在或无权查看"));
        // The columns that must not be null. The sender name (1), the HTML body (8) and the raw
        // copy (9) are missing from the list because they are read as optional below.
        if (auto missing = missing_required(*st, {0, 2, 3, 4, 5, 6}, email_id)) return std::unexpected(std::move(*missing));
        stored.mailbox_id = st->text(0);
        auto& o = stored.original;
        o.sender_name = st->text_opt(1);
        o.sender_address = st->text(2);
        o.to = valid_addresses(core::util::json_column(st->text(3), nlohmann::json::array()));
        o.cc = valid_addresses(core::util::json_column(st->text(4), nlohmann::json::array()));
        o.subject = st->text(5);
        o.received_at = st->text(6);
        o.text = st->text(7);
        o.html = st->text_opt(8);
        if (!st->is_null(9)) stored.raw = st->bytes(9);
    }
    std::vector<StoredPart> parts;
    {
        auto st = conn->prepare(
            "SELECT id, part_index, filename, content_type, content_id, server_id FROM email_attachments "
            "WHERE email_message_id = ?1 "
            "ORDER BY part_index");
        if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
        st->bind(1, email_id);
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(api::http::ApiError::from_db(row.error()));
            if (!*row) break;
            parts.push_back({st->text(0), st->int64(1), st->text(2), st->text(3), st->text_opt(4), st->text_opt(5)});
        }
    }
    std::vector<mail::wire::smtp::OutgoingAttachment> attachments;
    std::vector<nlohmann::json> summaries;
    std::uint64_t total = 0;
    for (const auto& p : parts) {
        // the page names an attachment by the id its list shows: the server's once linked, else the local one
        const auto listed = p.server_id ? core::util::lower_full(*p.server_id) : p.id;
        // Either id excludes the part. This test comes before the content is read, so a part that
        // cannot be read can still be left out, which is what the 409 text below asks the user to
        // do.
        if (r.excluded.contains(p.id) || r.excluded.contains(listed)) continue;
        std::optional<std::string> bytes;
        // The sign test keeps the cast sound: -1 as size_t would be a huge index. A negative index
        // or a missing raw copy leaves bytes empty and ends in the 409.
        if (stored.raw && p.part_index >= 0) bytes = mail::wire::parse::attachment(*stored.raw, static_cast<std::size_t>(p.part_index));
        // A missing part stops the forward instead of being dropped silently, so the recipients
        // never get fewer attachments than the user expects.
        if (!bytes)
            return std::unexpected(
                api::http::ApiError(409, fmt::format("附件「{}」的内容读不出来，请在附件清单里去掉它再发", p.filename)));
        auto cid = p.content_id ? mail::wire::html::normalize_content_id(*p.content_id) : std::nullopt;
        // Filled while the parts are chosen and before build_forward_bodies receives the original,
        // so the set names just the parts that travel, not the excluded ones.
        if (cid) stored.original.content_ids.insert(*cid);
        total += bytes->size();
        // The summary keeps the stored file name, while the attachment sent gets it without line
        // breaks and cut to 255 characters. The size has to be read here, before the bytes are
        // moved into the attachment.
        summaries.push_back({{"filename", p.filename},
                             {"contentType", p.content_type},
                             {"size", bytes->size()},
                             {"source", "original"},
                             {"attachmentId", p.server_id ? *p.server_id : p.id}});
        attachments.push_back({core::util::char_prefix(mail::wire::smtp::without_line_breaks(p.filename), 255), p.content_type, cid, std::move(*bytes)});
    }
    // Uploads count towards the same total, though they become attachments only after the size
    // checks.
    for (const auto* f : r.files) total += f->bytes.size();
    // 13: the size after Base64
    if (encoded_size(total) > kMaxEncoded)
        return std::unexpected(api::http::ApiError(
            413, fmt::format("附件合计 {}，发出时编码后约 {}，超过单封邮件 25MB 的上限，请去掉一些附件再发", megabytes(total),
                             megabytes(encoded_size(total)))));

    // 14-15: the mailbox and the signature
    auto mailbox = mail::mailbox_access::access(state, stored.mailbox_id);
    if (!mailbox) return std::unexpected(std::move(mailbox.error()));
    std::optional<mail::wire::signature::OutgoingSignature> signature;
    if (r.signature) signature = mail::mailbox_access::outgoing_signature(state, mailbox->email);
    // A second check with its own text, because here the user has another way out: sending this
    // message without the signature. It must follow the lookup of the signature, whose image size
    // is unknown before.
    if (signature && encoded_size(total + signature->image_bytes) > kMaxEncoded)
        return std::unexpected(
            api::http::ApiError(413, "加上签名图片后超过单封邮件 25MB 的上限，请去掉一些附件，或这封选择“本封不带”签名"));

    // 16-20
    const auto subject = forward_subject(stored.original.subject);
    auto bodies = build_forward_bodies(r.content, r.html, stored.original, signature);
    // Appended after the originals in both lists. The summary reads name, type and size before the
    // attachment is moved away.
    for (auto& a : uploads(r.files)) {
        summaries.push_back({{"filename", a.filename}, {"contentType", a.content_type}, {"size", a.bytes.size()}, {"source", "upload"}});
        attachments.push_back(std::move(a));
    }
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    const auto message_id = mail::wire::smtp::new_message_id(mailbox->email);
    // Taken now because the summaries are moved into the record values below, while the count is
    // still needed for the timeline and the answer.
    const auto summary_count = summaries.size();

    SentRecordValues values{
        .mailbox_id = mailbox->id,
        .mailbox_address = mailbox->email,
        .email_id = std::string(email_id),
        .reply_mode = "forward",
        .to = to,
        .cc = cc,
        .bcc = bcc,
        .subject = subject,
        .body_text = bodies.record_text,
        .attachments = std::move(summaries),
        .message_id = message_id,
        .body_html = bodies.record_html,
        .signature_text = signature ? std::optional<std::string>(signature->text) : std::nullopt,
    };
    // The record keeps the record_ texts and the message gets the mail_ texts; these and the
    // attachments are moved, so they must not be read after this line.
    const auto message = message_of(values, std::move(bodies.mail_text), std::move(bodies.mail_html), std::move(attachments), signature);

    // 24: the summary of the timeline entry
    std::string names;
    // Names To and Cc; Bcc recipients appear in the timeline only as a number. With A in To, B in
    // Cc, one Bcc and two attachments the summary reads "转发给 A、B（密送 1 人，带 2 个附件）".
    for (const auto* list : {&to, &cc})
        for (const auto& a : *list) names += (names.empty() ? "" : "、") + a.address;
    std::vector<std::string> extras;
    if (!bcc.empty()) extras.push_back(fmt::format("密送 {} 人", bcc.size()));
    if (summary_count > 0) extras.push_back(fmt::format("带 {} 个附件", summary_count));
    std::string summary = "转发给 " + names;
    if (!extras.empty()) {
        std::string joined;
        for (const auto& e : extras) joined += (joined.empty() ? "" : "，") + e;
        summary += fmt::format("（{}）", joined);
    }
    auto address_texts = [](const std::vector<Address>& list) {
        auto out = nlohmann::json::array();
        for (const auto& a : list) out.push_back(a.address);
        return out;
    };
    // From here on a record may exist. The metadata carries the summary cut to 300 characters and
    // the note the subject cut to 200, while the answer below returns both in full.
    auto sent = send_recorded(*remote, values, *mailbox, message,
                              Attempt{.action = "email.forward",
                                      .event_kind = "email_forwarded",
                                      .note = fmt::format("通过 {} 转发，主题「{}」", mailbox->email, core::util::char_prefix(subject, 200)),
                                      .metadata = {{"title", core::util::char_prefix(summary, 300)},
                                                   {"to", address_texts(to)},
                                                   {"cc", address_texts(cc)},
                                                   {"bcc_count", bcc.size()},
                                                   {"attachment_count", summary_count}},
                                      .forward = true,
                                      .lang = req.lang});
    // The record id in the success value is not used; the answer identifies the mail by its
    // message id.
    if (!sent) return std::unexpected(std::move(sent.error()));
    return api::http::Resp::json({{"success", true},
                                  {"to", address_list_json(to)},
                                  {"cc", address_list_json(cc)},
                                  {"bcc", address_list_json(bcc)},
                                  {"subject", subject},
                                  {"attachmentCount", summary_count},
                                  {"summary", summary},
                                  {"messageId", message_id}});
}

}  // namespace tidepost::outgoing::send

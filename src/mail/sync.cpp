#include "mail/sync.hpp"

#include "logging.hpp"
#include "mail/imap.hpp"
#include "mail/mail_id.hpp"
#include "util.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::mail::sync {

namespace {

constexpr std::string_view kInbox = "INBOX";

// Recipients as stored: [{"name": ..., "address": ...}, ...] in that order.
std::string recipients_json(const std::vector<smtp::Address>& list) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& a : list) arr.push_back({{"name", a.name}, {"address", a.address}});
    return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

constexpr std::string_view kInsertMessage = R"sql(INSERT OR IGNORE INTO email_messages (
    id, mailbox_id, folder, uid_validity, uid, rfc_message_id, in_reply_to, references_header,
    subject, sender_name, sender_address, to_recipients, cc_recipients, bcc_recipients, reply_to,
    received_at, body_preview, body_text, body_html, has_attachments, is_read, size_bytes, raw,
    created_at, registered, mail_id)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20,
    ?21, ?22, ?23, ?24, ?25, ?26))sql";

constexpr std::string_view kInsertAttachment =
    "INSERT INTO email_attachments (id, email_message_id, part_index, filename, content_type, content_id, "
    "is_inline, size_bytes, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

}  // namespace

Prepared prepare(const imap::FetchedMessage& message) {
    Prepared p;
    p.message = &message;
    p.parsed = parse::parse(message.raw);
    if (!p.parsed) return p;
    const auto& e = *p.parsed;
    std::string arrival = message.internal_date ? mail_id::internal_date(*message.internal_date) : std::string();
    p.mail_id = mail_id::compute(message.raw, arrival);
    if (message.internal_date) p.received_at = util::iso_millis(*message.internal_date);
    else if (e.date) p.received_at = util::iso_millis(*e.date);
    else p.received_at = util::now_iso();
    if (e.from) {
        p.sender_address = e.from->address;
        if (!e.from->name.empty()) p.sender_name = e.from->name;
    }
    p.preview = parse::preview(e.body_text);
    return p;
}

db::Result<std::optional<std::string>> relink(db::Conn& conn, std::string_view mailbox_id, std::string_view folder,
                                              std::string_view mail_id, std::uint32_t uid_validity,
                                              std::string_view subject, std::string_view sender_address,
                                              std::uint32_t uid) {
    // Without the hint SQLite walks the mailbox in received_at order to skip
    // the sort and reads mail_id (stored after the raw message) of every row:
    // each store would read the whole mailbox. The mail id index finds the
    // few candidates directly; the answer is the same.
    auto st = conn.query(R"sql(SELECT id FROM email_messages INDEXED BY email_messages_mail_id
             WHERE mailbox_id = ?1 AND folder = ?2 AND mail_id = ?3 AND uid_validity <> ?4 AND subject = ?5 AND sender_address = ?6
               AND NOT EXISTS (SELECT 1 FROM email_messages WHERE mailbox_id = ?1 AND folder = ?2 AND uid_validity = ?4 AND uid = ?7)
             ORDER BY received_at DESC LIMIT 1)sql",
                         mailbox_id, folder, mail_id, static_cast<std::int64_t>(uid_validity), subject,
                         sender_address, static_cast<std::int64_t>(uid));
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(st->text(0));
}

db::Result<bool> store_message(db::Conn& conn, std::string_view mailbox_id, std::uint32_t uid_validity,
                               const Prepared& p, std::optional<std::string_view> explicit_id) {
    const auto& m = *p.message;
    if (!p.parsed) {
        logging::write("[SYNC] 邮箱 {} UID {} 解析失败，跳过", mailbox_id, m.uid);
        return false;
    }
    const auto& e = *p.parsed;

    std::string id;
    if (explicit_id) {
        id = std::string(*explicit_id);
    } else {
        auto older = relink(conn, mailbox_id, kInbox, p.mail_id, uid_validity, e.subject, p.sender_address, m.uid);
        if (!older) return std::unexpected(older.error());
        if (*older) {
            auto moved = conn.execute("UPDATE email_messages SET uid_validity = ?2, uid = ?3, registered = 0 WHERE id = ?1",
                                      **older, static_cast<std::int64_t>(uid_validity),
                                      static_cast<std::int64_t>(m.uid));
            if (!moved) return std::unexpected(moved.error());
            return false;
        }
        id = util::new_id();
    }

    bool has_attachments = false;
    for (const auto& a : e.attachments) has_attachments = has_attachments || !a.is_inline;
    auto now = util::now_iso();
    auto inserted = conn.execute(
        kInsertMessage, id, mailbox_id, kInbox, static_cast<std::int64_t>(uid_validity),
        static_cast<std::int64_t>(m.uid), e.message_id, e.in_reply_to, e.references, e.subject, p.sender_name,
        p.sender_address, recipients_json(e.to), recipients_json(e.cc), recipients_json(e.bcc),
        recipients_json(e.reply_to), p.received_at, p.preview, e.body_text, e.body_html, has_attachments, m.seen,
        static_cast<std::int64_t>(m.raw.size()), db::BlobView{m.raw.data(), m.raw.size()}, now,
        explicit_id.has_value(), p.mail_id);
    if (!inserted) return std::unexpected(inserted.error());
    if (*inserted == 0) return false;  // already stored under this id or this INBOX position

    if (e.attachments.empty()) return true;
    auto st = conn.prepare(kInsertAttachment);
    if (!st) return std::unexpected(st.error());
    for (const auto& a : e.attachments) {
        st->reset();
        st->bind_all(util::new_id(), id, static_cast<std::int64_t>(a.index), a.name, a.content_type, a.content_id,
                     a.is_inline, static_cast<std::int64_t>(a.size), now);
        if (auto r = st->run(); !r) return std::unexpected(r.error());
    }
    return true;
}

void spawn(state::AppState s) {
    // A sync round at start and on every wake-up or 180 seconds, and the
    // processing cycle after it, once the loops are built.
    (void)s;
}

}  // namespace tidepost::mail::sync

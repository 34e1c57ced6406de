/*
 * Gets messages back from an IMAP server and stores them under ids that the caller already has.
 * Both entry points connect, search, log out and only then store. `backfill` tries the recorded
 * INBOX position first; `locate` goes straight to the folder search. That search compares fetched
 * messages with the wanted entries and remembers the folders with hits, which the next search of
 * the mailbox prefers. `store_found` then writes each message in a transaction of its own.
 */
#include "mail/sync_locate.hpp"

#include "core/logging.hpp"
#include "core/mail_id.hpp"
#include "core/util.hpp"
#include "mail/mailbox.hpp"
#include "mail/sync.hpp"
#include "mail/wire/imap_utf7.hpp"
#include "mail/wire/parse.hpp"

#include <algorithm>

namespace tidepost::mail::sync {

namespace {

constexpr std::size_t kRemembered = 5;
constexpr std::string_view kNoSubject = "（无主题）";


// A Message-ID for matching: trimmed, brackets removed, ASCII lower-cased.
std::string match_id(std::string_view id) {
    // " <AbC@Mail> " becomes "abc@mail".
    id = core::util::trim(id);
    while (!id.empty() && id.front() == '<') id.remove_prefix(1);
    while (!id.empty() && id.back() == '>') id.remove_suffix(1);
    return core::util::ascii_lower(id);
}

// What a fetched message is compared by, worked out once per message.
struct Candidate {
    std::string message_id;  // for matching; empty without one
    std::string mail_id;
    std::string subject;     // trimmed, "（无主题）" when empty
    std::string sender;
};

// None for a message that cannot be parsed or has no usable Message-ID, as `matches` cannot do
// without one.
std::optional<Candidate> candidate(const mail::wire::imap::FetchedMessage& m) {
    auto parsed = mail::wire::parse::parse(m.raw);
    if (!parsed || !parsed->message_id) return std::nullopt;
    Candidate c;
    c.message_id = match_id(*parsed->message_id);
    if (c.message_id.empty()) return std::nullopt;
    c.mail_id = core::mail_id::compute(m.raw, m.internal_date ? core::mail_id::internal_date(*m.internal_date) : std::string());
    auto subject = core::util::trim(parsed->subject);
    c.subject = subject.empty() ? std::string(kNoSubject) : std::string(subject);
    if (parsed->from) c.sender = parsed->from->address;
    return c;
}

// The Message-ID must agree but is not enough alone, since different messages can carry the same
// one. An equal mail id settles it; a missing or different one falls back to subject and sender,
// which must both agree.
bool matches(const Candidate& c, const Wanted& w) {
    if (c.message_id != match_id(w.rfc_message_id)) return false;
    if (!w.mail_id.empty() && w.mail_id == c.mail_id) return true;
    return c.subject == core::util::trim(w.subject) && core::util::ascii_iequal(c.sender, w.sender_address);
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    auto v = core::util::parse_unsigned(text);
    // 4294967295 is the largest value accepted; 4294967296 gives none instead of wrapping to 0 in
    // the cast.
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> inbox_number(std::string_view provider_message_id) {
    // "17:42" gives {17, 42}; a text without a colon gives none.
    auto colon = provider_message_id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto validity = parse_u32(provider_message_id.substr(0, colon));
    auto uid = parse_u32(provider_message_id.substr(colon + 1));
    if (!validity || !uid) return std::nullopt;
    return std::pair{*validity, *uid};
}

// ---- found-in memory ----

FoundIn& found_in() {
    static FoundIn registry;
    return registry;
}

std::vector<std::string> found_in_list(std::string_view mailbox_id) {
    auto& f = found_in();
    std::lock_guard lock(f.mu);
    auto it = f.by_mailbox.find(mailbox_id);
    return it == f.by_mailbox.end() ? std::vector<std::string>{} : it->second;
}

void remember_found_in(std::string_view mailbox_id, std::string_view folder) {
    auto& f = found_in();
    std::lock_guard lock(f.mu);
    auto it = f.by_mailbox.find(mailbox_id);
    if (it == f.by_mailbox.end()) it = f.by_mailbox.emplace(std::string(mailbox_id), std::vector<std::string>{}).first;
    auto& list = it->second;
    // Removing first keeps each folder in the list once: C found again turns [A, B, C] into [C, A,
    // B].
    list.erase(std::remove(list.begin(), list.end(), folder), list.end());
    list.insert(list.begin(), std::string(folder));
    // A sixth folder pushes out the one found longest ago.
    if (list.size() > kRemembered) list.resize(kRemembered);
}

// ---- search ----

mail::wire::imap::Result<std::vector<Hit>> search_elsewhere(mail::wire::imap::Session& session, std::string_view mailbox_id,
                                                const std::vector<Wanted>& wanted) {
    // Indexes into `wanted`, so that a hit can name its entry. Entries with a blank Message-ID are
    // left out and never searched for.
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (!core::util::trim(wanted[i].rfc_message_id).empty()) pending.push_back(i);
    std::vector<Hit> hits;
    if (pending.empty()) return hits;

    auto folders = mail::wire::imap::search_folders(session);
    if (!folders) return std::unexpected(folders.error());
    for (const auto& folder : mail::wire::imap::prefer_folders(*folders, found_in_list(mailbox_id))) {
        if (pending.empty()) break;
        std::vector<std::string> ids;
        // Rebuilt per folder, so entries already found are not asked for again.
        for (auto i : pending) ids.emplace_back(wanted[i].rfc_message_id);
        auto uids = [&]() -> mail::wire::imap::Result<std::vector<std::uint32_t>> {
            if (auto opened = mail::wire::imap::open_folder(session, folder); !opened) return std::unexpected(opened.error());
            return mail::wire::imap::uids_by_message_ids(session, ids);
        }();
        if (!uids) {
            core::logging::write("[SYNC] 在文件夹 {} 里按 Message-ID 找邮件失败，跳过：{}",
                                 mail::wire::imap::folder_display_name(folder), uids.error().full());
            continue;
        }
        // The last batch may be short: with 2 * kFetchBatch + 1 UIDs the third one holds a single
        // UID.
        for (std::size_t at = 0; at < uids->size() && !pending.empty(); at += kFetchBatch) {
            std::vector<std::uint32_t> batch(uids->begin() + static_cast<std::ptrdiff_t>(at),
                                             uids->begin() + static_cast<std::ptrdiff_t>(std::min(at + kFetchBatch, uids->size())));
            auto fetched = mail::wire::imap::fetch_messages(session, batch);
            // Ends the whole search, and the hits gathered so far are not returned.
            if (!fetched) return std::unexpected(fetched.error());
            for (auto& m : *fetched) {
                if (pending.empty()) break;
                auto c = candidate(m);
                if (!c) continue;
                // One message satisfies at most one entry, the first pending one that matches.
                auto it = std::find_if(pending.begin(), pending.end(), [&](std::size_t i) { return matches(*c, wanted[i]); });
                if (it == pending.end()) continue;
                // The entry's index must be read before the erase below invalidates `it`.
                hits.push_back(Hit{folder, *it, std::move(m)});
                pending.erase(it);
                remember_found_in(mailbox_id, folder);
            }
        }
    }
    return hits;
}

core::db::Result<bool> store_found(const core::db::Db& db, std::string_view mailbox_id, const Wanted& wanted,
                             const mail::wire::imap::FetchedMessage& message) {
    auto number = inbox_number(wanted.provider_message_id);
    if (!number) return false;
    mail::wire::imap::FetchedMessage copy = message;
    // UIDs are counted per folder, so the found copy's own UID means nothing in the INBOX; the
    // registered one replaces it.
    copy.uid = number->second;
    // Prepared before the immediate transaction begins, so the database's write lock is not held
    // meanwhile.
    auto prepared = prepare(copy);
    {
        auto conn = db.conn();
        if (!conn) return std::unexpected(conn.error());
        auto tx = core::db::Tx::begin(*conn, core::db::Tx::Mode::Immediate);
        if (!tx) return std::unexpected(tx.error());
        auto stored = store_message(*conn, mailbox_id, number->first, prepared, wanted.id);
        if (!stored) return std::unexpected(stored.error());
        if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    }
    auto conn = db.conn();
    if (!conn) return std::unexpected(conn.error());
    // A successful `store_message` does not prove that a row has this id, so the table is asked.
    auto exists = conn->scalar("SELECT EXISTS (SELECT 1 FROM email_messages WHERE id = ?1)", wanted.id);
    if (!exists) return std::unexpected(exists.error());
    return exists->value_or(0) != 0;
}

mail::wire::imap::Result<std::vector<bool>> locate(const core::db::Db& db, const MailboxAccess& mailbox,
                                       const std::vector<Wanted>& wanted) {
    auto session = connect(mailbox);
    if (!session) return std::unexpected(session.error());
    auto hits = search_elsewhere(*session, mailbox.id, wanted);
    (void)session->logout();
    if (!hits) return std::unexpected(hits.error());
    std::vector<bool> found(wanted.size(), false);
    for (const auto& hit : *hits) {
        auto stored = store_found(db, mailbox.id, wanted[hit.index], hit.message);
        // Entries stored before this error stay committed, though the caller gets no flags for
        // them.
        if (!stored) return std::unexpected(from_db(stored.error()));
        found[hit.index] = *stored;
    }
    return found;
}

mail::wire::imap::Result<std::optional<Found>> backfill(const core::db::Db& db, const MailboxAccess& mailbox, const Wanted& wanted) {
    auto number = inbox_number(wanted.provider_message_id);
    // Without INBOX numbers `store_found` would refuse the message, so no connection is made.
    if (!number) return std::optional<Found>{};
    auto session = connect(mailbox);
    if (!session) return std::unexpected(session.error());
    auto fail = [&](const mail::wire::imap::Error& e) -> mail::wire::imap::Result<std::optional<Found>> {
        (void)session->logout();
        return std::unexpected(e);
    };

    std::optional<Found> find;
    std::optional<mail::wire::imap::FetchedMessage> message;
    if (!wanted.gone_from_inbox) {
        auto validity = mail::wire::imap::select_inbox(*session);
        if (!validity) return fail(validity.error());
        // A UID names the same message only under the same UIDVALIDITY; after a change it could
        // name another one.
        if (*validity == number->first) {
            auto fetched = mail::wire::imap::fetch_messages(*session, {number->second});
            if (!fetched) return fail(fetched.error());
            for (auto& m : *fetched) {
                // An IMAP server may send data for other messages unasked, so only the requested
                // UID counts.
                if (m.uid != number->second) continue;
                find = Found{};
                message = std::move(m);
                break;
            }
        }
    }
    if (!find) {
        // Also reached when the INBOX fetch did not return the UID. One entry gives at most one
        // hit, so the front one is the result.
        auto hits = search_elsewhere(*session, mailbox.id, {wanted});
        if (!hits) return fail(hits.error());
        if (!hits->empty()) {
            find = Found{hits->front().folder};
            message = std::move(hits->front().message);
        }
    }
    (void)session->logout();
    if (!find) return std::optional<Found>{};
    auto stored = store_found(db, mailbox.id, wanted, *message);
    if (!stored) return std::unexpected(from_db(stored.error()));
    // Found on the server but not stored under its id counts as not found.
    if (!*stored) return std::optional<Found>{};
    return find;
}

}  // namespace tidepost::mail::sync

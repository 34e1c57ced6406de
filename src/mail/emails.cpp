/*
 * Serves the text and attachments of a space's messages from the local database, runs the trash
 * (list, delete, restore, purge), and keeps local rows and the server's marks in step during a
 * sync round. The server's row decides and the local row is a copy that follows it, so the trash
 * handlers write to the server first and touch the local row only after it has agreed. Reading a
 * body or an attachment goes through ensure_local, which checks that the copy belongs to the
 * signed-in space or fetches it from the mailbox. Both sides carry deleted_at and purged_at, and a
 * local purge needs the deletion mark to be set first. The audit and move hooks sit in one slot
 * behind a mutex, and install_sync_steps hands the mirroring functions to the sync module.
 */
#include "mail/emails.hpp"

#include "api/route.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "diagnostics/analytics.hpp"
#include "labels/catalog/catalog.hpp"
#include "mail/email_registry.hpp"
#include "mail/mailbox.hpp"
#include "mail/mailbox_access.hpp"
#include "mail/sync.hpp"
#include "mail/sync_fence.hpp"
#include "mail/sync_locate.hpp"
#include "mail/wire/html.hpp"
#include "mail/wire/imap_utf7.hpp"
#include "mail/wire/parse.hpp"
#include "server/serverdb.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

namespace tidepost::mail::emails {

namespace {

using account::remote::connect_or;

constexpr std::string_view kTable = "email_messages";
constexpr const char* kMailboxGone = "邮箱里所有文件夹都找不到这封了（可能已经彻底删除），看不到正文和附件";

using api::http::member_or_null;
using api::http::text_or_empty;

bool is_null_member(const nlohmann::json& row, const char* key) { return member_or_null(row, key).is_null(); }

// The code "mailbox_gone" sets this 410 apart from the other 410 answers here (purged content, no
// mailbox number, attachment not kept), which carry no code.
api::http::ApiError gone() { return api::http::ApiError(410, kMailboxGone).with_code("mailbox_gone"); }

// PATCH of the e-mail's presence marks; a failure is only logged.
void mark_presence(const account::remote::Remote& remote, std::string_view id, const nlohmann::json& marks) {
    // The filter is the id alone, so callers pass an id they have already read through in_team. A
    // failed write is dropped after logging, and ensure_local gives the same answer whether or not
    // the mark arrived.
    server::serverdb::Query q;
    q.filter("id", "eq", id);
    auto r = remote.db->write(remote.token, "PATCH", kTable, q, marks);
    if (!r) {
        auto e = account::remote::db_error(std::move(r.error()));
        core::logging::write("[SYNC] 记邮件 {} 在邮箱里的位置失败：{}", id, e.message);
    }
}

// A JSON object answer.
api::http::Result answer(nlohmann::json value) { return api::http::Resp::json(std::move(value)); }

// The page size is also the end test: the paging loops take a page shorter than this as the last
// one, so the server must be able to return this many rows in one request.
constexpr std::uint64_t kPage = 1000;

// Every row of a query, read in pages of 1000 (`q` without limit and offset).
std::expected<std::vector<nlohmann::json>, api::http::ApiError> all_pages(const account::remote::Remote& remote, server::serverdb::Query q) {
    std::vector<nlohmann::json> gathered;
    for (;;) {
        // The offset is the count gathered so far, which needs an order that does not shift
        // between requests. Both callers sort with the id as the last key.
        q.param("limit", kPage).param("offset", static_cast<std::uint64_t>(gathered.size()));
        auto rows = remote.rows(kTable, q);
        if (!rows) return std::unexpected(rows.error());
        const auto n = rows->size();
        gathered.insert(gathered.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
        // 2500 rows are read at offsets 0, 1000 and 2000, and the page of 500 ends the loop. With
        // exactly 2000 rows a third, empty page ends it.
        if (n < kPage) return gathered;
    }
}

// PATCH of the space's e-mails with these ids, 100 ids per request.
std::expected<void, api::http::ApiError> patch_in_chunks(const account::remote::Remote& remote, const std::vector<std::string>& ids,
                                                    const nlohmann::json& body) {
    // 250 ids make three requests, for positions 0-99, 100-199 and 200-249, and an empty list
    // sends nothing. An error stops the loop there, and the chunks already sent stay written.
    for (std::size_t at = 0; at < ids.size(); at += 100) {
        std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                       ids.begin() + static_cast<std::ptrdiff_t>(std::min(at + 100, ids.size())));
        // A fresh query for each chunk, so that a request carries the ids of its own chunk and
        // none from the one before.
        auto q = remote.in_team();
        q.is_in("id", chunk);
        if (auto r = remote.update(kTable, q, body); !r) return std::unexpected(r.error());
    }
    return {};
}

}  // namespace

// ---- local copies ----

std::expected<void, api::http::ApiError> ensure_local(const core::state::AppState& state, std::string_view id) {
    // A stored copy: its mailbox, and the space that mailbox belongs to here.
    std::optional<std::pair<std::string, std::optional<std::string>>> stored;
    {
        // The inner block destroys the statement and the connection before the server and the
        // mailbox are contacted, so neither is held across network calls.
        auto conn = state.db.conn();
        if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
        // The LEFT JOIN keeps a message whose mailbox has no local connection row. Its team then
        // reads as NULL and the server is asked about ownership below.
        auto st = conn->query("SELECT e.purged_at IS NOT NULL, e.mailbox_id, m.team_id FROM email_messages e "
                              "LEFT JOIN mailbox_connections m ON m.id = e.mailbox_id WHERE e.id = ?1",
                              id);
        if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(api::http::ApiError::from_db(row.error()));
        if (*row) {
            // Purged content ends here, before any fetch, because fetching again would bring back
            // what the purge removed.
            if (st->int64(0) != 0) return std::unexpected(api::http::ApiError(410, "这封邮件的内容已清除"));
            stored.emplace(st->text(1), st->text_opt(2));
        }
    }

    // This comes even before a stored copy is served, because the check below needs the signed-in
    // space. If it fails, the copy is not served either.
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    if (stored) {
        // The copy serves only the space its mailbox belongs to: another
        // account or space signed in here later reads nothing of it. A
        // mailbox kept without a space is vouched for by the server's row.
        if (stored->second && *stored->second == remote->scope.team_id) return {};
        // Id and mailbox must both match a row in the signed-in space. A mismatch gets the same
        // 404 as an unknown id, so the answer does not reveal that a copy is stored here.
        auto q = remote->in_team();
        q.param("select", "id").filter("id", "eq", id).filter("mailbox_id", "eq", stored->first);
        auto own = remote->row(kTable, q);
        if (!own) return std::unexpected(own.error());
        if (!*own) return std::unexpected(api::http::ApiError(404, "邮件不存在"));
        return {};
    }
    auto q = remote->in_team();
    q.param("select", "id,mailbox_id,provider_message_id,rfc_message_id,mail_id,subject,sender_address,mailbox_missing_at,mailbox_gone_at")
        .filter("id", "eq", id);
    auto found = remote->row(kTable, q);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(api::http::ApiError(404, "邮件不存在"));
    const auto& row = **found;
    // Once the mark is set, the mailbox is not searched again for this message.
    // follow_mailbox_presence clears it when the message is listed in the INBOX again.
    if (!is_null_member(row, "mailbox_gone_at")) return std::unexpected(gone());
    // Passed on to the mailbox search, and used below to keep an earlier mailbox_missing_at from
    // being overwritten with a later time.
    const bool missing = !is_null_member(row, "mailbox_missing_at");
    // These are copies held to the end of the function, because the Wanted entry built below only
    // views its texts.
    const auto mailbox_id = text_or_empty(row, "mailbox_id");
    const auto provider = text_or_empty(row, "provider_message_id");
    const auto rfc = text_or_empty(row, "rfc_message_id");
    const auto mail = text_or_empty(row, "mail_id");
    const auto subject = text_or_empty(row, "subject");
    const auto sender = text_or_empty(row, "sender_address");

    // The provider id splits into INBOX numbering and UID: "1700:42" gives first = 1700 and second
    // = 42. Without that pair neither the local lookup nor the mailbox search is tried.
    auto number = mail::sync::inbox_number(provider);
    if (!number) return std::unexpected(api::http::ApiError(410, "这封邮件没有邮箱里的编号，取不到正文"));

    // The same mail stored here under another id: give it this one.
    {
        auto conn = state.db.conn();
        if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
        auto st = conn->query("SELECT id FROM email_messages WHERE mailbox_id = ?1 AND uid_validity = ?2 AND uid = ?3",
                              mailbox_id, static_cast<std::int64_t>(number->first), static_cast<std::int64_t>(number->second));
        if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
        auto other = st->step();
        if (!other) return std::unexpected(api::http::ApiError::from_db(other.error()));
        if (*other) {
            const auto local_id = st->text(0);
            // The read statement on the first connection is still open, so rekey runs its
            // transaction on a connection of its own.
            auto c2 = state.db.conn();
            if (!c2) return std::unexpected(api::http::ApiError::from_db(c2.error()));
            auto n = mail::email_registry::rekey(*c2, {{local_id, std::string(id)}});
            if (!n) return std::unexpected(n.error());
            // Zero means rekey marked no row, as when the server id is already taken by another
            // local row. The function then goes on to fetch the message from the mailbox.
            if (*n > 0) return {};
        }
    }

    auto mailbox = mail::mailbox_access::access(state, mailbox_id);
    if (!mailbox) return std::unexpected(mailbox.error());
    mail::sync::Wanted wanted{id, provider, rfc, mail, subject, sender, missing};
    // Two kinds of failure come back. An error means the search could not be carried out, so
    // nothing is marked and a later call can try again; an empty result means the search ran and
    // found nothing, and only that marks the message gone.
    auto fetched = mail::sync::backfill(state.db, *mailbox, wanted);
    if (!fetched) {
        core::logging::write("[SYNC] 补拉邮件 {}（{}）失败：{}", id, provider, fetched.error().full());
        return std::unexpected(api::http::ApiError(502, "连不上邮箱服务器，暂时取不到这封邮件的正文"));
    }
    const auto now = core::util::now_iso();
    if (!*fetched) {
        // A gone message is also marked missing, so the two marks stay consistent, but a missing
        // time that is already there is kept.
        nlohmann::json marks = {{"mailbox_gone_at", now}};
        if (!missing) marks["mailbox_missing_at"] = now;
        mark_presence(*remote, id, marks);
        return std::unexpected(gone());
    }
    if (const auto& folder = (*fetched)->folder) {
        core::logging::write("[SYNC] 邮件 {} 收件箱里没有，在文件夹 {} 里找到了", id, mail::wire::imap::folder_display_name(*folder));
        // mailbox_missing_at says the message is not in the INBOX, so finding it in another folder
        // sets the mark unless it is set already. A message found in "INBOX" itself changes
        // nothing on the server.
        if (!missing && *folder != "INBOX") mark_presence(*remote, id, {{"mailbox_missing_at", now}});
    }
    return {};
}

// Reads the row that ensure_local has checked or fetched. The text is normalized on the way out;
// "html" is null when no HTML is stored or the sanitizer returns none.
api::http::Result body(const core::state::AppState& state, std::string_view id) {
    if (auto r = ensure_local(state, id); !r) return std::unexpected(r.error());
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    auto st = conn->query("SELECT body_text, body_html, raw FROM email_messages WHERE id = ?1", id);
    if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(api::http::ApiError::from_db(row.error()));
    if (!*row) return std::unexpected(api::http::ApiError(404, "邮件不存在或已被删除"));
    nlohmann::json html = nullptr;
    if (auto stored = st->text_opt(1)) {
        std::map<std::string, std::string> sources;
        // The lower-case copy serves only the search for "cid:", so "CID:" is found too. Just A-Z
        // are changed, which leaves multi-byte UTF-8 characters as they are; the stored HTML
        // itself goes to the sanitizer unaltered.
        std::string lower = *stored;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
        // The raw message is parsed for inline images only when the HTML refers to one and the raw
        // message is kept. Otherwise the sanitizer gets an empty map.
        if (lower.find("cid:") != std::string::npos && !st->is_null(2)) sources = mail::wire::parse::cid_sources(st->bytes(2));
        if (auto clean = mail::wire::html::sanitize_email_html(*stored, sources)) html = *clean;
    }
    return answer({{"body", mail::wire::html::normalize_email_text(st->text(0))}, {"html", std::move(html)}});
}

api::http::Result attachment(const core::state::AppState& state, std::string_view id, std::string_view attachment_id,
                        const api::http::Req& req) {
    if (auto r = ensure_local(state, id); !r) return std::unexpected(r.error());
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    // The attachment may be named by its local or its server id, but it must belong to the given
    // message. The id of another message's attachment finds no row and gives 404, so the
    // ensure_local check above covers what is served.
    auto st = conn->query("SELECT a.part_index, a.filename, a.content_type, m.raw FROM email_attachments a\n"
                          "             JOIN email_messages m ON m.id = a.email_message_id\n"
                          "             WHERE (a.id = ?1 OR a.server_id = ?1) AND a.email_message_id = ?2",
                          attachment_id, id);
    if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(api::http::ApiError::from_db(row.error()));
    if (!*row) return std::unexpected(api::http::ApiError(404, "附件不存在"));
    const auto index = st->int64(0);
    const auto filename = st->text(1);
    const auto content_type = st->text(2);
    std::optional<std::string> bytes;
    // The sign is tested before the cast, since -1 would become a huge size_t. A negative index or
    // a raw message that was not kept leaves `bytes` empty and ends in the 410 below.
    if (!st->is_null(3) && index >= 0) bytes = mail::wire::parse::attachment(st->bytes(3), static_cast<std::size_t>(index));
    if (!bytes) return std::unexpected(api::http::ApiError(410, "附件内容未保存或已超过大小限制"));

    // Reduces the stored type to its bare form for comparison: "Image/PNG; name=a.png" is cut to
    // "Image/PNG" and lowered to "image/png". Without a semicolon, find gives npos and substr
    // keeps the whole text.
    std::string media = content_type.substr(0, content_type.find(';'));
    media = std::string(core::util::trim(media));
    std::transform(media.begin(), media.end(), media.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    // Only these types may open in the browser. Others, such as text/html or image/svg+xml, which
    // can carry scripts, are sent as a download even when inline=1 is asked for.
    static const std::set<std::string, std::less<>> shown = {"image/png", "image/gif", "image/jpeg", "image/webp",
                                                             "application/pdf"};
    auto flag = req.query_params.find("inline");
    if (flag != req.query_params.end() && flag->second == "1" && shown.contains(media))
        return api::http::Resp::file(std::move(*bytes), media, filename, true);
    // A download keeps the content type as stored, parameters included; the reduced form is used
    // only for the inline answer.
    return api::http::Resp::file(std::move(*bytes), content_type, filename, false);
}

// Searches the mailbox for messages marked missing from the INBOX that have no local copy, and
// returns how many were found and how many were given up as gone.
std::expected<std::pair<std::size_t, std::size_t>, api::http::ApiError> locate_missing(
    const core::state::AppState& state, const mail::MailboxAccess& mailbox, const account::remote::Remote* as) {
    auto remote = connect_or(state, as);
    if (!remote) return std::unexpected(remote.error());
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));

    // The most messages searched for in one call. The query sorts by received_at descending, so
    // the newest come first and the rest wait for a later call.
    constexpr std::size_t kMost = 20;
    std::vector<nlohmann::json> collected;
    // Rows that are already stored here are skipped, so a full page may yield few or none. Paging
    // goes on until 20 are collected or a short page ends the list; no mark is written meanwhile,
    // so this function does not shift the offsets itself.
    for (std::uint64_t offset = 0;; offset += kPage) {
        auto q = remote->in_team();
        q.param("select", "id,provider_message_id,rfc_message_id,mail_id,subject,sender_address")
            .filter("mailbox_id", "eq", mailbox.id)
            .filter("mailbox_missing_at", "is", "not.null")
            .filter("mailbox_gone_at", "is", "null")
            .order("received_at.desc")
            .param("limit", kPage)
            .param("offset", offset);
        auto rows = remote->rows(kTable, q);
        if (!rows) return std::unexpected(rows.error());
        for (const auto& row : *rows) {
            if (collected.size() >= kMost) break;
            auto here = conn->scalar("SELECT EXISTS (SELECT 1 FROM email_messages WHERE id = ?1)", text_or_empty(row, "id"));
            if (!here) return std::unexpected(api::http::ApiError::from_db(here.error()));
            if (here->value_or(0) != 0) continue;
            collected.push_back(row);
        }
        if (rows->size() < kPage || collected.size() >= kMost) break;
    }
    // Nothing to look for, so the mailbox is not contacted.
    if (collected.empty()) return std::pair<std::size_t, std::size_t>{0, 0};

    // The wanted entries view these texts.
    struct Texts {
        std::string id, provider, rfc, mail, subject, sender;
    };
    std::vector<Texts> texts;
    for (const auto& row : collected)
        texts.push_back({text_or_empty(row, "id"), text_or_empty(row, "provider_message_id"),
                         text_or_empty(row, "rfc_message_id"), text_or_empty(row, "mail_id"), text_or_empty(row, "subject"),
                         text_or_empty(row, "sender_address")});
    // Built in a second pass, once `texts` has its final size. While that vector grows, its
    // strings may move, and views taken earlier would point at freed memory.
    std::vector<mail::sync::Wanted> wanted;
    for (const auto& t : texts) wanted.push_back({t.id, t.provider, t.rfc, t.mail, t.subject, t.sender, true});
    // A failed search returns before anything is marked, so a connection problem cannot turn
    // messages into gone ones.
    auto found = mail::sync::locate(state.db, mailbox, wanted);
    if (!found) return std::unexpected(api::http::ApiError(502, "在邮箱里找邮件失败：" + found.error().full()));

    std::vector<std::string> not_found;
    // The answers stand in the order of `wanted`, which is the order of `texts`, so index i names
    // the same message in all three.
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (!(*found)[i]) not_found.push_back(texts[i].id);
    if (auto r = patch_in_chunks(*remote, not_found, {{"mailbox_gone_at", core::util::now_iso()}}); !r)
        return std::unexpected(r.error());
    // With 20 collected and 3 not found the result is {17, 3}. The found ones get no new mark here
    // and keep mailbox_missing_at.
    return std::pair<std::size_t, std::size_t>{collected.size() - not_found.size(), not_found.size()};
}

// Tells whether an unpurged row exists, not whether it holds any text. A database error and an
// absent row both read as false.
bool has_local_body(const core::state::AppState& state, std::string_view id) {
    auto conn = state.db.conn();
    if (!conn) return false;
    auto v = conn->scalar("SELECT purged_at IS NULL FROM email_messages WHERE id = ?1", id);
    return v && v->value_or(0) != 0;
}

// Without `check` the body counts as reachable and the database is not asked.
bool body_reachable(const core::state::AppState& state, std::string_view id, bool check) {
    return !check || has_local_body(state, id);
}

// ---- trash ----

core::db::Result<int> purge_content(core::db::Conn& conn, std::string_view id) {
    // The attachment rows go with the content; they are kept only while the
    // message itself is here and not deleted, which a purge requested for a
    // row that was never marked deleted must not take away.
    auto dropped = conn.execute(
        "DELETE FROM email_attachments WHERE email_message_id = ?1 "
        "AND NOT EXISTS (SELECT 1 FROM email_messages WHERE id = ?1 AND deleted_at IS NULL)",
        id);
    if (!dropped) return std::unexpected(dropped.error());
    // Runs after the attachments are dropped, so an error there leaves the row unpurged and a
    // later purge can take it up again. The result is 1 for the call that purges; a row not marked
    // deleted, or purged before, gives 0 and keeps its first purged_at.
    return conn.execute(
        "UPDATE email_messages SET raw = NULL, body_text = NULL, body_html = NULL, body_preview = NULL, purged_at = ?2\n"
        "         WHERE id = ?1 AND deleted_at IS NOT NULL AND purged_at IS NULL",
        id, core::util::now_iso());
}

core::db::Result<int> purge_expired(core::db::Conn& conn, std::chrono::system_clock::time_point now) {
    // The query compares times as text, so deleted_at has to be stored in the same form as this
    // cutoff. A row deleted exactly at the cutoff is still kept, because the test is strictly
    // less.
    const auto cutoff = core::util::iso_millis(now - kRetention);
    // The ids are collected and the statement closed before any purge, so the table is not changed
    // while it is being read.
    std::vector<std::string> ids;
    {
        auto st = conn.query(
            "SELECT id FROM email_messages WHERE deleted_at IS NOT NULL AND purged_at IS NULL AND deleted_at < ?1",
            cutoff);
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            ids.push_back(st->text(0));
        }
    }
    int total = 0;
    // An error stops the loop and is returned in place of the count. Rows purged before it are no
    // longer selected by the next run, which goes on with the rest.
    for (const auto& id : ids) {
        auto n = purge_content(conn, id);
        if (!n) return std::unexpected(n.error());
        total += *n;
    }
    return total;
}

core::db::Result<int> purge_expired(core::db::Conn& conn) { return purge_expired(conn, std::chrono::system_clock::now()); }

// A text that does not parse gives an empty string, and deleted_head passes that on as purgeAt.
std::string purge_at(std::string_view deleted_at) {
    auto t = core::util::parse_rfc3339(deleted_at);
    return t ? core::util::iso_millis(*t + kRetention) : std::string();
}

// An empty list and no list differ: {"emails": []} is an empty trash, while nullopt is a reply of
// unknown shape, which deleted_list answers with 502. An array of one element is opened and tried
// again, so [{"emails": []}] also gives the empty list.
std::optional<nlohmann::json> deleted_rows(const nlohmann::json& reply) {
    auto v = server::serverdb::rpc_result(reply, "list_deleted_emails");
    if (v.is_object()) {
        auto it = v.find("emails");
        if (it != v.end() && it->is_array()) return *it;
        return std::nullopt;
    }
    if (v.is_array() && v.size() == 1) return deleted_rows(v[0]);
    return std::nullopt;
}

// Only the JSON value true counts. null, 1 or the string "true" are taken as the function not
// having done its work.
bool rpc_true(const nlohmann::json& reply, std::string_view function) {
    return server::serverdb::rpc_result(reply, function) == nlohmann::json(true);
}

// Only the signed-in person is shown by name. Anyone else gets the general word for a member, so
// no other profile has to be looked up.
nlohmann::json deleter_name(const account::remote::Remote& remote, const nlohmann::json& deleted_by) {
    if (!deleted_by.is_string()) return nullptr;
    if (deleted_by.get_ref<const std::string&>() == remote.scope.profile_id) return remote.scope.display_name;
    return "成员";
}

// ---- trash handlers ----

namespace {

std::mutex& handling_mu() {
    // A local static is built on first use, with initialization guarded by the language, so the
    // hooks can be installed even while other static objects are still being set up.
    static std::mutex mu;
    return mu;
}
Handling& handling_slot() {
    static Handling handling;
    return handling;
}
Handling handling() {
    // Hands out a copy made under the lock. The hooks then run with the lock released, so a hook
    // may call install_handling without deadlock, and replacing the slot does not destroy one that
    // is running.
    std::lock_guard lock(handling_mu());
    return handling_slot();
}

void audit_email(const account::remote::Remote& remote, std::string_view action, const nlohmann::json& row) {
    if (auto audit = handling().audit) audit(remote, action, row);
}

// Marks the local row deleted at the server's deletion time, when that time
// is RFC 3339.
core::db::Result<int> mark_deleted_at(core::db::Conn& conn, std::string_view id, const nlohmann::json& deleted_at) {
    // A time that is missing or unreadable leaves the row alone and counts as 0 rather than an
    // error. An earlier local mark also stands, because the update matches only rows without one.
    if (!deleted_at.is_string()) return 0;
    auto t = core::util::parse_rfc3339(deleted_at.get_ref<const std::string&>());
    if (!t) return 0;
    return conn.execute("UPDATE email_messages SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL", id,
                        core::util::iso_millis(*t));
}

// The server half of a restore or purge: the e-mail must be in the trash
// and the server function must say it did it; then the audit record. The
// caller's access for what follows.
std::expected<account::remote::Remote, api::http::ApiError> trash_call(const core::state::AppState& state, std::string_view id,
                                                         const char* function, const char* not_deleted,
                                                         const char* purged, const char* audit_action) {
    // The two checks on the row serve to give a precise message (400 not deleted, 410 already
    // purged). The decision lies with the server function, as the row can change between this read
    // and the call.
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    auto row = load_deletion(*remote, id);
    if (!row) return std::unexpected(row.error());
    if (is_null_member(*row, "deleted_at")) return std::unexpected(api::http::ApiError(400, not_deleted));
    if (!is_null_member(*row, "purged_at")) return std::unexpected(api::http::ApiError(410, purged));
    auto reply = remote->rpc(function, {{"p_email_id", std::string(id)},
                                        {"p_organization_id", remote->scope.organization_id},
                                        {"p_team_id", remote->scope.team_id}});
    if (!reply) return std::unexpected(reply.error());
    if (!rpc_true(*reply, function)) return std::unexpected(api::http::ApiError(409, "这封邮件的状态刚刚变过，请刷新后再试"));
    // Recorded only after the server has confirmed. The row passed on is the one read before the
    // call, so it shows the message as it was.
    audit_email(*remote, audit_action, *row);
    // Hands over the same access, so the caller's next steps run under the scope the server call
    // was made with.
    return std::move(*remote);
}

std::string deleted_at_text(const nlohmann::json& row) {
    auto v = member_or_null(row, "deleted_at");
    return v.is_string() ? v.get<std::string>() : std::string();
}

// The members a deleted e-mail shows in the list and in its detail; the
// attachment flag comes from `flags` (no row: false).
nlohmann::json deleted_head(const account::remote::Remote& remote, const nlohmann::json& row, std::string_view id,
                            const nlohmann::json* flags) {
    const auto deleted = deleted_at_text(row);
    // A null or non-boolean flag reads as false, so the client gets a plain boolean in either
    // view.
    const auto has = flags ? member_or_null(*flags, "has_attachments") : nlohmann::json(nullptr);
    return {{"id", std::string(id)},
            {"subject", member_or_null(row, "subject")},
            {"senderName", member_or_null(row, "sender_name")},
            {"senderAddress", member_or_null(row, "sender_address")},
            {"receivedAt", member_or_null(row, "received_at")},
            {"deletedAt", deleted},
            {"deletedBy", deleter_name(remote, member_or_null(row, "deleted_by"))},
            {"purgeAt", purge_at(deleted)},
            {"hasAttachments", has.is_boolean() && has.get<bool>()}};
}

}  // namespace

// Returns the handling that was installed before, so that a caller can put it back.
Handling install_handling(Handling h) {
    std::lock_guard lock(handling_mu());
    return std::exchange(handling_slot(), std::move(h));
}

std::expected<nlohmann::json, api::http::ApiError> load_deletion(const account::remote::Remote& remote, std::string_view id) {
    auto q = remote.in_team();
    // The selection covers what the callers need: the two times for their checks, and the id,
    // subject and sender for the audit record.
    q.filter("id", "eq", id).param("select", "id,subject,sender_address,deleted_at,purged_at");
    auto row = remote.row(kTable, q);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(api::http::ApiError(404, "邮件不存在"));
    return **row;
}

api::http::Result deleted_list(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    // This reply supplies the rows, their order and the labels. The AI summary and the attachment
    // flag come from a second query, and the preview may come from the local database.
    auto reply = remote->rpc("list_deleted_emails", {{"p_organization_id", remote->scope.organization_id},
                                                     {"p_team_id", remote->scope.team_id},
                                                     {"p_limit", 200}});
    if (!reply) return std::unexpected(reply.error());
    auto rows = deleted_rows(*reply);
    if (!rows) {
        core::logging::write("[SERVER] list_deleted_emails 返回了无法识别的结果");
        return std::unexpected(api::http::ApiError(502, "tidepost 服务出错了，请稍后再试"));
    }
    auto catalog = labels::catalog::load_catalog(*remote);
    if (!catalog) return std::unexpected(catalog.error());
    // Rows whose labels hide them from this person are dropped before the later lookups, so no
    // summary or preview is read for them.
    std::vector<nlohmann::json> kept;
    for (const auto& row : *rows)
        if (labels::catalog::email_visible_to(*catalog, member_or_null(row, "ai_labels"), remote->scope.profile_id)) kept.push_back(row);

    std::vector<std::string> ids;
    for (const auto& row : kept) {
        auto v = member_or_null(row, "id");
        if (v.is_string()) ids.push_back(v.get<std::string>());
    }
    server::serverdb::Query q;
    q.param("select", "id,ai_summary,has_attachments").param("limit", std::uint64_t{1000});
    auto summaries = remote->rows_in(kTable, "id", ids, q);
    if (!summaries) return std::unexpected(summaries.error());

    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    auto preview = conn->prepare("SELECT body_preview FROM email_messages WHERE id = ?1");
    if (!preview) return std::unexpected(api::http::ApiError::from_db(preview.error()));

    auto items = nlohmann::json::array();
    for (const auto& row : kept) {
        const auto id = text_or_empty(row, "id");
        const nlohmann::json* server = nullptr;
        for (const auto& s : *summaries)
            if (text_or_empty(s, "id") == id && s.contains("id") && s["id"].is_string()) {
                server = &s;
                break;
            }
        nlohmann::json shown = nullptr;
        if (server) {
            auto summary = member_or_null(*server, "ai_summary");
            if (summary.is_string() && !summary.get_ref<const std::string&>().empty()) shown = summary;
        }
        // The statement is prepared once and reused. SQLite refuses a new binding on a statement
        // that has been stepped and not reset, so the reset comes first.
        preview->reset();
        preview->bind(1, id);
        auto local = preview->step();
        if (!local) return std::unexpected(api::http::ApiError::from_db(local.error()));
        // The local preview fills in only where the server has no summary text. With neither, the
        // preview stays null.
        if (shown.is_null() && *local && !preview->is_null(0)) shown = preview->text(0);
        auto item = deleted_head(*remote, row, id, server ? &*server : nullptr);
        item["preview"] = std::move(shown);
        items.push_back(std::move(item));
    }
    return answer({{"emails", std::move(items)}, {"retentionDays", 30}});
}

api::http::Result deleted_detail(const core::state::AppState& state, std::string_view id) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    auto q = remote->in_team();
    q.filter("id", "eq", id)
        .param("select", "id,subject,sender_name,sender_address,received_at,deleted_at,deleted_by,purged_at,to_recipients,"
                         "cc_recipients,ai_summary,has_attachments");
    auto found = remote->row(kTable, q);
    if (!found) return std::unexpected(found.error());
    // Absent, restored and purged messages share one 404: in each case the trash no longer holds
    // anything to show.
    if (!*found || is_null_member(**found, "deleted_at") || !is_null_member(**found, "purged_at"))
        return std::unexpected(api::http::ApiError(404, "邮件不在「已删除」里：可能已恢复或已彻底删除"));
    const auto& row = **found;

    // A failed fetch does not fail the view. The heading, recipients and summary come from the
    // server row, and the body is then simply empty.
    if (auto local = ensure_local(state, id); !local)
        core::logging::write("[EMAILS] 已删除邮件 {} 补拉正文失败：{}", id, local.error().message);

    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    // A local copy can lack the deletion mark, for instance when the deletion was made on another
    // computer. Without the mark purge_expired would pass the row over and its content would stay
    // past the retention time.
    if (auto r = mark_deleted_at(*conn, id, member_or_null(row, "deleted_at")); !r)
        return std::unexpected(api::http::ApiError::from_db(r.error()));
    auto st = conn->query("SELECT body_text, body_html FROM email_messages WHERE id = ?1 AND purged_at IS NULL", id);
    if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
    auto local = st->step();
    if (!local) return std::unexpected(api::http::ApiError::from_db(local.error()));
    std::string text;
    nlohmann::json html = nullptr;
    if (*local) {
        text = st->text(0);
        // The source map is empty here, so unlike in `body` the raw message is not read and inline
        // cid: images get no data.
        if (auto stored = st->text_opt(1))
            if (auto clean = mail::wire::html::sanitize_email_html(*stored, {})) html = *clean;
    }
    // A recipients member that is null or not an array is shown as an empty list, so the client
    // can rely on an array.
    auto list = [&](const char* key) {
        auto v = member_or_null(row, key);
        return v.is_array() ? v : nlohmann::json::array();
    };
    auto email = deleted_head(*remote, row, id, &row);
    email["toRecipients"] = list("to_recipients");
    email["ccRecipients"] = list("cc_recipients");
    email["aiSummary"] = member_or_null(row, "ai_summary");
    email["bodyText"] = mail::wire::html::normalize_email_text(text);
    email["bodyHtml"] = std::move(html);
    return answer({{"email", std::move(email)}});
}

api::http::Result delete_email(const core::state::AppState& state, std::string_view id) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    auto row = load_deletion(*remote, id);
    if (!row) return std::unexpected(row.error());
    if (!is_null_member(*row, "deleted_at")) return std::unexpected(api::http::ApiError(400, "这封邮件已经删除了"));
    const auto now = core::util::now_iso();
    auto q = remote->in_team();
    // The deleted_at condition settles a race: of two deletions sent at once only one still
    // matches the row. The other gets no rows back and is answered with 400 before any audit
    // record is made.
    q.filter("id", "eq", id).filter("deleted_at", "is", "null").param("select", "id");
    auto written = remote->update(kTable, q, {{"deleted_at", now}, {"deleted_by", remote->scope.profile_id}});
    if (!written) return std::unexpected(written.error());
    if (written->empty()) return std::unexpected(api::http::ApiError(400, "这封邮件刚刚已被删除"));
    audit_email(*remote, "email.delete", *row);
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    // Uses the same time as the server row, so the retention period ends at the same moment on
    // both sides. With no local copy the update matches nothing, which is not an error.
    if (auto r = conn->execute("UPDATE email_messages SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL", id, now); !r)
        return std::unexpected(api::http::ApiError::from_db(r.error()));
    return answer({{"success", true}, {"notice", "邮件已删除，30 天内可在「已删除」中恢复"}});
}

api::http::Result restore(const core::state::AppState& state, std::string_view id, const api::http::Req& req) {
    std::optional<std::string> move_to;
    // A body that is absent, not JSON, or without a non-empty moveTo text means a plain restore.
    if (auto body = req.json(); body && body->is_object()) {
        auto it = body->find("moveTo");
        if (it != body->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) move_to = it->get<std::string>();
    }
    static const std::set<std::string, std::less<>> destinations = {"done", "triage", "reopen", "to_mine", "no_action"};
    // Checked before the server is called, so a request with an unknown destination leaves the
    // message in the trash.
    if (move_to && !destinations.contains(*move_to)) return std::unexpected(api::http::ApiError(400, "不支持的去处"));

    auto remote = trash_call(state, id, "restore_deleted_email", "这封邮件没有被删除",
                             "这封邮件删除已超过 30 天，内容已清除，无法恢复", "email.restore");
    if (!remote) return std::unexpected(remote.error());
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    // A row already purged here keeps its deletion mark, because its content is gone and clearing
    // the mark would show an empty message.
    if (auto r = conn->execute("UPDATE email_messages SET deleted_at = NULL WHERE id = ?1 AND purged_at IS NULL", id); !r)
        return std::unexpected(api::http::ApiError::from_db(r.error()));
    if (!move_to) return answer({{"success", true}, {"notice", "邮件已恢复到收件箱"}});

    // With no hook installed the move ends in an error of its own, and that error goes through the
    // same branch as a move that failed.
    auto act = handling().act;
    auto moved = act ? act(state, *remote, id, *move_to)
                     : std::expected<Moved, api::http::ApiError>(std::unexpected(api::http::ApiError(501, "桌面版暂不支持这个功能")));
    // The restore is already done by now, so a failed move is still reported as success, with
    // moved set to false and the reason in the notice.
    if (!moved)
        return answer({{"success", true}, {"moved", false}, {"notice", "邮件已恢复到原来的位置，但没能移过去：" + moved.error().message}});
    return answer({{"success", true}, {"moved", true}, {"state", moved->state}, {"notice", "邮件已恢复，" + moved->notice}});
}

api::http::Result purge(const core::state::AppState& state, std::string_view id) {
    auto remote = trash_call(state, id, "purge_deleted_email", "只能彻底删除已删除的邮件，请先删除", "这封邮件已经彻底删除了",
                             "email.purge");
    if (!remote) return std::unexpected(remote.error());
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    // purge_content clears only rows marked deleted, so a local row that missed the deletion is
    // marked first. Without this the call would change nothing and the text and attachments would
    // stay.
    if (auto r = conn->execute("UPDATE email_messages SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL", id,
                               core::util::now_iso());
        !r)
        return std::unexpected(api::http::ApiError::from_db(r.error()));
    if (auto r = purge_content(*conn, id); !r) return std::unexpected(api::http::ApiError::from_db(r.error()));
    return answer({{"success", true}, {"notice", "邮件已彻底删除"}});
}

// ---- mirroring ----

std::expected<std::size_t, api::http::ApiError> follow_remote_deletions(const core::state::AppState& state,
                                                                   const std::vector<std::string>& mailbox_ids,
                                                                   const account::remote::Remote* as) {
    // With no mailbox there is nothing to compare, and the SQL below would get an empty IN list.
    if (mailbox_ids.empty()) return 0;
    auto remote = connect_or(state, as);
    if (!remote) return std::unexpected(remote.error());
    // 2678400 seconds are 31 days, one more than the 30 days the trash reports as its retention,
    // so a deletion near the end of its time is still seen.
    const auto since = core::util::iso_millis(std::chrono::system_clock::now() - std::chrono::seconds(2678400));
    auto q = remote->in_team();
    q.is_in("mailbox_id", mailbox_ids)
        .filter("deleted_at", "gte", since)
        .param("select", "id,deleted_at,purged_at")
        .order("deleted_at.desc,id.asc");
    auto gathered = all_pages(*remote, q);
    if (!gathered) return std::unexpected(gathered.error());

    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    std::size_t total = 0;
    std::unordered_set<std::string> still_deleted;
    for (const auto& row : *gathered) {
        const auto id = text_or_empty(row, "id");
        // Noted before the time is checked: a row whose deletion time cannot be read is still
        // deleted on the server and must not become a candidate for restoring.
        still_deleted.insert(id);
        auto deleted = member_or_null(row, "deleted_at");
        if (!deleted.is_string() || !core::util::parse_rfc3339(deleted.get_ref<const std::string&>())) continue;
        // Only a registered row shares its id with the server, so unregistered rows are left out.
        auto marked = conn->execute("UPDATE email_messages SET deleted_at = ?2 WHERE id = ?1 AND registered = 1 AND deleted_at IS NULL",
                                    id, core::util::iso_millis(*core::util::parse_rfc3339(deleted.get_ref<const std::string&>())));
        if (!marked) return std::unexpected(api::http::ApiError::from_db(marked.error()));
        total += static_cast<std::size_t>(*marked);
        // This follows the mark just set, which purge_content requires. A row that is marked and
        // purged in one pass adds 2 to the total, since changes are counted and not messages.
        if (!is_null_member(row, "purged_at")) {
            auto purged = purge_content(*conn, id);
            if (!purged) return std::unexpected(api::http::ApiError::from_db(purged.error()));
            total += static_cast<std::size_t>(*purged);
        }
    }

    std::string sql = "SELECT id FROM email_messages\n             WHERE registered = 1 AND deleted_at IS NOT NULL AND purged_at IS NULL AND mailbox_id IN (";
    // One placeholder for each mailbox: three ids give "?,?,?". They are bound in the same order
    // below, counting from 1 as SQLite does.
    for (std::size_t i = 0; i < mailbox_ids.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    std::vector<std::string> candidates;
    {
        auto st = conn->prepare(sql);
        if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
        for (std::size_t i = 0; i < mailbox_ids.size(); ++i) st->bind(static_cast<int>(i + 1), mailbox_ids[i]);
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(api::http::ApiError::from_db(row.error()));
            if (!*row) break;
            auto id = st->text(0);
            // Not being in the server's answer does not prove a restore, as the message may have
            // been deleted more than 31 days ago. Such rows are only candidates until the lookup
            // below.
            if (!still_deleted.contains(id)) candidates.push_back(std::move(id));
        }
    }
    if (candidates.empty()) return total;
    server::serverdb::Query lookup;
    lookup.param("select", "id,deleted_at").param("limit", static_cast<std::uint64_t>(candidates.size()));
    auto rows = remote->rows_in(kTable, "id", candidates, lookup);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
        // Only a row the server returns with no deletion time is restored here. A candidate that
        // does not come back at all keeps its local mark.
        if (!is_null_member(row, "deleted_at")) continue;
        auto r = conn->execute("UPDATE email_messages SET deleted_at = NULL WHERE id = ?1 AND purged_at IS NULL",
                               text_or_empty(row, "id"));
        if (!r) return std::unexpected(api::http::ApiError::from_db(r.error()));
        total += static_cast<std::size_t>(*r);
    }
    return total;
}

std::expected<std::pair<std::size_t, std::size_t>, api::http::ApiError> follow_mailbox_presence(
    const core::state::AppState& state, std::string_view mailbox_id, std::uint32_t uid_validity,
    const std::vector<std::uint32_t>& uids, const account::remote::Remote* as) {
    // An empty list gives nothing to compare with, and max_element would have no element to point
    // at.
    if (uids.empty()) return std::pair<std::size_t, std::size_t>{0, 0};
    // UIDs grow as mail arrives, so a server row above the largest listed one may be newer than
    // the list and is not judged. With 3, 5 and 9 listed, UID 4 becomes missing and UID 12 is left
    // alone.
    const auto largest = *std::max_element(uids.begin(), uids.end());
    const std::unordered_set<std::uint32_t> listed(uids.begin(), uids.end());
    auto remote = connect_or(state, as);
    if (!remote) return std::unexpected(remote.error());

    auto q = remote->in_team();
    // The prefix, such as "1700:", keeps to the current INBOX numbering. A UID from another
    // numbering names a different message, so the list says nothing about it.
    q.filter("mailbox_id", "eq", mailbox_id)
        .filter("provider_message_id", "like", std::to_string(uid_validity) + ":%")
        .param("select", "id,provider_message_id,mailbox_missing_at")
        .order("id.asc");
    auto gathered = all_pages(*remote, q);
    if (!gathered) return std::unexpected(gathered.error());

    std::vector<std::string> missing, back;
    for (const auto& row : *gathered) {
        auto id = member_or_null(row, "id");
        auto pid = member_or_null(row, "provider_message_id");
        if (!id.is_string() || !pid.is_string()) continue;
        const auto& text = pid.get_ref<const std::string&>();
        auto colon = text.find(':');
        if (colon == std::string::npos) continue;
        // Takes the part after the colon: "1700:42" gives 42. A row whose number cannot be read is
        // skipped and gets neither mark.
        auto uid = mail::sync::parse_u32(std::string_view(text).substr(colon + 1));
        if (!uid) continue;
        // Rows whose mark already agrees with the list are passed over, so only changes are
        // written and the first missing time is kept.
        const bool marked = !is_null_member(row, "mailbox_missing_at");
        if (listed.contains(*uid)) {
            if (marked) back.push_back(id.get<std::string>());
        } else if (!marked && *uid <= largest) {
            missing.push_back(id.get<std::string>());
        }
    }

    // Sets only the missing mark. Whether the message is in another folder or gone altogether is
    // left to locate_missing or ensure_local.
    if (auto r = patch_in_chunks(*remote, missing, {{"mailbox_missing_at", core::util::now_iso()}}); !r)
        return std::unexpected(r.error());
    // Being back in the INBOX also refutes an earlier "gone", so both marks are cleared and
    // ensure_local will fetch the message again.
    if (auto r = patch_in_chunks(*remote, back, {{"mailbox_missing_at", nullptr}, {"mailbox_gone_at", nullptr}}); !r)
        return std::unexpected(r.error());
    return std::pair<std::size_t, std::size_t>{missing.size(), back.size()};
}

// ---- installation ----


void install_sync_steps() {
    // Each wrapper passes the round's own access, so the work runs under the account and space the
    // round is bound to. On the way back an ApiError is cut down to its message and the counts are
    // narrowed to int, as the step signatures ask.
    mail::sync::install_steps([](mail::sync::Steps& s) {
        s.follow_remote_deletions = [](const core::state::AppState& state, const mail::sync::Bound& bound,
                                       const std::vector<std::string>& ids) -> std::expected<int, std::string> {
            auto n = follow_remote_deletions(state, ids, &bound.remote);
            if (!n) return std::unexpected(n.error().message);
            return static_cast<int>(*n);
        };
        s.follow_mailbox_presence = [](const core::state::AppState& state, const mail::sync::Bound& bound,
                                       std::string_view mailbox_id, std::uint32_t validity,
                                       const std::vector<std::uint32_t>& uids) -> std::expected<std::pair<int, int>, std::string> {
            auto r = follow_mailbox_presence(state, mailbox_id, validity, uids, &bound.remote);
            if (!r) return std::unexpected(r.error().message);
            return std::pair{static_cast<int>(r->first), static_cast<int>(r->second)};
        };
        s.locate_missing = [](const core::state::AppState& state, const mail::sync::Bound& bound,
                              const mail::MailboxAccess& mailbox) -> std::expected<std::pair<int, int>, std::string> {
            auto r = locate_missing(state, mailbox, &bound.remote);
            if (!r) return std::unexpected(r.error().message);
            return std::pair{static_cast<int>(r->first), static_cast<int>(r->second)};
        };
        s.first_sync = diagnostics::analytics::report_first_sync;
    });
}

}  // namespace tidepost::mail::emails

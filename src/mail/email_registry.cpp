#include "mail/email_registry.hpp"

#include "core/logging.hpp"
#include "core/scoped_threads.hpp"
#include "core/util.hpp"
#include "mail/mailbox_access.hpp"
#include "mail/sync_fence.hpp"
#include "mail/wire/parse.hpp"
#include "server/serverdb.hpp"


#include <algorithm>
#include <limits>
#include <optional>
#include <set>

namespace tidepost::mail::email_registry {

namespace {

// Unicode white space inside `text`.
bool has_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto [c, n] = core::util::next_char(text, i);
        if (core::util::is_space(c)) return true;
        i += n;
    }
    return false;
}

// Pieces of `text` split at every "," and every white-space character.
std::vector<std::string_view> split_loose(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto [c, n] = core::util::next_char(text, i);
        if (c == U',' || core::util::is_space(c)) {
            out.push_back(text.substr(start, i - start));
            start = i + n;
        }
        i += n;
    }
    out.push_back(text.substr(start));
    return out;
}

// A column's JSON text as an array; anything else is the empty array.
nlohmann::json address_list(const std::string& text) {
    auto v = core::util::json_column(text, nlohmann::json::array());
    return v.is_array() ? v : nlohmann::json::array();
}

bool blank(std::string_view s) { return core::util::trim(s).empty(); }

}  // namespace

std::string hex(std::string_view bytes) { return core::util::hex(bytes); }

std::string content_hash(std::string_view mailbox_id, std::string_view provider_message_id, std::string_view subject,
                         std::string_view sender_address) {
    std::string text;
    text.reserve(mailbox_id.size() + provider_message_id.size() + subject.size() + sender_address.size() + 3);
    text.append(mailbox_id).append(":").append(provider_message_id).append(":").append(subject).append(":").append(
        sender_address);
    return core::util::sha256_hex(text);
}

std::vector<std::string> reference_ids(std::string_view text) {
    std::vector<std::string_view> candidates;
    // Bracketed identifiers; the search goes on at the character that ended
    // a run, so "<<id>" still yields the id.
    for (std::size_t pos = 0;;) {
        auto lt = text.find('<', pos);
        if (lt == std::string_view::npos) break;
        auto stop = text.find_first_of("<>", lt + 1);
        if (stop == std::string_view::npos) break;
        auto inner = text.substr(lt + 1, stop - lt - 1);
        if (!inner.empty() && text[stop] == '>' && !has_space(inner)) candidates.push_back(inner);
        pos = stop;
    }
    if (candidates.empty()) candidates = split_loose(text);

    std::vector<std::string> kept;
    std::set<std::string, std::less<>> seen;
    for (auto c : candidates) {
        c = core::util::trim(c);
        while (!c.empty() && c.front() == '<') c.remove_prefix(1);
        while (!c.empty() && c.back() == '>') c.remove_suffix(1);
        c = core::util::trim(c);
        if (c.empty() || seen.contains(c)) continue;
        seen.emplace(c);
        kept.emplace_back(c);
    }
    if (kept.size() > 50) kept.erase(kept.begin(), kept.end() - 50);
    return kept;
}

Pending record(const account::remote::Scope& scope, std::string_view mailbox_id, std::string_view id, const Stored& s,
               std::string_view processing_status) {
    Pending p;
    p.id = std::string(id);
    p.provider_message_id = std::to_string(s.uid_validity) + ":" + std::to_string(s.uid);
    p.mail_id = s.mail_id;

    const std::string subject = blank(s.subject) ? std::string(kNoSubject) : s.subject;
    auto to = address_list(s.to_recipients);
    auto cc = address_list(s.cc_recipients);
    auto recipients = to;
    for (const auto& a : cc) recipients.push_back(a);

    nlohmann::json in_reply_to = nullptr;
    if (s.in_reply_to) {
        auto ids = reference_ids(*s.in_reply_to);
        if (!ids.empty()) in_reply_to = ids.front();
    }
    nlohmann::json references = nullptr;
    if (s.references_header) {
        auto ids = reference_ids(*s.references_header);
        if (!ids.empty()) references = ids;
    }

    auto& r = p.row;
    r = nlohmann::json::object();
    r["organization_id"] = scope.organization_id;
    r["team_id"] = scope.team_id;
    r["mailbox_id"] = std::string(mailbox_id);
    r["provider_message_id"] = p.provider_message_id;
    r["thread_id"] = nullptr;
    r["sender_name"] = s.sender_name ? nlohmann::json(*s.sender_name) : nlohmann::json(nullptr);
    r["sender_address"] = s.sender_address.empty() ? std::string(kUnknownSender) : s.sender_address;
    r["recipients"] = std::move(recipients);
    r["to_recipients"] = std::move(to);
    r["cc_recipients"] = std::move(cc);
    r["bcc_recipients"] = address_list(s.bcc_recipients);
    r["reply_to"] = address_list(s.reply_to);
    r["rfc_message_id"] = s.rfc_message_id ? nlohmann::json(*s.rfc_message_id) : nlohmann::json(nullptr);
    r["in_reply_to"] = std::move(in_reply_to);
    r["reference_ids_json"] = std::move(references);
    r["platform_notification"] = s.raw && mail::wire::parse::has_header(*s.raw, "X-Tidal-Mail-Origin");
    r["subject"] = subject;
    r["received_at"] = s.received_at;
    r["has_attachments"] = s.has_attachments;
    r["is_read"] = s.is_read;
    r["processing_status"] = std::string(processing_status);
    // The hash takes the sender as stored, not the placeholder.
    r["content_hash"] = content_hash(mailbox_id, p.provider_message_id, subject, s.sender_address);
    r["mail_id"] = s.mail_id ? nlohmann::json(*s.mail_id) : nlohmann::json(nullptr);
    return p;
}

namespace {

// The record reads only the raw message's header section, which ends at
// its first empty CRLF line; so a large message is read only as far as its
// first 64 KiB. Without that line there, the whole raw message is read, and
// the header section is found in it as in any stored message.
constexpr std::size_t kHeaderRead = 64 * 1024;

core::db::Result<std::string> header_part(core::db::Conn& conn, std::int64_t rowid) {
    auto head = conn.read_blob("email_messages", "raw", rowid, 0, kHeaderRead);
    if (!head || head->size() < kHeaderRead || head->find("\r\n\r\n") != std::string::npos) return head;
    return conn.read_blob("email_messages", "raw", rowid, 0, std::numeric_limits<std::size_t>::max());
}

}  // namespace

core::db::Result<std::optional<Pending>> load(core::db::StmtCache& statements, const account::remote::Remote& remote,
                                        std::string_view mailbox_id, std::string_view id, std::string_view processing_status) {
    auto found = statements.query(
        "SELECT uid_validity, uid, rfc_message_id, in_reply_to, references_header, subject, sender_name, sender_address,\n"
        "                to_recipients, cc_recipients, bcc_recipients, reply_to, received_at, has_attachments, is_read, length(raw),\n"
        "                mail_id, rowid\n"
        "         FROM email_messages WHERE id = ?1 AND registered = 0",
        id);
    if (!found) return std::unexpected(found.error());
    core::db::Stmt& st = **found;
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Pending>{};

    // Columns read as text, number or flag must hold a value.
    for (int col : {0, 1, 5, 7, 8, 9, 10, 11, 12, 13, 14}) {
        if (st.is_null(col))
            return std::unexpected(core::db::Error{"读本机邮件 " + std::string(id) + " 失败",
                                             "列 " + st.column_name(col) + " 是 NULL", 0});
    }
    Stored s;
    s.uid_validity = st.int64(0);
    s.uid = st.int64(1);
    s.rfc_message_id = st.text_opt(2);
    s.in_reply_to = st.text_opt(3);
    s.references_header = st.text_opt(4);
    s.subject = st.text(5);
    s.sender_name = st.text_opt(6);
    s.sender_address = st.text(7);
    s.to_recipients = st.text(8);
    s.cc_recipients = st.text(9);
    s.bcc_recipients = st.text(10);
    s.reply_to = st.text(11);
    s.received_at = st.text(12);
    s.has_attachments = st.int64(13) != 0;
    s.is_read = st.int64(14) != 0;
    if (!st.is_null(15)) {  // length(raw): whether there is a raw copy, without reading it
        // read while the query still holds its snapshot of the row
        auto head = header_part(statements.conn(), st.int64(17));
        if (!head) return std::unexpected(head.error());
        s.raw = std::move(*head);
    }
    s.mail_id = st.text_opt(16);
    return std::optional<Pending>(record(remote.scope, mailbox_id, id, s, processing_status));
}

// ---- re-keying ----

namespace {

// Replaces `old_id` by `new_id` in a JSON array of ids; whether any was there.
bool replace_id(nlohmann::ordered_json& ids, const std::string& old_id, const std::string& new_id) {
    if (!ids.is_array()) return false;
    bool any = false;
    for (auto& v : ids) {
        if (v.is_string() && v.get_ref<const std::string&>() == old_id) {
            v = new_id;
            any = true;
        }
    }
    return any;
}

std::string compact(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A tidy-up job remembers local ids of messages, possibly from before they
// were registered: the ones it fetched (its ledger, or the counter
// "fetchedIds" of a job from before the ledger), the ones
// that failed (`failed_ids`), where it stopped (`cursor_id`) and its group
// items. Those follow the message to its new id, or the job would later
// look up ids the server never knew.
core::db::Result<void> move_tidy_ids(core::db::StmtCache& statements, const std::string& old_id, const std::string& new_id) {
    for (const char* sql : {"UPDATE mail_tidy_jobs SET cursor_id = ?2 WHERE cursor_id = ?1",
                            "UPDATE mail_tidy_group_items SET email_id = ?2 WHERE email_id = ?1",
                            "UPDATE mail_tidy_ledger SET email_id = ?2 WHERE email_id = ?1"}) {
        if (auto r = statements.execute(sql, old_id, new_id); !r) return std::unexpected(r.error());
    }
    const std::string needle = nlohmann::json(old_id).dump();
    auto found = statements.query(
        "SELECT id, counters, failed_ids FROM mail_tidy_jobs WHERE instr(counters, ?1) > 0 OR instr(failed_ids, ?1) > 0", needle);
    if (!found) return std::unexpected(found.error());
    auto* st = *found;
    struct Change {
        std::string job;
        std::optional<std::string> counters, failed;
    };
    std::vector<Change> changed;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        Change c{st->text(0), std::nullopt, std::nullopt};
        // member order kept, so the rewritten text changes only the id; the
        // depth bound is the one every outside reader keeps
        auto ordered = [](const std::string& text) {
            return core::util::json_depth_within(text) ? nlohmann::ordered_json::parse(text, nullptr, false)
                                                       : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
        };
        auto counters = ordered(st->text(1));
        if (!counters.is_discarded() && counters.is_object()) {
            if (auto it = counters.find("fetchedIds"); it != counters.end() && replace_id(*it, old_id, new_id))
                c.counters = compact(counters);
        }
        auto failed = ordered(st->text(2));
        if (!failed.is_discarded() && replace_id(failed, old_id, new_id)) c.failed = compact(failed);
        if (c.counters || c.failed) changed.push_back(std::move(c));
    }
    for (const auto& c : changed) {
        if (c.counters)
            if (auto r = statements.execute("UPDATE mail_tidy_jobs SET counters = ?2 WHERE id = ?1", c.job, *c.counters); !r)
                return std::unexpected(r.error());
        if (c.failed)
            if (auto r = statements.execute("UPDATE mail_tidy_jobs SET failed_ids = ?2 WHERE id = ?1", c.job, *c.failed); !r)
                return std::unexpected(r.error());
    }
    return {};
}

core::db::Result<std::size_t> rekey_in_tx(core::db::Conn& conn, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The existence test reads before the updates write: take the write lock
    // first, so no other writer can slip in between.
    auto tx = core::db::Tx::begin(conn, core::db::Tx::Mode::Immediate);
    if (!tx) return std::unexpected(tx.error());
    std::size_t count = 0;
    {
        // a few statements per pair, each prepared once; finalized before
        // the commit, so none holds a cursor then
        core::db::StmtCache statements(conn);
        for (const auto& [old_id, new_id] : pairs) {
            if (old_id != new_id) {
                auto taken = statements.scalar("SELECT EXISTS (SELECT 1 FROM email_messages WHERE id = ?1)", new_id);
                if (!taken) return std::unexpected(taken.error());
                if (taken->value_or(0) != 0) {
                    core::logging::write("[SYNC] 服务端邮件 {} 在本机已有另一封，{} 先不登记", new_id, old_id);
                    continue;
                }
                // New id and mark in one statement: every update of a row
                // reads the whole row again, its raw copy included.
                auto marked = statements.execute("UPDATE email_messages SET id = ?2, registered = 1 WHERE id = ?1", old_id, new_id);
                if (!marked) return std::unexpected(marked.error());
                for (const char* sql : {
                         "UPDATE email_attachments SET email_message_id = ?2 WHERE email_message_id = ?1",
                         "UPDATE email_handling_events SET email_message_id = ?2 WHERE email_message_id = ?1",
                         "UPDATE sent_email_messages SET source_email_message_id = ?2 WHERE source_email_message_id = ?1",
                     }) {
                    if (auto r = statements.execute(sql, old_id, new_id); !r) return std::unexpected(r.error());
                }
                if (auto r = move_tidy_ids(statements, old_id, new_id); !r) return std::unexpected(r.error());
                count += static_cast<std::size_t>(*marked);
                continue;
            }
            auto marked = statements.execute("UPDATE email_messages SET registered = 1 WHERE id = ?1", new_id);
            if (!marked) return std::unexpected(marked.error());
            count += static_cast<std::size_t>(*marked);
        }
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());  // rolled back by the commit's failure path
    return count;
}

}  // namespace

std::expected<std::size_t, api::http::ApiError> rekey(core::db::Conn& conn,
                                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (pairs.empty()) return 0;
    // Rows and the rows pointing at them change id one statement after the
    // other; the checks would refuse the half-done state in between.
    core::db::Result<std::size_t> result = [&]() -> core::db::Result<std::size_t> {
        if (auto off = conn.exec("PRAGMA foreign_keys = OFF"); !off) return std::unexpected(off.error());
        return rekey_in_tx(conn, pairs);
    }();
    // On again whatever happened; a failure here is the answer.
    if (auto on = conn.exec("PRAGMA foreign_keys = ON"); !on) return std::unexpected(api::http::ApiError::from_db(on.error()));
    if (!result) return std::unexpected(api::http::ApiError::from_db(result.error()));
    return *result;
}

// ---- registration ----

namespace {

using api::http::member_or_null;
using api::http::text_member;

constexpr std::size_t kBatch = 100;
constexpr std::string_view kTable = "email_messages";

// The UIDVALIDITY part: the text before the first ":", none without one.
std::optional<std::string_view> validity_part(std::string_view provider_message_id) {
    auto colon = provider_message_id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return provider_message_id.substr(0, colon);
}

server::serverdb::Query in_mailbox(std::string_view select, std::string_view mailbox_id) {
    server::serverdb::Query q;
    q.param("select", select).filter("mailbox_id", "eq", mailbox_id).param("limit", std::uint64_t{1000});
    return q;
}

// Rows the server holds under these provider ids, into `map`.
std::expected<void, api::http::ApiError> lookup(const account::remote::Remote& remote, std::string_view mailbox_id,
                                           const std::vector<std::string>& provider_ids, IdMap& map) {
    auto rows = remote.rows_in(kTable, "provider_message_id", provider_ids, in_mailbox("id,provider_message_id", mailbox_id));
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
        auto pid = text_member(row, "provider_message_id");
        auto id = text_member(row, "id");
        if (pid && id) map.insert_or_assign(*pid, *id);
    }
    return {};
}

// The server rows under the mail ids of `pendings` (those that have one; no
// request when none has), for `relink`.
std::expected<account::remote::Rows, api::http::ApiError> same_mail(const account::remote::Remote& remote,
                                                                   std::string_view mailbox_id,
                                                                   const std::vector<const Pending*>& pendings) {
    std::vector<std::string> mail_ids;
    for (const auto* p : pendings)
        if (p->mail_id) mail_ids.push_back(*p->mail_id);
    if (mail_ids.empty()) return account::remote::Rows{};
    return remote.rows_in(kTable, "mail_id", mail_ids,
                          in_mailbox("id,provider_message_id,mail_id,subject,sender_address", mailbox_id));
}

// After the INBOX was renumbered, a message keeps its server row: same mail
// id, subject and sender under another UIDVALIDITY. One attempt each, among
// `rows`: rows under the mail ids of (at least) the `remaining` messages. A
// row is taken only for a message whose mail id it carries, so rows asked
// for other messages of the chunk change nothing.
std::expected<void, api::http::ApiError> relink(const account::remote::Remote& remote, std::string_view mailbox_id,
                                           const std::vector<const Pending*>& remaining,
                                           const account::remote::Rows& rows, IdMap& known) {
    std::set<std::string, std::less<>> used;
    IdMap relinked;
    for (const auto* p : remaining) {
        if (!p->mail_id) continue;
        const nlohmann::json* match = nullptr;
        for (const auto& row : rows) {
            auto mail = text_member(row, "mail_id");
            auto pid = text_member(row, "provider_message_id");
            auto id = text_member(row, "id");
            if (!mail || *mail != *p->mail_id || !pid || !id || used.contains(*id)) continue;
            if (member_or_null(row, "subject") != p->row["subject"]) continue;
            if (member_or_null(row, "sender_address") != p->row["sender_address"]) continue;
            if (validity_part(*pid) == validity_part(p->provider_message_id)) continue;
            match = &row;
            break;
        }
        if (!match) continue;
        const std::string id = *text_member(*match, "id");
        const std::string old_pid = *text_member(*match, "provider_message_id");
        server::serverdb::Query q;
        q.filter("id", "eq", id).filter("provider_message_id", "eq", old_pid);
        auto written = remote.db->write(remote.token, "PATCH", kTable, q, {{"provider_message_id", p->provider_message_id}});
        if (!written) {
            if (written.error().is_conflict()) continue;
            return std::unexpected(account::remote::db_error(std::move(written.error())));
        }
        if (written->empty()) continue;  // the row changed meanwhile
        core::logging::write("[SYNC] 邮箱 {} 重建过索引：{} → {}，沿用服务端邮件 {}", mailbox_id, old_pid,
                       p->provider_message_id, id);
        used.insert(id);
        relinked.insert_or_assign(p->provider_message_id, id);
    }
    for (auto& [pid, id] : relinked) known.insert_or_assign(pid, id);
    return {};
}

}  // namespace

std::expected<IdMap, api::http::ApiError> server_ids(const account::remote::Remote& remote, std::string_view mailbox_id,
                                                const std::vector<Pending>& batch) {
    IdMap known;
    // A. Rows already there under the same INBOX position, asked for
    // together with B's rows under the mail ids of the whole chunk. B looks
    // only at the messages A did not find, and only at rows carrying their
    // mail ids, which this larger answer holds too.
    std::vector<std::string> pids;
    std::vector<const Pending*> all;
    for (const auto& p : batch) {
        pids.push_back(p.provider_message_id);
        all.push_back(&p);
    }
    using Answer = std::expected<account::remote::Rows, api::http::ApiError>;
    // Each answer is kept whole: B's failure counts only where B needs it.
    auto both = account::remote::parallel<Answer>({
        [&] { return Answer(remote.rows_in(kTable, "provider_message_id", pids, in_mailbox("id,provider_message_id,mail_id", mailbox_id))); },
        [&] { return Answer(same_mail(remote, mailbox_id, all)); },
    });
    Answer rows = std::move((*both)[0]);
    Answer same = std::move((*both)[1]);
    if (!rows) return std::unexpected(rows.error());
    bool mail_ids_changed = false;
    for (const auto& row : *rows) {
        auto pid = text_member(row, "provider_message_id");
        auto id = text_member(row, "id");
        if (!pid || !id) continue;
        auto p = std::find_if(batch.begin(), batch.end(), [&](const Pending& x) { return x.provider_message_id == *pid; });
        if (p != batch.end() && p->mail_id) {
            auto theirs = text_member(row, "mail_id");
            if (!theirs || *theirs != *p->mail_id) {
                server::serverdb::Query q;
                q.filter("id", "eq", *id);
                if (auto r = remote.update(kTable, q, {{"mail_id", *p->mail_id}}); !r) return std::unexpected(r.error());
                mail_ids_changed = true;
            }
        }
        known.insert_or_assign(*pid, *id);
    }

    // B. Rows of the same message under an older numbering.
    std::vector<const Pending*> remaining;
    for (const auto& p : batch)
        if (!known.contains(p.provider_message_id)) remaining.push_back(&p);
    // After A gave a row another mail id, B's rows are asked for again, as
    // they now stand. A failed early request fails the call only when B
    // needs its answer.
    if (mail_ids_changed) same = same_mail(remote, mailbox_id, remaining);
    const bool asks = std::any_of(remaining.begin(), remaining.end(), [](const Pending* p) { return p->mail_id.has_value(); });
    if (!same && asks) return std::unexpected(same.error());
    const account::remote::Rows none;
    if (auto r = relink(remote, mailbox_id, remaining, same ? *same : none, known); !r) return std::unexpected(r.error());

    // C. New rows; a clash means the row exists and D finds it.
    std::vector<const Pending*> fresh;
    for (const auto& p : batch)
        if (!known.contains(p.provider_message_id)) fresh.push_back(&p);
    if (fresh.empty()) return known;
    auto rows_json = nlohmann::json::array();
    for (const auto* p : fresh) rows_json.push_back(p->row);
    if (auto inserted = remote.insert(kTable, rows_json); !inserted) {
        if (!inserted.error().is_conflict()) return std::unexpected(account::remote::db_error(std::move(inserted.error())));
        for (const auto* p : fresh) {
            auto one = remote.insert(kTable, p->row);
            if (!one && !one.error().is_conflict()) return std::unexpected(account::remote::db_error(std::move(one.error())));
        }
    }

    // D. Their ids, read back.
    std::vector<std::string> fresh_pids;
    for (const auto* p : fresh) fresh_pids.push_back(p->provider_message_id);
    if (auto r = lookup(remote, mailbox_id, fresh_pids, known); !r) return std::unexpected(r.error());
    return known;
}

namespace {

// Runs a local write, or refuses to (false) when the work it belongs to went stale.
using Guard = std::function<bool(const std::function<void()>&)>;

std::expected<std::size_t, api::http::ApiError> register_rows(const core::state::AppState& state,
                                                         const account::remote::Remote* bound_remote, const Guard& guard,
                                                         std::string_view mailbox_id, std::string_view processing_status,
                                                         const std::optional<UidFilter>& filter) {
    const auto stale = [] { return std::unexpected(api::http::ApiError(409, std::string(sync::kStale))); };
    std::vector<std::string> candidates;
    {
        auto conn = state.db.conn();
        if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
        // Messages a tidy-up job fetched are registered by that job, with its
        // status (a relabel-only job must not hand them to AI screening);
        // the sync's own pass leaves them alone.
        auto st = conn->query(filter ? "SELECT id, uid_validity, uid FROM email_messages WHERE mailbox_id = ?1 AND "
                                       "registered = 0 AND purged_at IS NULL ORDER BY received_at"
                                     : "SELECT id, uid_validity, uid FROM email_messages m WHERE mailbox_id = ?1 AND "
                                       "registered = 0 AND purged_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
                                       "mail_tidy_ledger t WHERE t.email_id = m.id AND t.step = 'fetch') "
                                       "ORDER BY received_at",
                              mailbox_id);
        if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
        std::set<std::int64_t> uids;
        if (filter) uids.insert(filter->uids.begin(), filter->uids.end());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(api::http::ApiError::from_db(row.error()));
            if (!*row) break;
            if (filter && (st->int64(1) != filter->uid_validity || !uids.contains(st->int64(2)))) continue;
            candidates.push_back(st->text(0));
        }
    }
    if (candidates.empty()) return 0;

    auto remote = account::remote::connect_or(state, bound_remote);
    if (!remote) return std::unexpected(remote.error());

    using Chunk = std::expected<std::vector<Pending>, api::http::ApiError>;
    const auto load_chunk = [&](std::size_t at) -> Chunk {
        std::vector<Pending> batch;
        auto conn = state.db.conn();
        if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
        core::db::StmtCache statements(*conn);
        for (std::size_t i = at; i < std::min(at + kBatch, candidates.size()); ++i) {
            auto p = load(statements, *remote, mailbox_id, candidates[i], processing_status);
            if (!p) return std::unexpected(api::http::ApiError::from_db(p.error()));
            if (*p) batch.push_back(std::move(**p));
        }
        return batch;
    };

    std::size_t total = 0;
    Chunk loaded = load_chunk(0);
    for (std::size_t at = 0; at < candidates.size(); at += kBatch) {
        if (!loaded) return std::unexpected(loaded.error());
        std::vector<Pending> batch = std::move(*loaded);
        const bool more = at + kBatch < candidates.size();
        core::scoped::ThreadScope ahead;
        std::optional<core::scoped::ThreadScope::Handle<Chunk>> next;
        const auto take_next = [&] {
            if (!next) {
                if (more) loaded = load_chunk(at + kBatch);
                return;
            }
            auto& outcome = next->join();
            if (outcome.crash) std::rethrow_exception(outcome.crash);
            loaded = std::move(*outcome.value);
        };
        if (batch.empty()) {
            take_next();
            continue;
        }
        if (!guard([] {})) return stale();
        auto ids = server_ids(*remote, mailbox_id, batch);
        if (!ids) return std::unexpected(ids.error());
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& p : batch) {
            auto it = ids->find(p.provider_message_id);
            if (it != ids->end()) pairs.emplace_back(p.id, it->second);
        }
        // The next chunk is read while this one is re-keyed, which mostly
        // waits on the disk (read any earlier, it would compete with the
        // server steps for the processor). Its rows are others: re-keying
        // this chunk leaves them as they are.
        if (more) next = ahead.start([&, from = at + kBatch] { return load_chunk(from); });
        std::optional<std::expected<std::size_t, api::http::ApiError>> n;
        if (!guard([&] {
                auto conn = state.db.conn();
                if (!conn) n = std::unexpected(api::http::ApiError::from_db(conn.error()));
                else n = rekey(*conn, pairs);
            }))
            return stale();
        if (!*n) return std::unexpected(n->error());
        total += **n;
        take_next();
    }
    return total;
}

}  // namespace

std::expected<std::size_t, api::http::ApiError> register_with(const core::state::AppState& state, std::string_view mailbox_id,
                                                         std::string_view processing_status,
                                                         const std::optional<UidFilter>& filter) {
    return register_rows(state, nullptr, [](const std::function<void()>& write) { write(); return true; }, mailbox_id,
                         processing_status, filter);
}

std::expected<std::size_t, api::http::ApiError> register_with(const core::state::AppState& state, const sync::Bound& bound,
                                                         std::string_view mailbox_id, std::string_view processing_status,
                                                         const std::optional<UidFilter>& filter) {
    {
        auto conn = state.db.conn();
        if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
        auto st = conn->query("SELECT team_id FROM mailbox_connections WHERE id = ?1", mailbox_id);
        if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(api::http::ApiError::from_db(row.error()));
        if (!*row || !mail::mailbox_access::in_space(st->text_opt(0), bound.remote.scope)) {
            core::logging::write("[SYNC] 邮箱 {} 不属于这一轮同步的空间，邮件不登记", mailbox_id);
            return std::unexpected(api::http::ApiError(409, "邮箱不属于当前空间，邮件不登记"));
        }
    }
    return register_rows(state, &bound.remote, [&](const std::function<void()>& write) { return sync::if_current(bound, write); },
                         mailbox_id, processing_status, filter);
}

}  // namespace tidepost::mail::email_registry

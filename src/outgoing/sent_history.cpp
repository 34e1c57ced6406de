/*
 * Builds the sending history of one e-mail from the server's records and a local table. history()
 * first checks that the e-mail can be seen in the current space, then reads the records, attaches
 * sender profiles, reads the local rows and merges both lists. The local query matches by e-mail
 * id alone, so that first check must stay ahead of it. A failed read on either side ends the
 * request with an error instead of a partial list.
 */
#include "outgoing/sent_history.hpp"

#include "account/remote.hpp"
#include "core/state.hpp"
#include "core/util.hpp"

#include <algorithm>
#include <set>

namespace tidepost::outgoing::send {

namespace {

// Caps the server records and the profile lookup alike: 100 records name at most 100 different
// senders, so the second cap loses no profile. The local query has its own limit of 100, so a
// merged answer can reach 200 entries.
constexpr std::uint64_t kLimit = 100;

// None when created_at is absent, not a text or not a readable time; merge_history treats these
// cases alike.
std::optional<std::chrono::system_clock::time_point> created(const nlohmann::json& entry) {
    const auto* text = api::http::text_member(entry, "created_at");
    if (!text) return std::nullopt;
    return core::util::parse_rfc3339(*text);
}

// A NULL column becomes JSON null, which keeps it distinct from an empty text.
nlohmann::json opt_text(const core::db::Stmt& st, int col) {
    auto v = st.text_opt(col);
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// The query reads no sender, so each entry takes `profile_id` and `viewer` instead. The keys match
// those of the server records, which lets both kinds share one list.
core::db::Result<std::vector<nlohmann::json>> legacy_history(core::db::Conn& conn, std::string_view email_id,
                                                           std::string_view profile_id, const nlohmann::json& viewer) {
    auto st = conn.prepare(
        "SELECT id, reply_mode, to_recipients, cc_recipients, bcc_recipients, body_text, body_html, attachments, status, "
        "error_message, sent_at, created_at, signature_text FROM sent_email_messages WHERE source_email_message_id = ?1 "
        "ORDER BY created_at LIMIT 100");
    if (!st) return std::unexpected(st.error());
    st->bind(1, email_id);
    std::vector<nlohmann::json> out;
    // Fallback for the recipient and attachment columns, which hold JSON text.
    const auto empty = nlohmann::json::array();
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        // A step without a row marks the end; a failed step was returned above, so a broken read
        // does not pass for a short list.
        if (!*row) break;
        out.push_back({{"id", st->text(0)},
                       {"sent_by", profile_id},
                       {"reply_mode", st->text(1)},
                       {"to_recipients", core::util::json_column(st->text_opt(2), empty)},
                       {"cc_recipients", core::util::json_column(st->text_opt(3), empty)},
                       {"bcc_recipients", core::util::json_column(st->text_opt(4), empty)},
                       {"body_text", st->text(5)},
                       {"body_html", opt_text(*st, 6)},
                       {"attachments", core::util::json_column(st->text_opt(7), empty)},
                       {"status", st->text(8)},
                       {"error_message", opt_text(*st, 9)},
                       {"sent_at", opt_text(*st, 10)},
                       {"created_at", st->text(11)},
                       {"signature_text", opt_text(*st, 12)},
                       {"sender", viewer}});
    }
    return out;
}

std::vector<nlohmann::json> merge_history(std::vector<nlohmann::json> server, std::vector<nlohmann::json> local) {
    std::set<std::string> ids;
    for (const auto& e : server)
        if (const auto* id = api::http::text_member(e, "id")) ids.insert(*id);
    for (auto& e : local) {
        const auto* id = api::http::text_member(e, "id");
        // An entry without a text id cannot be matched and is kept. With server ids a, b and local
        // ids b, c the result holds a, b, c, with b in the server's version.
        if (!id || !ids.contains(*id)) server.push_back(std::move(e));
    }
    // Times are compared as instants because their texts may carry different offsets: 09:00+08:00
    // is 01:00 UTC and comes before 02:00Z, though its text sorts after it.
    std::stable_sort(server.begin(), server.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        const auto ta = created(a), tb = created(b);
        // `tb` has to be tested first: two undated entries then compare as equal, as the strict
        // ordering std::stable_sort requires.
        if (!tb) return false;
        if (!ta) return true;
        return *ta < *tb;
    });
    return server;
}

api::http::Result history(const core::state::AppState& state, std::string_view email_id) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto email = remote->row("email_messages", remote->in_team()
                                                   .param("select", "id")
                                                   .filter("id", "eq", email_id)
                                                   .filter("deleted_at", "is", "null"));
    if (!email) return std::unexpected(std::move(email.error()));
    // An e-mail that is absent, deleted or outside the space gets the same 404, so the answer does
    // not tell these cases apart.
    if (!*email) return std::unexpected(api::http::ApiError(404, "邮件不存在或无权查看"));
    auto records = remote->rows(
        "sent_email_messages",
        remote->in_team()
            .param("select",
                   "id,sent_by,reply_mode,to_recipients,cc_recipients,bcc_recipients,body_text,body_html,attachments,status,"
                   "error_message,sent_at,created_at,signature_text")
            .filter("source_email_message_id", "eq", email_id)
            .order("created_at.asc")
            .param("limit", kLimit));
    if (!records) return std::unexpected(std::move(records.error()));
    std::vector<std::string> senders;
    for (const auto& r : *records)
        if (const auto* s = api::http::text_member(r, "sent_by")) senders.push_back(*s);
    // std::unique drops only neighbouring duplicates, hence the sort before it.
    std::sort(senders.begin(), senders.end());
    senders.erase(std::unique(senders.begin(), senders.end()), senders.end());
    account::remote::Rows profiles;
    if (!senders.empty()) {
        auto read = remote->rows_in("profiles", "id", senders,
                                    server::serverdb::Query().param("select", "id,display_name,email").param("limit", kLimit));
        if (!read) return std::unexpected(std::move(read.error()));
        profiles = std::move(*read);
    }
    for (auto& r : *records) {
        // Stays null when no profile matches, so an object entry has a "sender" key either way.
        nlohmann::json sender = nullptr;
        // The contains checks come before the lookups because operator[] would add a null
        // "sent_by" to the mutable `r`, and must not be used for an absent key on the const `p`.
        if (r.is_object() && r.contains("sent_by"))
            for (const auto& p : profiles)
                if (p.is_object() && p.contains("id") && p["id"] == r["sent_by"]) {
                    sender = p;
                    break;
                }
        if (r.is_object()) r["sender"] = std::move(sender);
    }
    const auto& scope = remote->scope;
    // The same three keys as the profile query selects, so clients read local and server senders
    // alike.
    const nlohmann::json viewer = {{"id", scope.profile_id},
                                   {"display_name", scope.display_name},
                                   {"email", scope.email ? nlohmann::json(*scope.email) : nlohmann::json(nullptr)}};
    // Taken only after the server reads, so the connection is not held while waiting for them.
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    auto local = legacy_history(*conn, email_id, scope.profile_id, viewer);
    if (!local) return std::unexpected(api::http::ApiError::from_db(local.error()));
    return api::http::Resp::json({{"replies", merge_history(std::move(*records), std::move(*local))}});
}

}  // namespace tidepost::outgoing::send

/*
 * Settles, before a policy decision, which domains a mail claiming the platform may count as
 * DKIM-proved. prove_claim returns early for a mail without a claim; otherwise it fetches the
 * local copy, reads its raw text and mailbox settings in one query, and lets trusted_ids gather
 * the server ids by which the header is judged. The result lands in email.dkim_pass, which
 * Policy::is_platform_notification reads later, so this has to run before Policy::decide.
 */
#include "screening/origin.hpp"

#include "api/http.hpp"
#include "core/util.hpp"
#include "mail/emails.hpp"
#include "mail/wire/auth_results.hpp"
#include "mail/wire/parse.hpp"

#include <string>
#include <vector>

namespace tidepost::screening::origin {

namespace {

namespace auth = mail::wire::auth_results;

std::string sender_domain(std::string_view address) {
    const auto a = core::util::to_lower(core::util::trim(address));
    const auto at = a.rfind('@');
    return at == std::string::npos ? std::string() : a.substr(at + 1);
}

// The server ids the mailbox trusts: the one set in its mail settings, and
// the one learnt from its own recent mail (read only from the header the
// receiving server wrote; never from mail that claims the platform, nor
// from the message being proved).
core::db::Result<std::vector<std::string>> trusted_ids(core::db::Conn& conn, const policy::Policy& policy,
                                                      std::string_view mailbox_id, std::string_view settings,
                                                      std::string_view email_id) {
    std::vector<std::string> ids;
    // Settings that do not parse, or hold no object, add no id; they do not fail the call.
    if (auto s = api::http::read_json(settings); s && s->is_object())
        if (auto set = api::http::text_or_empty(*s, "authservId"); !core::util::trim(set).empty())
            ids.push_back(std::string(core::util::trim(set)));
    // Reads three times as many rows as are wanted, since the loop below passes over some; it
    // stops once kLearnFrom samples are gathered or the rows run out.
    auto st = conn.query(
        "SELECT raw, sender_address FROM email_messages\n"
        "    WHERE mailbox_id = ?1 AND id <> ?2 AND raw IS NOT NULL ORDER BY received_at DESC LIMIT ?3",
        mailbox_id, email_id, static_cast<std::int64_t>(auth::kLearnFrom * 3));
    if (!st) return std::unexpected(st.error());
    std::vector<auth::Sample> recent;
    while (recent.size() < auth::kLearnFrom) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        const auto raw = st->bytes(0);
        const auto sender = st->text(1);
        // A skipped row does not count towards kLearnFrom, so older mail takes its place in the
        // sample.
        if (mail::wire::parse::has_header(raw, "X-Tidal-Mail-Origin") ||
            (policy.platform_sender && core::util::to_lower(core::util::trim(sender)) == *policy.platform_sender))
            continue;
        recent.push_back({auth::receiving_authserv_id(raw), sender_domain(sender)});
    }
    if (auto learnt = auth::learnt_id(recent); !learnt.empty()) ids.push_back(std::move(learnt));
    return ids;
}

}  // namespace

std::expected<void, api::http::ApiError> prove_claim(const core::state::AppState& state, const policy::Policy& policy,
                                                     email::Email& email) {
    if (!policy.claims_platform(email)) return {};
    if (auto local = mail::emails::ensure_local(state, email.id); !local) return local;
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    auto st = conn->query(
        "SELECT m.raw, m.mailbox_id, c.settings FROM email_messages m\n"
        "    JOIN mailbox_connections c ON c.id = m.mailbox_id WHERE m.id = ?1",
        email.id);
    if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(api::http::ApiError::from_db(row.error()));
    // Cleared before the row is looked at, so a missing row or a null raw returns success with no
    // proved domain, and the mail goes on as an unproved claim.
    email.dkim_pass.clear();
    if (!*row || st->is_null(0)) return {};
    const auto raw = st->bytes(0);
    const auto mailbox_id = st->text(1), settings = st->text(2);
    auto trusted = trusted_ids(*conn, policy, mailbox_id, settings, email.id);
    if (!trusted) return std::unexpected(api::http::ApiError::from_db(trusted.error()));
    email.dkim_pass = auth::trusted_dkim_pass_domains(raw, *trusted);
    return {};
}

}  // namespace tidepost::screening::origin

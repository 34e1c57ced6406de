#include "screening/origin.hpp"

#include "mail/emails.hpp"
#include "mail/wire/auth_results.hpp"

namespace tidepost::screening::origin {

std::expected<void, api::http::ApiError> prove_claim(const core::state::AppState& state, const policy::Policy& policy,
                                                     email::Email& email) {
    if (!policy.claims_platform(email)) return {};
    if (auto local = mail::emails::ensure_local(state, email.id); !local) return local;
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    auto st = conn->query("SELECT raw FROM email_messages WHERE id = ?1", email.id);
    if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(api::http::ApiError::from_db(row.error()));
    email.dkim_pass.clear();
    if (*row && !st->is_null(0)) email.dkim_pass = mail::wire::auth_results::topmost_dkim_pass_domains(st->bytes(0));
    return {};
}

}  // namespace tidepost::screening::origin

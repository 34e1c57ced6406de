// Proving that a mail which claims to come from our own platform really
// does: the platform's notices are settled without AI, so a claim (the
// origin header, the sender address) counts only when the receiving server
// vouches for the platform's domain by DKIM. The proof is read from the
// Authentication-Results header the receiving server wrote on the local
// copy (above every Received field, with at least one below it), and counts
// only when that header names the server the mailbox trusts: the id set in
// its mail settings, or the one its recent mail has shown in that place
// throughout. Where that cannot be told the claim is not proved, and the
// mail is screened like any other.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"
#include "screening/email.hpp"
#include "screening/policy.hpp"

#include <expected>

namespace tidepost::screening::origin {

// When `email` claims to be a platform notice: brings its message here
// (`ensure_local`, whose failure is the answer) and fills `email.dkim_pass`
// from the local copy. Nothing is read for an e-mail that claims nothing.
std::expected<void, api::http::ApiError> prove_claim(const core::state::AppState& state, const policy::Policy& policy,
                                                     email::Email& email);

}  // namespace tidepost::screening::origin

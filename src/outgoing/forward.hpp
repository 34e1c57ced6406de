// Forward of a received e-mail to the addresses the user typed, from the
// mailbox that got it and through that mailbox's own SMTP server: the
// user's words, the signature, the footer and the quoted original, with the
// original's attachments read again from its raw copy (less those the user
// excluded) and the user's uploads.
#pragma once

#include "api/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::core::state { struct AppState; }

namespace tidepost::outgoing::send {

// POST /api/emails/{id}/forward
api::http::Result forward(const core::state::AppState& state, std::string_view email_id, const api::http::Req& req);

// The attachment ids a value names: a JSON array (also one written inside
// a string) or text split at commas and white space; only texts that read
// as a UUID (hyphenated, 32 digits, braced, URN) count, trimmed and
// lower-cased.
std::vector<std::string> id_list(const nlohmann::json& value);

// "{:.1}MB" of the count in MiB.
std::string megabytes(std::uint64_t bytes);

// The size of `bytes` in Base64 with a CRLF after every 76 characters.
std::uint64_t encoded_size(std::uint64_t bytes);

}  // namespace tidepost::outgoing::send

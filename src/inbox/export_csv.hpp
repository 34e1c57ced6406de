// GET /api/inbox/export: the e-mails of the caller's current inbox
// selection (the same query keys as the list) as one CSV file, in the inbox
// order, up to 2000 rows, read in pages of 500. Every export is recorded in
// the server's audit log first; an export that cannot be recorded is not
// handed out.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <cstdint>

namespace tidepost::inbox::export_csv {

inline constexpr std::uint64_t kMaxRows = 2000;
inline constexpr std::uint64_t kPageRows = 500;

api::http::Result get(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::inbox::export_csv

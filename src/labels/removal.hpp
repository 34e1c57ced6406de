// Taking labels out of the catalogue: deleting one label and merging one
// into another (each a single server function call that also moves or drops
// what refers to the label, with a dry run that only counts), and clearing
// the whole catalogue of a space, children before their parents.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <cstdint>
#include <expected>

namespace tidepost::labels::removal {

// The text of a merge that makes a members-only label's mail visible to all.
inline constexpr const char* kVisibilityWarning = "源分类只给指定成员看，合并到所有人可见的目标后，这些邮件会对所有人可见";

// DELETE /api/email-labels {"key", "dryRun"}.
api::http::Result remove(const core::state::AppState& state, const api::http::Req& req,
                         const account::remote::Remote* as = nullptr);
// POST /api/email-labels/merge {"source", "target", "dryRun", "operationSource"}.
api::http::Result merge(const core::state::AppState& state, const api::http::Req& req,
                        const account::remote::Remote* as = nullptr);

// Deletes every label of the remote's space in passes (in each, the labels
// that are no remaining label's parent); the number the server confirmed.
// A server data failure stops it; a parent relation with a cycle is 500.
// Writes the audit record "email_label.clear" when something was removed.
std::expected<std::uint64_t, api::http::ApiError> clear_catalog(const account::remote::Remote& remote);

}  // namespace tidepost::labels::removal

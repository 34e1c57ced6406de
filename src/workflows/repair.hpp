// Label keys that merges left behind: following the space's label merge
// records from a stale key to the label that survived, for the workflow list
// (reading only) and for the repair that writes the resolved keys back.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <vector>

namespace tidepost::workflows {

struct Resolved {
    std::vector<nlohmann::json> rows;  // "label_keys" resolved, in the order given
    std::size_t changed = 0;           // rows whose keys changed (and, when writing, were written)
};

// Resolves every row's keys against the catalogue through the newest 200
// merge records (nothing is read when every key is known). With `write`,
// each changed row is patched where its `updated_at` is still the one read;
// a row changed meanwhile is left alone and not counted.
std::expected<Resolved, api::http::ApiError> resolve_label_references(const account::remote::Remote& remote,
                                                                      const labels::catalog::Catalog& catalog,
                                                                      std::vector<nlohmann::json> rows, bool write);

// POST /api/mail-workflows/repair-label-references: {"success": true, "repaired": n}.
api::http::Result repair_label_references(const core::state::AppState& state, const api::http::Req& req,
                                          const account::remote::Remote* as = nullptr);

}  // namespace tidepost::workflows

// Label classification of stored mail: the label keys of a batch of the
// team's stored e-mails decided again (exact example lines, else the
// classifier, on a few threads) and written on the calling thread, never
// over labels a person set; and the label AI workflow calls, with the one
// retry of the batch workflow after a time-out or an unavailable service.
#pragma once

#include "account/ai.hpp"
#include "account/remote.hpp"
#include "core/state.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::server::zentrel { class Zentrel; }

namespace tidepost::screening::label_ai {

inline constexpr std::size_t kWorkers = 4;

// The counts of one classification.
struct Classified {
    std::uint64_t updated = 0;
    std::uint64_t unmatched = 0;
    nlohmann::json label_counts = nlohmann::json::object();  // key → e-mails written with it
};

// What a workflow call is about: its resource type and id.
struct Resource {
    std::string type;
    std::string id;
};

// One label AI workflow call for the caller's team, the caller as actor.
// Without a gateway client: "AI_SERVICE_UNAVAILABLE".
std::expected<nlohmann::json, api::http::ApiError> run(const server::zentrel::Zentrel* gateway,
                                                       const account::remote::Remote& remote,
                                                       const account::ai::Feature& feature, std::string_view mode,
                                                       const Resource& resource, const nlohmann::json& input);

// The batch workflow "morvane-label-relabel" over `input`, asked once more
// after exactly "AI_TIMEOUT" or "AI_SERVICE_UNAVAILABLE".
std::expected<nlohmann::json, api::http::ApiError> run_batch(const core::state::AppState& state,
                                                             const account::remote::Remote& remote,
                                                             std::string_view resource_id, const nlohmann::json& input);

// The keys a batch answer's "results" give per 1-based position (1..count),
// resolved among `labels` without repeats; a later item for a position
// replaces an earlier one. 502 "AI 没有返回分类结果，请重试" when "results"
// is not a list.
std::expected<std::map<std::size_t, std::vector<std::string>>, api::http::ApiError> batch_results(
    const nlohmann::json& answer, std::size_t count, const labels::catalog::Catalog& labels);

// The e-mail's exact-example keys, then the AI's keys not yet among them,
// settled.
std::vector<std::string> with_exact(std::string_view subject, const std::vector<std::string>& ai_keys,
                                    const labels::catalog::Catalog& labels);

// Decides and writes the labels of `rows` (server e-mail rows with the
// label row columns). Rows a person labelled are skipped and not counted.
// `untagged_only` writes only while the e-mail carries no label; a write
// that matches no row counts nothing. When the classifier could not be
// reached for any e-mail it answers 503 with the classifier's failure
// text and writes nothing. A failed write ends the call (earlier writes
// stay). `batch_key` names the batch for the workflow taken without a
// classifier; `clear_unmatched` applies only there.
std::expected<Classified, api::http::ApiError> classify_rows(const core::state::AppState& state,
                                                             const account::remote::Remote& remote,
                                                             const std::vector<nlohmann::json>& rows,
                                                             std::string_view batch_key, bool clear_unmatched,
                                                             bool untagged_only);

}  // namespace tidepost::screening::label_ai

// What a workflow suggestion for one label is made from: the team's
// catalogue, the routing rules of the space and whether they already take
// the label, the candidate members with their channels, the recent mail
// that carries the label, and (only when the AI is to be asked) who has
// handled that mail so far, the labels in display order and the counts by
// kind of mail. Gathering writes nothing; a label that does not exist or a
// team without active members ends it with a plain refusal.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "labels/catalog/catalog.hpp"
#include "workflows/records.hpp"
#include "workflows/suggest/fingerprint.hpp"
#include "workflows/suggest/record.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::workflows::suggest {

// The refusal of a label that does not exist or is disabled.
inline constexpr Pair kNoLabel{"这个分类不存在或已停用", "This category does not exist or is disabled"};

struct Context {
    labels::catalog::Catalog catalog;
    std::size_t focus = 0;  // index of the focus label in the catalogue
    std::optional<std::string> parent_name;
    std::vector<nlohmann::json> rules;  // workflow match records of the space
    nlohmann::json coverage;            // {"workflows", "disabled"}
    nlohmann::json platforms;           // IM platform switches
    bool cairn = false;
    std::vector<nlohmann::json> members;         // every member record
    std::vector<nlohmann::json> active_members;  // those with an active membership
    std::vector<Candidate> candidates;
    CheckContext checks;
    std::vector<nlohmann::json> recent;   // the team's mail of the last 30 days, newest first
    std::vector<std::size_t> matched;     // indexes into `recent` carrying the label or a child of it
    std::vector<double> priorities;
    std::string language;                 // "zh" or "en"

    const labels::catalog::Label& focus_label() const { return catalog[focus]; }
    FingerprintInputs fingerprint_inputs() const {
        return FingerprintInputs{focus_label(), parent_name, catalog, rules, candidates, language};
    }
};

// What gathering ends with: a refusal or the covered answer's material, or
// the context to go on with.
struct Gathered {
    std::optional<api::http::Resp> refusal;
    bool covered = false;  // an enabled rule takes the label already (coverage and parent name set)
    Context context;
};

std::expected<Gathered, api::http::ApiError> gather(const account::remote::Remote& remote, std::string_view lang,
                                                    std::string_view label_key);

// The history and orderings made only when the AI is asked.
struct History {
    std::map<std::string, std::size_t> handled;   // closed by hand, per profile id
    std::map<std::string, std::size_t> assigned;  // workflow runs, per profile id
    std::vector<std::pair<const nlohmann::json*, std::size_t>> ranked;  // active members by score, high first
    std::vector<const labels::catalog::Label*> sorted_labels;           // enabled labels in display order
    nlohmann::json stats;  // {"days", "total", "reply_required", "action_required", "fyi", "noise", "pending"}
};

std::expected<History, api::http::ApiError> history(const account::remote::Remote& remote, const Context& context);

}  // namespace tidepost::workflows::suggest

// Mail of the same kind for the two trials of a personal proposal: the
// recent e-mails of the space (last 30 days, at most four pages of 500),
// the same-kind test of a handling proposal, subject likeness by character
// pairs, the choice and order of samples, and the JSON pieces of a trial
// answer (samples, per-sample results, the same-kind summary and the
// handling trial's conclusion).
#pragma once

#include "account/remote.hpp"
#include "feedback/context.hpp"
#include "feedback/proposal.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tidepost::feedback {

inline constexpr std::size_t kRecentPage = 500;
inline constexpr std::size_t kRecentPages = 4;

struct SameKind {
    std::string id;
    std::string subject;
    std::string sender_address;
    std::string sender_domain;
    std::string received_at;
    std::string handling_state;
    std::optional<std::string> state_actor_type;
    std::vector<std::string> ai_labels;
    bool labels_edited = false;
    bool mailbox_gone = false;
    std::optional<WorkInfo> work;

    static SameKind from_row(const nlohmann::json& row, std::optional<WorkInfo> work);
    nlohmann::json sample() const;
};

nlohmann::json current_sample(const Context& context);

using WorksLookup =
    std::function<std::expected<std::map<std::string, WorkInfo>, Error>(const std::vector<std::string>& ids)>;

struct Recent {
    std::vector<SameKind> records;
    bool capped = false;
};

// The caller's visible recent mail: with `states`, mail the AI put in one
// of them; without, mail whose labels no user edited.
std::expected<Recent, Error> load_recent(const account::remote::Remote& remote,
                                         const std::optional<std::vector<std::string>>& states, const WorksLookup& works);

// The records a handling proposal would change, in their order.
std::vector<SameKind> handling_same_kind(const std::vector<SameKind>& records, std::string_view context_id,
                                         const HandlingProposal& proposal, std::string_view subject_pattern);

std::string normalize_subject(std::string_view text);
std::unordered_set<std::string> bigrams(std::string_view text);
double subject_similarity(std::string_view a, std::string_view b);
// |P ∩ S| / |P| ≥ 0.6, counted in integers; an empty P fails.
bool covers(const std::unordered_set<std::string>& pattern, const std::unordered_set<std::string>& subject);

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
std::vector<SameKind> pick_samples(std::vector<SameKind> records, const std::optional<std::string>& domain,
                                   std::string_view subject, std::size_t limit);

nlohmann::json same_kind_summary(std::string_view issue, std::size_t count, bool capped, std::string_view lang);
nlohmann::json sample_result(nlohmann::json sample, bool current, nlohmann::json before, nlohmann::json after,
                             bool changed);
nlohmann::json conclusion(std::size_t tried, std::size_t changed, std::size_t failed, std::string sentence);
nlohmann::json handling_conclusion(const std::vector<std::pair<std::optional<bool>, std::optional<bool>>>& pairs,
                                   std::string_view handling, std::string_view lang);

// The trial's failure sentence and the "couldn't be tried" suffix.
inline constexpr Pair kTrialNotRun{"这次没试成，请稍后再试", "The trial didn't go through. Please try again later."};
std::string untried_suffix(std::size_t failed, std::string_view lang);
std::string nothing_changed(std::size_t tried, std::string_view lang);
// "of this 1 email" / "of these 3 emails": how a trial's English sentence
// names the e-mails it tried.
std::string of_the_tried(std::size_t tried);

}  // namespace tidepost::feedback

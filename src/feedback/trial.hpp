// The trial of a personal proposal (POST /api/works/feedback-chat/preview):
// the proposal is read again against a fresh context and tried, without
// saving anything, on the e-mail and up to four similar e-mails of the last
// 30 days. A labels proposal classifies them with the current and with the
// rewritten label descriptions; a handling proposal screens them with the
// current guidance and with one that holds the proposal as one more example.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"
#include "feedback/context.hpp"
#include "feedback/proposal.hpp"
#include "feedback/sampling.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tidepost::feedback {

inline constexpr std::size_t kMaxExamples = 20;
inline constexpr std::size_t kTriedOthers = 4;
inline constexpr std::size_t kBatch = 2;

api::http::Result preview(const core::state::AppState& state, const api::http::Req& req);

std::expected<nlohmann::json, Error> preview_labels(const core::state::AppState& state,
                                                    const account::remote::Remote& remote, const Context& context,
                                                    const LabelsProposal& proposal);
std::expected<nlohmann::json, Error> preview_handling(const core::state::AppState& state,
                                                      const account::remote::Remote& remote, const Context& context,
                                                      const HandlingProposal& proposal);

// The pool entries a labels proposal's rewrites concern.
std::vector<SameKind> label_same_kind(const std::vector<SameKind>& pool, std::string_view context_id,
                                      const std::vector<std::string>& rewritten);
using KeysPair = std::pair<std::optional<std::vector<std::string>>, std::optional<std::vector<std::string>>>;
// The pairs in which both sides were classified, in order.
std::vector<KeysPair> label_conclusion(const std::vector<KeysPair>& pairs);
// Both present and not the same set of keys.
bool keys_changed(const KeysPair& pair);

// The works of these e-mails, by e-mail id.
std::expected<std::map<std::string, WorkInfo>, Error> work_of_emails(const account::remote::Remote& remote,
                                                                     const std::vector<std::string>& ids);

// The example list with `added` appended: the listed positions dropped, and
// when 20 or more remain, one pushed out (the first of the same sender
// domain, else the first) and the rest cut to 19.
std::pair<guidance::content::Examples, std::optional<guidance::content::Example>> with_new_example(
    const guidance::content::Examples& examples, const guidance::content::Example& added,
    const std::vector<std::uint64_t>& positions);

}  // namespace tidepost::feedback

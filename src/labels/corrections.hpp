// Corrections of an e-mail's labels by a member: the checked target keys,
// the one server call that writes them with their evidence, the handling
// event that records the change, and what a team manager's correction
// teaches the labels (the subject becomes an example line of each label
// added and leaves the examples of each label taken away), followed by a
// reclassification request.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::labels::corrections {

// The most labels one e-mail may carry after a correction, the most
// characters of an instruction and of an example line.
inline constexpr std::size_t kMaxLabels = 5;
inline constexpr std::size_t kInstructionLimit = 500;
inline constexpr std::size_t kExampleLineLimit = 200;
// The most conditional writes of one label's examples before giving up.
inline constexpr int kExampleWrites = 3;

// PATCH /api/emails/{id}/labels {"labels", "instruction"}.
api::http::Result set_email_labels(const core::state::AppState& state, const api::http::Req& req, std::string_view email_id,
                                   const account::remote::Remote* as = nullptr);

// Writes the target keys of the e-mail through the server's correction
// function and records the "labels_edited" handling event (a failure of the
// event is only logged). 403/404/502 for the server's refusals.
std::expected<void, api::http::ApiError> correct_email_labels(const account::remote::Remote& remote, std::string_view email_id,
                                                              const std::vector<std::string>& previous,
                                                              const std::vector<std::string>& target,
                                                              std::string_view instruction);

// After a correction: a team manager's correction teaches or unteaches the
// subject's example line, then a reclassification is requested. Never fails.
void after_correction(const core::state::AppState& state, const account::remote::Remote& remote, std::string_view email_id,
                      const std::vector<std::string>& previous, const std::vector<std::string>& target);

// The subject's words joined by single blanks; none when empty or longer
// than 200 characters.
std::optional<std::string> example_line(std::string_view subject);

// The examples text with `line` added as the newest line (the oldest going
// beyond 10 lines or 2000 characters); none when it is there already,
// ignoring letter case.
std::optional<std::string> with_example(std::string_view examples, std::string_view line);
// The examples text without the lines that read as `line` (ignoring letter
// case and runs of blanks); none when no line goes.
std::optional<std::string> without_example(std::string_view examples, std::string_view line);

}  // namespace tidepost::labels::corrections

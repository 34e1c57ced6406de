// Closing and reopening a work (PATCH /api/works/{id}): the four actions
// and their transition table, the optimistic update filtered by the status
// read, the timeline event, the linked e-mails following the work's new
// status, the re-planned reminders and the analytics event. A retry of a
// change whose e-mails did not follow answers "unchanged" and lets the
// e-mails catch up; a close asked for again after its follow got through
// moves no e-mail (one a person reopened since stays open).
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::works {

inline constexpr std::size_t kNoteChars = 500;

// What an action does to a work of a given status: the new status (none:
// unchanged) or the 409 of the table.
struct Transition {
    std::optional<std::string> to;
    std::optional<std::string> close_note;  // closing only
};
std::expected<Transition, api::http::ApiError> transition(std::string_view action, const nlohmann::json& work,
                                                          const std::optional<std::string>& note);

// Handler of PATCH /api/works/{id}.
api::http::Result change_status(const core::state::AppState& state, std::string_view id, const api::http::Req& req);

// Makes the e-mails linked to the work follow its new status; the number
// of e-mail rows changed.
std::expected<std::size_t, api::http::ApiError> sync_work_emails(const account::remote::Remote& remote,
                                                                 std::string_view work_id, std::string_view status);

// Records the analytics event of a change; never fails.
void track_change(std::string_view action, std::string_view work_id, const nlohmann::json& before,
                  std::string_view from_status);

}  // namespace tidepost::works

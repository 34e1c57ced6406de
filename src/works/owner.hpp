// The owner of a team work (POST /api/works/{id}/owner): a member claims an
// open work nobody owns, a team manager assigns it to any active member.
// The update is conditional on the owner read, so of two claims at once
// one wins; the change adds an "assigned" event, re-plans the reminders and
// nudges a new owner other than the caller.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <expected>
#include <string_view>

namespace tidepost::works {

// Handler of POST /api/works/{id}/owner.
api::http::Result set_owner(const core::state::AppState& state, std::string_view id, const api::http::Req& req);

// Whether `profile_id` is an active member of the caller's team.
std::expected<bool, api::http::ApiError> is_active_member(const account::remote::Remote& remote,
                                                          std::string_view profile_id);

}  // namespace tidepost::works

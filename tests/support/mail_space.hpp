// The signed-in world of the mailbox tests: the user "ann@example.test"
// signed in through the real routes against the gateway stand-in, in one
// space (a team or the personal space) with a chosen role, and a way to
// switch the active space the way a space switch leaves the files.
#pragma once

#include "core/state.hpp"
#include "support/signed_in.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tidepost::testsupport {

struct SpaceSpec {
    std::string organization_id = "org-1";
    std::string team_id = "33333333-3333-4333-8333-333333333333";
    bool personal = false;
    std::string role = "team_admin";
    std::string name = "Sales";
    std::string profile_id = "profile-ann";  // ann's profile (a UUID where a table keeps it as one)
    std::optional<std::string> tenant_role;  // the organisation role, when any
};

// Adds ann with `space` to the world's accounts and signs her in (the sync
// wake-up the sign-in raised is taken); throws when the sign-in fails.
void sign_in_to(SignedInWorld& world, const SpaceSpec& space);

// Makes `space` the active one (shell cache and space file), as a switch does.
void enter(const core::state::AppState& state, const SpaceSpec& space);

}  // namespace tidepost::testsupport

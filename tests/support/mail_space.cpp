/*
 * Puts a test world into one mail space. sign_in_to() registers a user who has the space as a team
 * or as the personal one, signs in, and calls enter(), which stores the account and the active
 * space in the state's database. enter() alone switches the space without a new sign-in. Failures
 * throw.
 */
#include "support/mail_space.hpp"

#include "account/shell.hpp"

#include <stdexcept>

namespace tidepost::testsupport {

namespace {

nlohmann::json account_for(const SpaceSpec& space) {
    nlohmann::json active = {{"id", space.team_id},
                             {"organizationId", space.organization_id},
                             {"teamType", "general"},
                             {"spaceKind", space.personal ? "personal" : "team"},
                             {"chainRole", space.role}};
    if (space.tenant_role) active["tenantRole"] = *space.tenant_role;
    // A team member has a personal space as well, with an id and organization apart from the
    // team's; for a personal spec both objects name the same space.
    nlohmann::json personal = {{"id", space.personal ? space.team_id : "44444444-4444-4444-8444-444444444444"},
                               {"organizationId", space.personal ? space.organization_id : "org-own"},
                               {"teamType", "general"},
                               {"role", "owner"}};
    return {{"profileId", space.profile_id},
            {"user", {{"name", "Ann"}, {"email", "ann@example.test"}}},
            {"accountEmails", {"ann@example.test"}},
            {"personalSpace", personal},
            {"activeSpace", active},
            {"spaces", {{{"id", space.team_id}, {"name", space.name}}}}};
}

}  // namespace

void sign_in_to(SignedInWorld& world, const SpaceSpec& space) {
    Accounts::Team team{space.team_id, space.organization_id, space.name, "general", space.role, space.tenant_role};
    Accounts::User ann;
    ann.email = "ann@example.test";
    ann.profile_id = space.profile_id;
    ann.name = "Ann";
    if (space.personal) ann.personal = team;
    else ann.teams.push_back(team);
    world.accounts.add(ann);
    if (auto r = world.sign_in(ann.email); !r) throw std::runtime_error("sign-in failed: " + r.error().message);
    enter(world.state, space);
    // Tests watch the sync wake-up themselves; the one sign-in raised is spent.
    if (world.state.sync_wake) (void)world.state.sync_wake->wait_for(std::chrono::milliseconds(0));
}

void enter(const core::state::AppState& state, const SpaceSpec& space) {
    auto account = account::shell::read_account(account_for(space));
    // The account is parsed before anything is saved, so a spec that is refused leaves the stored
    // account and active space as they were.
    if (!account) throw std::runtime_error(account.error());
    account::shell::save_cache(state.db, *account);
    // The personal space is stored as no id, a team by its id.
    account::shell::save_active_space_id(state.db, space.personal ? std::nullopt : std::optional(space.team_id));
}

}  // namespace tidepost::testsupport

// The gateway stand-in's sign-in and account workflows over a small book of
// users: e-mail codes ("desktop-login-code-request", "desktop-login-verify"),
// token renewal and revocation ("desktop-session-refresh",
// "desktop-session-close"), the own workspace ("desktop-own-workspace") and
// the account shell ("desktop-shell"), teams and invitations
// ("desktop-teams", "desktop-team-invite", "desktop-invitations"; see
// README.md for the teams model they answer) and the
// AI credit of an organisation (server function "check_ai_token_balance"),
// and the account tables `organizations`, `teams` and `profiles`. The
// shell's "enabledAppIds" are the apps of the active space's organisation
// with an enabled `organization_app_purchases` row.
// Access tokens it issued are granted on the gateway for the token lifetime
// (so the table API takes them too) and are what the authed workflows
// accept; anything else, an expired token included, is answered 401
// SESSION_INVALID.
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::testsupport {

class Accounts {
public:
    // One space a user can enter.
    struct Team {
        std::string id;
        std::string organization_id;
        std::string name;
        std::string team_type = "general";
        std::string chain_role = "member";
        std::optional<std::string> tenant_role;
    };
    struct User {
        std::string email;  // lower case
        std::string profile_id;
        std::string name;
        std::optional<Team> personal;  // its chain role is "team_admin", its tenant role the owner's
        std::vector<Team> teams;       // the first is active unless a space is asked for
        bool default_personal = false; // the personal space is active unless a space is asked for
        bool desktop_screening = false;
        std::optional<std::string> redirect;  // sent with a successful verification
        std::optional<std::string> code;      // mailed on every request instead of a made-up one
        std::optional<std::string> min_desktop_version;  // the shell's "minDesktopVersion"
    };

    // Registers the workflows on `gateway` (which must outlive this).
    explicit Accounts(Gateway& gateway);
    ~Accounts();
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    // How long access tokens issued from now on live (an hour unless set).
    void set_token_lifetime(std::chrono::seconds lifetime);

    // The space a workflow call speaks for: the one its body names in
    // "space_id" when the caller may enter it, else the caller's personal
    // space (or first team); none when the call carries no live token.
    struct Space {
        std::string organization_id;
        std::string team_id;
    };
    std::optional<Space> space_of(const Call& call) const;

    // The caller of a workflow in the space it speaks for (as `space_of`
    // picks it), with the roles the user holds there.
    struct Member {
        std::string profile_id;
        std::string email;
        std::string organization_id;
        std::string team_id;
        std::string chain_role;   // "team_admin", "member", ...
        std::string tenant_role;  // "owner", "admin", "member" or empty
    };
    std::optional<Member> member_of(const Call& call) const;

    // The profiles of every user who may enter `team_id` (as a personal
    // space or a team).
    std::vector<std::string> members_of(const std::string& team_id) const;
    // The user an e-mail names, if added.
    std::optional<User> user(const std::string& email) const;
    // When `email` last signed in with a code; none when it has not yet.
    std::optional<std::chrono::system_clock::time_point> signed_in_at(const std::string& email) const;

    // Adds a user, or replaces the one with that e-mail.
    void add(User user);
    // A user from JSON: {"email", "profileId", "name", "personal": {team},
    // "teams": [{team}], "defaultPersonal", "desktopScreening", "redirect", "code",
    // "minDesktopVersion"}; a team is
    // {"id", "organizationId", "name", "teamType", "chainRole", "tenantRole"}.
    void add(const nlohmann::json& user);

    // The code last mailed to `email` (lower case), if any.
    std::optional<std::string> code_for(const std::string& email) const;
    // Refresh tokens revoked by sign-out.
    std::vector<std::string> revoked() const;
    // How many own-workspace calls have been answered (each sign-in makes one in the background).
    std::size_t own_workspace_answers() const;
    // A live access token of `email` (the last issued), for tests that call authed workflows.
    std::optional<std::string> access_token_of(const std::string& email) const;
    // Issues an access token for `email` as a sign-in would (tests that
    // start signed in); the user must have been added.
    std::string issue_token(const std::string& email);

    // An invitation of `email` into `team` (with the role the invitee gets
    // as `team.chain_role`); its id.
    std::string invite(const std::string& email, Team team);
    // An invitation of `email` as a member of the teams with those ids, its
    // mail's delivery ("pending", "sent", "failed") and whether it has
    // expired; its id, or empty when a team is unknown.
    std::string invite(const std::string& email, const std::vector<std::string>& team_ids, std::string delivery, bool expired);
    // The most teams the organisation may hold (no limit until set).
    void set_team_limit(const std::string& organization_id, std::size_t most);
    // Whether `organization_id` still has AI credit (true until set).
    void set_credit(const std::string& organization_id, bool available);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The cast of the space tests. Alice owns organisation "org-a": her personal
// space kPersonalA and teams kTeamA1 and kTeamA2, which she manages; in
// Bob's organisation "org-b" she is a plain member of team kTeamB1. Bob
// owns "org-b" with kPersonalB and manages kTeamB1.
inline constexpr const char* kPersonalA = "aaaaaaaa-0000-4000-8000-000000000001";
inline constexpr const char* kTeamA1 = "aaaaaaaa-0000-4000-8000-000000000002";
inline constexpr const char* kTeamA2 = "aaaaaaaa-0000-4000-8000-000000000003";
inline constexpr const char* kPersonalB = "bbbbbbbb-0000-4000-8000-000000000001";
inline constexpr const char* kTeamB1 = "bbbbbbbb-0000-4000-8000-000000000002";
// Alice ("alice@example.com", profile "p-alice") and Bob ("bob@example.com", "p-bob").
void add_cast(Accounts& accounts);
// The cast as the stand-in program's seed reads it ({"accounts": [...]}).
nlohmann::json cast_json();

}  // namespace tidepost::testsupport

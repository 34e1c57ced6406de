// A caller's remote access straight onto the gateway stand-in (with the
// label tables and feed views served), for label tests that need the server
// but not the sign-in.
#pragma once

#include "account/remote.hpp"
#include "support/gateway.hpp"
#include "support/gateway_labels.hpp"
#include "support/remote_access.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace tidepost::labels {

inline const std::string kOrg = "org-1";
inline const std::string kTeam = "33333333-3333-4333-8333-333333333333";
inline const std::string kEmail = "4c5d6e7f-0000-4000-8000-0123456789ab";

class LabelServer : public ::testing::Test {
protected:
    testsupport::Gateway gw;
    account::remote::Remote remote;

    LabelServer() {
        testsupport::serve_labels(gw);
        remote = testsupport::remote_on(gw, {.profile_id = "me", .organization_id = kOrg, .team_id = kTeam, .team_role = "team_admin"});
    }

    // A label row of the space.
    void label(const std::string& key, nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json r = {{"id", "id-" + key}, {"key", key}, {"name", key}, {"organization_id", kOrg}, {"team_id", kTeam}};
        r.update(extra);
        gw.seed("email_labels", {r});
    }
    void members_only(const std::string& key, nlohmann::json ids) {
        label(key, {{"visibility", "members"}, {"visible_profile_ids", std::move(ids)}});
    }
    void email(const std::string& id, nlohmann::json ai_labels, nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json r = {{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"ai_labels", std::move(ai_labels)}};
        r.update(extra);
        gw.seed("email_messages", {r});
    }
    std::size_t reads_of(const std::string& table) const { return gw.log_for(gw.table_path(table)).size(); }
};

}  // namespace tidepost::labels

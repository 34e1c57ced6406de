// The inbox tests' world: the gateway stand-in with the inbox's server
// function, a caller's remote access in a team space, and feed rows of that
// team with plain defaults.
#pragma once

#include "account/remote.hpp"
#include "labels/catalog/catalog.hpp"
#include "support/gateway.hpp"
#include "support/gateway_inbox.hpp"
#include "support/gateway_labels.hpp"
#include "support/remote_access.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace tidepost::inbox::testing {

inline account::remote::Scope team_scope() {
    account::remote::Scope s;
    s.profile_id = "p-ann";
    s.organization_id = "org-1";
    s.team_id = "team-1";
    s.display_name = "Ann";
    s.team_role = "member";
    return s;
}

// A feed row of the team: listed, not merged, not hidden, state "todo".
inline nlohmann::json feed_row(const std::string& id, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json r = {{"email_id", id},
                        {"organization_id", "org-1"},
                        {"team_id", "team-1"},
                        {"is_merged_email", false},
                        {"mail_workflow_is_merged", false},
                        {"conversation_hidden", false},
                        {"effective_display_state", "todo"},
                        {"ai_labels", nlohmann::json::array()},
                        {"conversation_sort_at", "2024-05-01T08:00:00.000Z"},
                        {"received_at", "2024-05-01T08:00:00.000Z"}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

inline labels::catalog::Label label(std::string key, std::optional<std::string> parent = std::nullopt,
                                    std::vector<std::string> members = {}) {
    labels::catalog::Label l;
    l.key = key;
    l.name = key;
    l.parent_key = std::move(parent);
    if (!members.empty()) {
        l.visibility = "members";
        l.visible_profile_ids = std::move(members);
    }
    return l;
}

struct World {
    testsupport::Gateway gw;
    account::remote::Remote remote = testsupport::remote_on(gw, team_scope());
    World() {
        testsupport::serve_labels(gw);
        testsupport::serve_inbox_functions(gw);
    }

    std::vector<testsupport::Logged> reads(std::string_view table) const { return gw.log_for(gw.table_path(table)); }
};

}  // namespace tidepost::inbox::testing

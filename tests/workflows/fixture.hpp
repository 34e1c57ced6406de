// The mail workflow tests' world: the gateway stand-in serving the workflow
// tables, the app switch and the label tables, a caller's remote access as a
// team admin of one team, a shared state whose gateway client is set, and
// helpers that seed members, labels, channels, workflows and runs.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "server/zentrel.hpp"
#include "support/api_state.hpp"
#include "support/gateway.hpp"
#include "support/gateway_labels.hpp"
#include "support/gateway_screening.hpp"
#include "support/gateway_workflows.hpp"
#include "support/remote_access.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

namespace tidepost::workflows {

inline const std::string kOrg = "org-1";
inline const std::string kTeam = "33333333-3333-4333-8333-333333333333";
inline const std::string kMe = "aaaaaaaa-0000-4000-8000-000000000001";
inline const std::string kBob = "aaaaaaaa-0000-4000-8000-000000000002";
// Not seeded by the constructor, so a test can use this id as a stranger or add it with another
// status.
inline const std::string kCarol = "aaaaaaaa-0000-4000-8000-000000000003";

// A refusal with this status and message.
inline void expect_error(const api::http::Result& r, int status, const std::string& message) {
    // A fatal assertion returns from this helper only, so the calling test runs on. The body is
    // dumped just when the result was unexpectedly a success.
    ASSERT_FALSE(r) << r->as_json()->value.dump();
    EXPECT_EQ(r.error().status, status);
    EXPECT_EQ(r.error().message, message);
}
// The reference points into r, so a caller that keeps it must keep the result alive too. r must
// hold a JSON body.
inline const nlohmann::json& body_of(const api::http::Result& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r->as_json()->value;
}

class WorkflowServer : public ::testing::Test {
protected:
    // Declared first and so destroyed last, because remote and state are set up from it.
    testsupport::Gateway gw;
    account::remote::Remote remote;
    testsupport::TempDir dir{"workflows"};
    core::state::AppState state = testsupport::make_state(dir.path());

    WorkflowServer() {
        testsupport::serve_labels(gw);     // the label catalogue
        testsupport::serve_screening(gw);  // the app switch
        testsupport::serve_workflows(gw);
        remote = testsupport::remote_on(gw, {.profile_id = kMe, .organization_id = kOrg, .team_id = kTeam,
                                              .team_role = "team_admin", .space_name = "销售组"});
        state.gateway = std::make_shared<server::zentrel::Zentrel>(gw.origin(), gw.project());
        state.server_db = remote.db;
        app(true);
        member(kMe, "team_admin");
        member(kBob, "member");
    }

    void app(bool on) {
        // Clearing first leaves one purchase row, so app(false) replaces the constructor's
        // app(true) instead of standing beside it.
        gw.update("organization_app_purchases", [](auto& rows) { rows.clear(); });
        gw.seed("organization_app_purchases", {{{"organization_id", kOrg}, {"app_id", "workflow"}, {"enabled", on}}});
    }
    void member(const std::string& id, const std::string& role, const std::string& status = "active",
                const std::string& team = kTeam) {
        gw.seed("team_members", {{{"organization_id", kOrg}, {"team_id", team}, {"profile_id", id}, {"role", role}, {"status", status}}});
    }
    void label(const std::string& key, nlohmann::json parent = nullptr) {
        using nlohmann::json;
        // The row id is derived from the key, so a parent is named by its key: label("a1", "a")
        // stores id "id-a1" and parent_id "id-a". The parent needs its own label() call.
        gw.seed("email_labels", {{{"id", "id-" + key}, {"organization_id", kOrg}, {"team_id", kTeam}, {"key", key},
                                  {"name", key}, {"parent_id", parent.is_string() ? json("id-" + parent.get<std::string>()) : json()},
                                  {"enabled", true}}});
    }
    // A generic channel of the team; returns its id.
    std::string channel(int n, bool enabled = true, nlohmann::json extra = nlohmann::json::object()) {
        auto id = fmt::format("cccccccc-0000-4000-8000-{:012}", n);
        // created_at lies n seconds after midnight, so n = 75 gives 00:01:15 and a higher n is
        // later. n must stay below 3600 to keep the minutes valid.
        nlohmann::json row = {{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"provider", "generic"},
                              {"name", fmt::format("hook {}", n)}, {"enabled", enabled},
                              {"created_at", fmt::format("2026-01-01T00:{:02}:{:02}.000Z", n / 60, n % 60)}};
        // Applied last, so extra can override defaults as well as add columns. The id returned is
        // the default one, even if extra replaces it.
        row.update(extra);
        gw.seed("mail_alert_group_channels", {row});
        return id;
    }
    // A stored workflow; returns its id.
    std::string workflow(int n, nlohmann::json extra = nlohmann::json::object()) {
        auto id = fmt::format("eeeeeeee-0000-4000-8000-{:012}", n);
        // workflow(1) gets priority 10, label key "a" and Bob as assignee. The label itself is not
        // seeded here.
        nlohmann::json row = {{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"name", fmt::format("flow {}", n)},
                              {"enabled", true}, {"priority", n * 10}, {"label_keys", {"a"}},
                              {"assignee_profile_id", kBob}, {"notify_via", "auto"},
                              {"created_at", "2026-01-01T00:00:00.000Z"}, {"updated_at", "2026-01-01T00:00:00.000Z"}};
        row.update(extra);
        gw.seed("mail_workflows", {row});
        return id;
    }
    void target(const std::string& workflow_id, const std::string& channel_id) {
        gw.seed("mail_workflow_webhook_targets", {{{"workflow_id", workflow_id}, {"channel_id", channel_id},
                                                   {"organization_id", kOrg}, {"team_id", kTeam}}});
    }

    static api::http::Req request(std::string method, const nlohmann::json& body = nullptr,
                                  std::map<std::string, std::string> query = {}, std::string lang = "zh") {
        api::http::Req r;
        r.method = std::move(method);
        // A string goes out as raw text, not as a quoted JSON string: json("[1]") sends the array
        // [1]. A null leaves the body unset.
        if (!body.is_null()) r.body = body.is_string() ? body.get<std::string>() : body.dump();
        r.query_params = std::move(query);
        r.lang = std::move(lang);
        return r;
    }

    std::vector<nlohmann::json> rows(const std::string& table) const { return gw.rows(table); }
    std::vector<nlohmann::json> requests(const std::string& table, const std::string& method = "") const {
        // An empty method takes all requests. One without a body yields null, so the result keeps
        // an entry for each matching request.
        std::vector<nlohmann::json> out;
        for (const auto& l : gw.log_for(gw.table_path(table)))
            if (method.empty() || l.method == method) out.push_back(l.body.empty() ? nlohmann::json() : nlohmann::json::parse(l.body));
        return out;
    }
    std::size_t reads_of(const std::string& table) const {
        std::size_t n = 0;
        // Adds 1 for a GET and 0 otherwise. Clear the log first to count from a given point.
        for (const auto& l : gw.log_for(gw.table_path(table))) n += l.method == "GET";
        return n;
    }
    std::vector<nlohmann::json> audits(const std::string& action) const {
        std::vector<nlohmann::json> out;
        for (const auto& r : gw.rows("audit_logs"))
            if (r.value("action", "") == action) out.push_back(r);
        return out;
    }
};

}  // namespace tidepost::workflows

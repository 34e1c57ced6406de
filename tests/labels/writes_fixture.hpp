// The label write tests' world: the label server of `LabelServer` with the
// writing server functions, a shared state over a local database whose
// gateway client is set (so reclassification requests are recorded), and
// readers of what a request left behind: audit records, handling events and
// the team's reclassification job.
#pragma once

#include "labels/remote_fixture.hpp"

#include "server/zentrel.hpp"
#include "support/api_state.hpp"
#include "support/gateway_label_writes.hpp"
#include "support/temp_dir.hpp"

#include "api/http.hpp"

#include <fmt/core.h>

#include <map>
#include <optional>

namespace tidepost::labels {

// The local job row of a team, as stored.
struct Job {
    nlohmann::json label_keys, subjects;
    bool include_untagged = false;
    std::optional<std::string> cursor;
};

// A refusal with this status and message.
inline void expect_error(const api::http::Result& r, int status, const std::string& message) {
    ASSERT_FALSE(r) << r->as_json()->value.dump();
    EXPECT_EQ(r.error().status, status);
    EXPECT_EQ(r.error().message, message);
}

class LabelWrites : public LabelServer {
protected:
    testsupport::TempDir dir{"label-writes"};
    core::state::AppState state = testsupport::make_state(dir.path());

    explicit LabelWrites(testsupport::ReplyShape shape = testsupport::ReplyShape::Bare) {
        testsupport::serve_label_writes(gw, shape);
        state.gateway = std::make_shared<server::zentrel::Zentrel>(gw.origin(), gw.project());
        state.server_db = remote.db;
    }

    static api::http::Req request(std::string method, const nlohmann::json& body,
                                  std::map<std::string, std::string> query = {}) {
        api::http::Req r;
        r.method = std::move(method);
        if (!body.is_null()) r.body = body.is_string() ? body.get<std::string>() : body.dump();
        r.query_params = std::move(query);
        return r;
    }

    void as_role(std::string role) { remote.scope.team_role = std::move(role); }

    std::vector<nlohmann::json> audits(const std::string& action) const {
        std::vector<nlohmann::json> out;
        for (const auto& r : gw.rows("audit_logs"))
            if (r.value("action", "") == action) out.push_back(r);
        return out;
    }
    std::vector<nlohmann::json> events(const std::string& action_key) const {
        std::vector<nlohmann::json> out;
        for (const auto& r : gw.rows("email_handling_events"))
            if (r.value("action_key", "") == action_key) out.push_back(r);
        return out;
    }
    std::optional<Job> job(const std::string& team = kTeam) const {
        auto conn = state.db.conn();
        if (!conn) throw std::runtime_error(conn.error().text());
        auto st = conn->query("SELECT label_keys, subjects, include_untagged, cursor FROM zul_reclassify_jobs WHERE team_id = ?1", team);
        if (!st || !*st->step()) return std::nullopt;
        return Job{nlohmann::json::parse(st->text(0)), nlohmann::json::parse(st->text(1)), st->int64(2) != 0, st->text_opt(3)};
    }
    std::optional<nlohmann::json> label_row(const std::string& key) const {
        for (const auto& r : gw.rows("email_labels"))
            if (r.value("key", "") == key) return r;
        return std::nullopt;
    }
};

}  // namespace tidepost::labels

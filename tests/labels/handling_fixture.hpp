// The handling tests' server: the label tables, the feed views and the
// handling tables of the gateway stand-in, with a caller's remote access in
// a team space and helpers that seed e-mails, conversations and state events.
#pragma once

#include "labels/handling/machine.hpp"
#include "labels/remote_fixture.hpp"
#include "support/gateway_handling.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace tidepost::labels {

class HandlingServer : public LabelServer {
protected:
    core::state::AppState state;

    HandlingServer() { testsupport::serve_handling(gw); }

    // An e-mail of the space in `handling_state`, with more columns.
    void mail(const std::string& id, const std::string& handling_state, nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json r = {{"handling_state", handling_state}, {"subject", "s-" + id}};
        r.update(extra);
        email(id, nlohmann::json::array(), r);
    }
    // `id` opens conversation `conversation` (not tied to a workflow run).
    static nlohmann::json in_conversation(const std::string& conversation) {
        return {{"conversation_id", conversation}, {"conversation_latest_at", "2024-05-01T08:00:00.000Z"}};
    }
    nlohmann::json row(const std::string& id) const {
        for (const auto& r : gw.rows("email_messages"))
            if (r.value("id", "") == id) return r;
        return nullptr;
    }
    std::string state_of(const std::string& id) const { return row(id).value("handling_state", "<none>"); }
    // A recorded state event of the caller's e-mail.
    void event(int id, const std::string& email_id, nlohmann::json fields) {
        nlohmann::json e = {{"id", id}, {"email_message_id", email_id}, {"event_kind", "state"}};
        e.update(fields);
        gw.seed("email_handling_events", {e});
    }

    std::expected<handling::ActionResult, api::http::ApiError> act(const std::string& id, const std::string& action,
                                                                   const std::string& reason = "",
                                                                   std::optional<handling::Scope> scope = std::nullopt,
                                                                   bool batch = false) {
        return handling::act(state, remote, id, action, reason, scope, batch);
    }
    // The PATCH requests sent to `email_messages`.
    std::vector<testsupport::Logged> state_writes() const {
        std::vector<testsupport::Logged> out;
        for (auto& l : gw.log_for(gw.table_path("email_messages")))
            if (l.method == "PATCH") out.push_back(l);
        return out;
    }
};

}  // namespace tidepost::labels

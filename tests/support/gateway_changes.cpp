/*
 * Turns row changes into events and routes them to streams by profile. serve_changes installs two
 * callbacks on the gateway: one finds the profile a stream belongs to from its bearer token, the
 * other shapes each watched row with change_event and pushes it to the profiles concerned. Both
 * callbacks keep a reference to the accounts, and the second one to the gateway as well.
 */
#include "support/gateway_changes.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::testsupport {

using nlohmann::json;

std::optional<json> change_event(const std::string& table, const std::string& op, const json& row) {
    std::string entity;
    if (table == "works") entity = "works";
    else if (table == "email_messages") entity = "inbox";
    else if (table == "notifications") entity = "notifications";
    else return std::nullopt;
    json event = {{"entity", entity}, {"op", op}, {"id", text_of(row, "id")}, {"team_id", text_of(row, "team_id")}};
    if (entity == "notifications") {
        event["kind"] = text_of(row, "kind");
        auto read = row.find("read_at");
        // A missing read_at counts as null, so a row inserted without that column is unread.
        event["unread"] = read == row.end() || read->is_null();
    }
    return event;
}

void serve_changes(Gateway& gw, const Accounts& accounts) {
    gw.stream_caller([&accounts](const Logged& request) -> std::optional<std::string> {
        Call caller;
        if (auto auth = request.header("Authorization"); auth && auth->starts_with("Bearer "))
            caller.token = auth->substr(7);
        auto member = accounts.member_of(caller);
        if (!member) return std::nullopt;
        return member->profile_id;
    });
    gw.watch_rows({"works", "email_messages", "notifications"},
                  [&gw, &accounts](const std::string& table, const std::string& op, const json& row) {
                      auto event = change_event(table, op, row);
                      if (!event) return;
                      // A notification goes to its addressee alone, although its event carries a
                      // team_id too; without a profile_id it goes to nobody.
                      if (table == "notifications") {
                          if (auto profile = text_of(row, "profile_id"); !profile.empty()) gw.push_event_to(profile, *event);
                          return;
                      }
                      const auto team = text_of(row, "team_id");
                      if (team.empty()) return;
                      for (const auto& profile : accounts.members_of(team)) gw.push_event_to(profile, *event);
                  });
}

}  // namespace tidepost::testsupport

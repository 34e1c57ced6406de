/*
 * Turns exact row counts of the active space into a checklist of steps and a short progress value.
 * status_of builds the filtered queries, run_counts sends them in parallel through count, and
 * personal_status or team_status judges the resulting facts; finish adds the totals and
 * progress_of reduces them to the next open step. status returns both views, while shell_progress
 * returns the progress alone and uses an audit record as its marker that a personal space was
 * found complete. A count that fails reads as 0, so a finished step can look open for one request.
 */
#include "account/onboarding.hpp"

#include "api/route.hpp"
#include "core/logging.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::account::onboarding {

namespace {

using json = nlohmann::json;
using server::serverdb::Query;

json step(const char* key, const char* href, bool done, bool optional) {
    return {{"key", key}, {"href", href}, {"done", done}, {"optional", optional}};
}

// A missing name or a signed number reads as 0. A fact written from a plain int literal, such as
// the fixed members value 1 of the personal space, is signed for nlohmann and would read as 0 too,
// so a fact that decides a step has to come from an unsigned count.
std::uint64_t fact(const json& facts, const char* name) {
    auto it = facts.find(name);
    return it != facts.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Wider than Scope::require, which looks at the team role alone: an organisation owner whose team
// role is "viewer" still gets the manager's checklist.
bool is_manager(const account::remote::Scope& s) {
    return s.team_role == "team_admin" || s.organization_role == "owner" || s.organization_role == "admin";
}

// The counts in the order the facts list them; every count is its own task,
// and a parallel run that fails as a whole leaves them all 0.
std::vector<std::uint64_t> run_counts(const account::remote::Remote& remote,
                                      std::vector<std::pair<const char*, Query>> counts) {
    std::vector<account::remote::Task<std::uint64_t>> tasks;
    // Each task copies its query but only refers to remote, which is enough because parallel joins
    // its threads before it returns.
    for (auto& [table, query] : counts)
        tasks.push_back([&remote, table, query]() -> std::expected<std::uint64_t, api::http::ApiError> {
            // A failure has already become 0 in here, so one unreadable table costs its own slot
            // and the other numbers stay.
            return count(remote, table, query);
        });
    auto values = account::remote::parallel(std::move(tasks));
    // status_of indexes the result by position without a check, so there must be one value per
    // query whatever happened.
    if (!values || values->size() != counts.size()) return std::vector<std::uint64_t>(counts.size(), 0);
    return std::move(*values);
}

}  // namespace

std::uint64_t count(const account::remote::Remote& remote, std::string_view table, Query query) {
    // Tables other than the two named are counted by their id column; a table without one needs
    // its own case here.
    query.param("select", table == "team_members" ? "profile_id" : table == "organization_im_apps" ? "provider" : "id");
    auto n = remote.db->count(remote.token, table, query);
    if (n) return *n;
    // db_error writes a [SERVER] line itself, so a failed count is logged twice, the second time
    // with the table's name.
    auto e = account::remote::db_error(std::move(n.error()));
    core::logging::write("[ONBOARDING] 数 {} 失败：{}", table, e.message);
    return 0;
}

json finish(json steps, json facts) {
    std::uint64_t total = 0, done = 0;
    for (const auto& s : steps) {
        // A missing member yields null, and null is not equal to false, so a step is required only
        // when it carries "optional": false outright.
        if (s.value("optional", json()) != false) continue;
        ++total;
        if (s.value("done", json()) == true) ++done;
    }
    json out = json::object();
    out["steps"] = std::move(steps);
    out["facts"] = std::move(facts);
    out["requiredDone"] = done;
    out["requiredTotal"] = total;
    // In a personal space with one mailbox and no label, total is 2 and done is 1, so this is
    // false. A list without required steps gives 0 == 0 and counts as complete.
    out["complete"] = done == total;
    return out;
}

// Labels count only together with a mailbox: 0 mailboxes and 5 labels leave both required steps
// open. The optional notifications step never holds back completion.
json personal_status(const json& facts) {
    auto mailboxes = fact(facts, "mailboxes");
    return finish(json::array({step("mailbox", "/mailboxes", mailboxes >= 1, false),
                               step("labels", "/onboarding/labels", mailboxes >= 1 && fact(facts, "labels") >= 1, false),
                               step("notifications", "/integrations?tab=messaging", fact(facts, "imApps") >= 1, true)}),
                  facts);
}

json team_status(const json& facts, bool manager) {
    if (!manager) return finish(json::array({step("claim", "/dashboard", fact(facts, "claimed") >= 1, false)}), facts);
    auto mailboxes = fact(facts, "mailboxes");
    // The members step needs 2 active members, so a count of 1 leaves it open, but as an optional
    // step it does not affect completion.
    return finish(json::array({step("mailbox", "/teams?tab=mailboxes", mailboxes >= 1, false),
                               step("labels", "/onboarding/labels", mailboxes >= 1 && fact(facts, "labels") >= 1, false),
                               step("members", "/teams?tab=members", fact(facts, "members") >= 2, true)}),
                  facts);
}

json status_of(const account::remote::Remote& remote) {
    const auto& s = remote.scope;
    auto in_team = [&] { return remote.in_team(); };
    // A connection in the status "error" passes this filter as well, so it is counted under both
    // mailboxes and mailboxErrors.
    auto connected = in_team();
    connected.filter("status", "neq", "pending");
    auto errors = in_team();
    errors.filter("status", "eq", "error");
    auto labels = in_team();
    labels.filter("enabled", "eq", true);

    if (s.personal) {
        auto synced = in_team();
        synced.filter("deleted_at", "is", "null");
        // Starts as a copy of synced, so analyzed counts a subset of the same undeleted messages.
        auto analyzed = synced;
        analyzed.filter("processing_status", "eq", "completed");
        auto workflows = in_team();
        workflows.filter("enabled", "eq", true);
        // Filtered by organisation alone; in_team would add the team as well.
        Query im;
        im.filter("organization_id", "eq", s.organization_id).filter("enabled", "eq", true);
        auto n = run_counts(remote, {{"mailbox_connections", connected},
                                     {"mailbox_connections", errors},
                                     {"email_messages", synced},
                                     {"email_messages", analyzed},
                                     {"email_labels", labels},
                                     {"mail_workflows", workflows},
                                     {"organization_im_apps", im}});
        // The indices follow the order of the list above, so a query inserted there shifts the
        // later ones here.
        json facts = {{"mailboxes", n[0]}, {"mailboxErrors", n[1]}, {"synced", n[2]},   {"analyzed", n[3]},
                      {"labels", n[4]},    {"workflows", n[5]},     {"members", 1},     {"imApps", n[6]}};
        return personal_status(facts);
    }

    Query members;
    members.filter("team_id", "eq", s.team_id).filter("status", "eq", "active");
    auto unassigned = in_team();
    unassigned.filter("status", "eq", "todo").filter("owner_profile_id", "is", "null");
    // Counts assignment events made by the caller, not works held now, so a later change of a
    // work's owner does not by itself reopen the step.
    auto claimed = in_team();
    claimed.filter("kind", "eq", "assigned").filter("actor_id", "eq", s.profile_id);
    auto n = run_counts(remote, {{"mailbox_connections", connected},
                                 {"mailbox_connections", errors},
                                 {"email_labels", labels},
                                 {"team_members", members},
                                 {"works", unassigned},
                                 {"work_events", claimed}});
    // The fixed zeros cost no request and keep the keys of the personal facts present in a team as
    // well.
    json facts = {{"mailboxes", n[0]}, {"mailboxErrors", n[1]}, {"synced", 0},      {"analyzed", 0},
                  {"labels", n[2]},    {"workflows", 0},        {"members", n[3]},  {"imApps", 0},
                  {"unassigned", n[4]}, {"claimed", n[5]}};
    return team_status(facts, is_manager(s));
}

json progress_of(const json& checklist) {
    if (checklist.value("complete", json()) == true) return nullptr;
    json next = nullptr;
    if (auto it = checklist.find("steps"); it != checklist.end() && it->is_array())
        for (const auto& s : *it)
            if (s.value("optional", json()) == false && s.value("done", json()) == false) {
                // The first open required step in list order wins: one mailbox and no label give
                // next "labels", done 1 and total 2.
                next = s.value("key", json());
                break;
            }
    return {{"done", checklist.value("requiredDone", json())},
            {"next", next},
            {"total", checklist.value("requiredTotal", json())}};
}

api::http::Result status(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto checklist = status_of(*remote);
    // Has to be derived before the checklist is moved into the answer.
    auto progress = progress_of(checklist);
    return api::http::Resp::json({{"progress", std::move(progress)}, {"status", std::move(checklist)}});
}

json shell_progress(const core::state::AppState& state, account::remote::Scope scope) {
    auto remote = account::remote::connect_as(state, std::move(scope));
    if (!remote) return nullptr;
    auto checklist = status_of(*remote);
    if (checklist.value("complete", json()) != true) return progress_of(checklist);
    if (remote->scope.personal) {
        auto q = remote->in_team();
        q.filter("action", "eq", "onboarding.completed").param("select", "id");
        // Asks the client directly, because the count helper would turn a failure into 0, which
        // here means that no record exists yet. A failed read is only logged, and no record is
        // written.
        auto n = remote->db->count(remote->token, "audit_logs", q);
        if (!n) (void)account::remote::db_error(std::move(n.error()));
        else if (*n == 0) remote->audit("onboarding.completed", "team", remote->scope.team_id, json::object());
    }
    return nullptr;
}


}  // namespace tidepost::account::onboarding

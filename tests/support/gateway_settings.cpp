/*
 * Limits who may write which rows of the settings tables on a test gateway, and keeps app
 * purchases unique. Each rule takes a logged request and returns a test for single rows: reads
 * accept any row, while writes are tied to the person behind the request's bearer token. That
 * person is looked up once per request, and the returned test then only compares a column with
 * values it holds itself. Writes from an unknown caller match no row.
 */
#include "support/gateway_settings.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::testsupport {

using nlohmann::json;

namespace {

// Any method other than GET and HEAD, spelled in capitals, counts as a write, so a method not
// thought of here is restricted and not let through.
bool is_write(const Logged& request) { return request.method != "GET" && request.method != "HEAD"; }

// member_of() expects a Call, so one is built with just the token in it. The 7 is the length of
// "Bearer ", and the prefix must match in exactly that case. Without such a header the lookup goes
// ahead with the token of a fresh Call.
std::optional<Accounts::User> caller_of(const Accounts& accounts, const Logged& request) {
    Call call;
    if (auto auth = request.header("Authorization"); auth && auth->starts_with("Bearer ")) call.token = auth->substr(7);
    auto member = accounts.member_of(call);
    if (!member) return std::nullopt;
    return accounts.user(member->email);
}

// A missing column, null or a value that is not a string is no match, so a row that lacks the
// owner column fails the write test instead of slipping past it.
bool text_is(const json& row, const char* column, const std::string& value) {
    auto it = row.find(column);
    return it != row.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Only the caller's own rows (by `column`) may be written.
Gateway::RowRule own_rows(const Accounts& accounts, const char* column) {
    // accounts is held by reference and column as a bare pointer, so both must outlive the rule;
    // the callers below pass string literals for the column.
    return [&accounts, column](const Logged& request) -> Gateway::RowTest {
        // Decided before the caller is looked up, so a read passes even without a token.
        if (!is_write(request)) return [](const json&) { return true; };
        auto user = caller_of(accounts, request);
        if (!user) return [](const json&) { return false; };
        // The profile id is copied into the test, because user is gone by the time the test runs
        // on rows.
        return [profile = user->profile_id, column](const json& row) { return text_is(row, column, profile); };
    };
}

}  // namespace

// Both rules and tests are built on accounts by reference, so it must stay alive for as long as gw
// answers requests. In profiles the owner is the row's own id, in the two preference tables it is
// profile_id.
void serve_settings(Gateway& gw, const Accounts& accounts) {
    gw.row_rule("work_notify_prefs", own_rows(accounts, "profile_id"));
    gw.row_rule("team_work_notify_prefs", own_rows(accounts, "profile_id"));
    gw.row_rule("profiles", own_rows(accounts, "id"));
    gw.unique("organization_app_purchases", {"organization_id", "app_id"});
    gw.row_rule("organization_app_purchases", [&accounts](const Logged& request) -> Gateway::RowTest {
        if (!is_write(request)) return [](const json&) { return true; };
        auto user = caller_of(accounts, request);
        if (!user) return [](const json&) { return false; };
        // the organisations the caller owns or administers
        std::vector<std::string> managed;
        // A person's own organisation counts as managed whatever roles they hold in teams.
        if (user->personal) managed.push_back(user->personal->organization_id);
        for (const auto& t : user->teams)
            if (t.tenant_role == "owner" || t.tenant_role == "admin") managed.push_back(t.organization_id);
        // The list moves into the test, which outlives this call. With no managed organisation it
        // is empty and every write is turned down; someone who is "admin" in one organisation and
        // "member" in another may write rows of the first only.
        return [managed = std::move(managed)](const json& row) {
            for (const auto& org : managed)
                if (text_is(row, "organization_id", org)) return true;
            return false;
        };
    });
}

}  // namespace tidepost::testsupport

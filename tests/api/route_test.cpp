/*
 * Checks how an API request finds its handler: the route table, the guard a path calls for, and
 * the answer when a guard refuses or no handler is there. The table tests compare the real rows
 * with a hand-written copy and then work out for themselves which of two overlapping rows must
 * win. The router tests send requests through route_with with guards that play a chosen team role
 * and count how often they are asked. Handlers are registered by name outside the fixture, so
 * tests that need one absent or replaced must arrange that first.
 */
#include "api/route.hpp"

#include "account/remote.hpp"

#include "support/api_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

using namespace tidepost;
using api::Guard;
using api::http::ApiError;
using api::http::Req;
using api::http::Request;

namespace {

// The table as the page's interface documents it, with its guard column.
struct Expected {
    // The method, path and handler are compared with the table's own columns. The guard is not a
    // column there: the test gets it from guard_level, which sees just the method and the path.
    const char* method;
    const char* path;
    const char* handler;
    const char* guard;  // "-", "member" or "manager"
};
// The order matters, because row i here is compared with row i of api::routes(). A new route goes
// in at the same position in both, and the totals by guard and by method in the first table test
// change with it. "{id}" stands for a variable segment.
const Expected kExpected[] = {
    {"GET", "ai-guidance", "guidance_page::overview", "-"},
    {"POST", "ai-guidance/feedback-chat", "team_feedback::chat", "-"},
    {"POST", "ai-guidance/feedback-chat/confirm", "team_feedback::confirm", "-"},
    {"POST", "ai-guidance/items", "guidance_page::items", "manager"},
    {"GET", "ai-guidance/rescreen", "guidance_page::rescreen_count", "-"},
    {"POST", "ai-guidance/rescreen", "guidance_page::rescreen", "manager"},
    {"GET", "ai-guidance/test", "guidance_page::test_emails", "-"},
    {"POST", "ai-guidance/test", "guidance_page::test_run", "manager"},
    {"GET", "alert-levels", "labels::alert_levels::get", "-"},
    {"PUT", "alert-levels", "labels::alert_levels::update", "-"},
    {"POST", "alerts/accounts", "integrations::account_post", "manager"},
    {"PUT", "alerts/accounts", "integrations::account_bind", "manager"},
    {"DELETE", "alerts/accounts", "integrations::account_unbind", "manager"},
    {"GET", "alerts/auto-rules", "labels::rules::list", "-"},
    {"POST", "alerts/auto-rules", "labels::rules::create", "manager"},
    {"PATCH", "alerts/auto-rules", "labels::rules::update", "manager"},
    {"DELETE", "alerts/auto-rules", "labels::rules::remove", "manager"},
    {"GET", "alerts/channels", "integrations::channels", "-"},
    {"POST", "alerts/channels", "integrations::channel_post", "manager"},
    {"PATCH", "alerts/channels", "integrations::channel_patch", "manager"},
    {"DELETE", "alerts/channels", "integrations::channel_delete", "manager"},
    {"GET", "alerts/config", "integrations::config", "-"},
    {"POST", "alerts/config", "integrations::config_action", "manager"},
    {"PUT", "alerts/config", "integrations::config_save", "manager"},
    {"GET", "alerts/directory", "integrations::directory", "-"},
    {"GET", "alerts/rules", "integrations::rules", "-"},
    {"GET", "apps/purchases", "apps::list", "-"},
    {"PATCH", "apps/purchases", "apps::update", "-"},
    {"POST", "billing/checkout", "billing::checkout", "-"},
    {"GET", "billing/checkout-result", "billing::checkout_result", "-"},
    {"GET", "billing/overview", "billing::overview", "-"},
    {"GET", "billing/profile", "billing::profile", "-"},
    {"PATCH", "billing/profile", "billing::save_profile", "-"},
    {"POST", "cairn-sso/logout", "account::auth::logout", "-"},
    {"POST", "cairn-sso/refresh", "account::shell::refresh", "-"},
    {"POST", "context/space", "account::shell::switch_space", "-"},
    {"POST", "context/team", "account::shell::switch_team", "-"},
    {"GET", "desktop/shell", "account::shell::get", "-"},
    {"GET", "desktop/shell/extras", "account::shell::extras", "-"},
    {"GET", "email-labels", "labels::catalog::list", "-"},
    {"POST", "email-labels", "labels::writes::create", "member"},
    {"PATCH", "email-labels", "labels::writes::update", "member"},
    {"DELETE", "email-labels", "labels::removal::remove", "manager"},
    {"POST", "email-labels/adjust", "label_ai::adjust", "member"},
    {"POST", "email-labels/adjust/apply", "label_ai::adjust_apply", "member"},
    {"GET", "email-labels/emails", "labels::stats::emails", "-"},
    {"POST", "email-labels/merge", "labels::removal::merge", "member"},
    {"GET", "email-labels/rule-suggestions", "label_ai::rule_suggestions", "-"},
    {"POST", "email-labels/rule-suggestions/{id}", "label_ai::review_suggestion", "member"},
    {"GET", "email-labels/stats", "labels::stats::stats", "-"},
    {"POST", "email-labels/test", "label_ai::test", "-"},
    {"POST", "email-labels/{id}/optimize", "label_ai::optimize", "member"},
    {"POST", "email-login/request-code", "account::auth::request_code", "-"},
    {"POST", "email-login/verify", "account::auth::verify", "-"},
    {"PATCH", "emails", "labels::handling::mark_read", "-"},
    {"GET", "emails/batch-state", "router::batch_state", "-"},
    {"POST", "emails/batch-state", "labels::handling::batch_state", "member"},
    {"GET", "emails/deleted", "mail::emails::deleted_list", "-"},
    {"GET", "emails/deleted/{id}", "mail::emails::deleted_detail", "-"},
    {"DELETE", "emails/{id}", "mail::emails::delete", "manager"},
    {"GET", "emails/{id}/analyze", "screening::status", "-"},
    {"POST", "emails/{id}/analyze", "screening::reanalyze", "member"},
    {"GET", "emails/{id}/attachments", "attachments::list", "-"},
    {"POST", "emails/{id}/attachments", "attachments::unlock", "member"},
    {"GET", "emails/{id}/attachments/{id}", "mail::emails::attachment", "-"},
    {"POST", "emails/{id}/attachments/{id}/vision", "attachments::retry_vision", "member"},
    {"GET", "emails/{id}/body", "mail::emails::body", "-"},
    {"POST", "emails/{id}/body", "mail::emails::body", "member"},
    {"POST", "emails/{id}/forward", "send::forward", "member"},
    {"PATCH", "emails/{id}/labels", "labels::corrections::set_email_labels", "member"},
    {"POST", "emails/{id}/purge", "mail::emails::purge", "manager"},
    {"GET", "emails/{id}/reply", "send::history", "-"},
    {"POST", "emails/{id}/reply", "send::reply", "member"},
    {"POST", "emails/{id}/reply-draft", "reply_draft::draft", "member"},
    {"POST", "emails/{id}/restore", "mail::emails::restore", "manager"},
    {"POST", "emails/{id}/state", "labels::handling::change_state", "member"},
    {"GET", "inbox", "inbox::list::get", "-"},
    {"GET", "inbox/export", "inbox::export_csv::get", "-"},
    {"POST", "inbox/read-all", "inbox::read_all::post", "-"},
    {"GET", "inbox/suggested-senders", "router::suggested_senders", "-"},
    {"GET", "inbox/{id}", "inbox::detail::get", "-"},
    {"GET", "invitations", "account::teams::invitations", "-"},
    {"POST", "invitations/accept", "account::teams::accept_invitation", "-"},
    {"POST", "mail-tidy", "mail_tidy::create", "manager"},
    {"POST", "mail-tidy/cancel", "mail_tidy::cancel", "manager"},
    {"GET", "mail-tidy/current", "mail_tidy::current", "-"},
    {"GET", "mail-tidy/estimate", "mail_tidy::estimate", "-"},
    {"POST", "mail-tidy/pause", "mail_tidy::pause", "manager"},
    {"GET", "mail-tidy/remote-count", "mail_tidy::remote_count_view", "-"},
    {"POST", "mail-tidy/resume", "mail_tidy::resume", "manager"},
    {"POST", "mail-tidy/retry-failed", "mail_tidy::retry_failed", "manager"},
    {"GET", "mail-workflows", "mail_workflows::list", "-"},
    {"POST", "mail-workflows", "mail_workflows::create", "-"},
    {"POST", "mail-workflows/preview", "mail_workflows::preview", "-"},
    {"POST", "mail-workflows/repair-label-references", "mail_workflows::repair_label_references", "-"},
    {"POST", "mail-workflows/suggest", "workflow_suggest::suggest", "-"},
    {"PATCH", "mail-workflows/{id}", "mail_workflows::update", "-"},
    {"DELETE", "mail-workflows/{id}", "mail_workflows::delete", "-"},
    {"POST", "mail-workflows/{id}/reassign", "mail_workflows::reassign", "-"},
    {"GET", "mail-workflows/{id}/runs", "mail_workflows::runs", "-"},
    {"GET", "mailboxes", "mail::mailboxes::list", "-"},
    {"DELETE", "mailboxes", "mail::mailboxes::remove", "member"},
    {"GET", "mailboxes/attachment-passwords", "attachment_passwords::list", "-"},
    {"PATCH", "mailboxes/attachment-passwords", "attachment_passwords::update_keyword", "member"},
    {"DELETE", "mailboxes/attachment-passwords", "attachment_passwords::delete", "member"},
    {"POST", "mailboxes/imap", "mail::mailboxes::connect_imap", "member"},
    {"POST", "mailboxes/sync", "mail::mailboxes::sync_now", "-"},
    {"GET", "mailboxes/{id}/signature", "mailboxes::signature", "-"},
    {"PUT", "mailboxes/{id}/signature", "mailboxes::save_signature", "member"},
    {"POST", "mailboxes/{id}/signature/images", "mailboxes::upload_signature_image", "member"},
    {"GET", "me/profile", "profile::get", "-"},
    {"PUT", "me/profile", "profile::update", "-"},
    {"GET", "me/work-notify", "work_notify::get", "-"},
    {"PATCH", "me/work-notify", "work_notify::update", "-"},
    {"GET", "notifications", "notifications::list", "-"},
    {"POST", "notifications/read", "notifications::mark_read", "-"},
    {"GET", "onboarding/labels", "label_ai::relabel_overview", "-"},
    {"POST", "onboarding/labels/relabel", "label_ai::relabel", "-"},
    {"POST", "onboarding/labels/relabel-untagged", "label_ai::relabel_untagged", "-"},
    {"POST", "onboarding/labels/relabel-untagged/status", "label_ai::relabel_status", "-"},
    {"POST", "onboarding/labels/suggest", "label_ai::suggest", "-"},
    {"GET", "onboarding/status", "account::onboarding::status", "-"},
    {"GET", "open/mail/{id}", "inbox::open_mail::get", "-"},
    {"GET", "open/work/{id}", "works::open_work", "-"},
    {"POST", "team", "account::teams::invite", "-"},
    {"GET", "team-assign-rules", "team_assign::list", "-"},
    {"POST", "team-assign-rules", "team_assign::create", "-"},
    {"PATCH", "team-assign-rules/{id}", "team_assign::update", "-"},
    {"DELETE", "team-assign-rules/{id}", "team_assign::delete", "-"},
    {"GET", "teams", "account::teams::teams", "-"},
    {"POST", "teams", "account::teams::teams", "-"},
    {"PATCH", "teams", "account::teams::teams", "-"},
    {"DELETE", "teams", "account::teams::teams", "-"},
    {"GET", "tenant/im-apps", "integrations::im_apps", "-"},
    {"POST", "tenant/im-apps", "integrations::im_app_test", "-"},
    {"PUT", "tenant/im-apps", "integrations::im_app_save", "-"},
    {"DELETE", "tenant/im-apps", "integrations::im_app_delete", "-"},
    {"GET", "user-scenes", "user_scenes::list", "-"},
    {"POST", "user-scenes", "user_scenes::create", "-"},
    {"POST", "user-scenes/draft", "user_scenes::draft_only", "-"},
    {"POST", "user-scenes/prompt-draft", "user_scenes::prompt_draft", "-"},
    {"GET", "user-scenes/samples", "user_scenes::samples", "-"},
    {"GET", "user-scenes/{id}", "user_scenes::get", "-"},
    {"PATCH", "user-scenes/{id}", "user_scenes::update", "-"},
    {"DELETE", "user-scenes/{id}", "user_scenes::delete", "-"},
    {"PATCH", "user-scenes/{id}/enable", "user_scenes::enable", "-"},
    {"POST", "user-scenes/{id}/follow", "user_scenes::follow", "-"},
    {"POST", "user-scenes/{id}/preview", "user_scenes::preview", "-"},
    {"POST", "user-scenes/{id}/publish", "user_scenes::publish", "-"},
    {"GET", "user-scenes/{id}/publish-preview", "user_scenes::publish_preview", "-"},
    {"POST", "user-scenes/{id}/publish-tenant", "user_scenes::publish_tenant", "-"},
    {"POST", "user-scenes/{id}/redraft", "user_scenes::redraft", "-"},
    {"POST", "user-scenes/{id}/take-down", "user_scenes::take_down", "-"},
    {"GET", "works", "works::list", "-"},
    {"GET", "works/assignees", "works::assignees", "-"},
    {"POST", "works/feedback-chat", "feedback::chat", "-"},
    {"POST", "works/feedback-chat/confirm", "feedback::confirm", "-"},
    {"POST", "works/feedback-chat/preview", "feedback::preview", "-"},
    {"GET", "works/summaries", "works::summaries", "-"},
    {"GET", "works/summary", "works::summary", "-"},
    {"GET", "works/{id}", "works::detail", "-"},
    {"PATCH", "works/{id}", "works::change_status", "-"},
    {"POST", "works/{id}/owner", "works::set_owner", "-"},
};

// Cuts a path at its slashes and puts id in place of each "{id}" piece, so "inbox/{id}" gives
// "inbox" and "x". Passing "{id}" as id keeps the placeholders visible for comparing two rows. An
// empty path gives no pieces, a double slash gives an empty piece, and a slash at the end adds
// nothing.
std::vector<std::string> split_path(std::string_view path, std::string_view id = "x") {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        auto at = path.find('/', i);
        auto piece = path.substr(i, at == std::string_view::npos ? std::string_view::npos : at - i);
        out.emplace_back(piece == "{id}" ? id : piece);
        // The last piece has no slash after it; without this stop, at + 1 would wrap npos round to
        // 0 and the loop would start over.
        if (at == std::string_view::npos) break;
        i = at + 1;
    }
    return out;
}

// The result of from_http is dereferenced at once, so the URI passed in must be one it accepts.
Req request(std::string method, std::string uri, std::string body = {}) {
    return *Req::from_http(Request{std::move(method), std::move(uri), {}, std::move(body)});
}

const std::string kUuid = "4c5d6e7f-0000-4000-8000-0123456789ab";
// The one id FakeServer refuses to show; kUuid is an ordinary id that passes.
const std::string kHidden = "99999999-0000-4000-8000-0123456789ab";

// Guards that play a caller with one team role and record what was asked.
struct FakeServer {
    // When set, both guards return this before they look at the role or at an id, though the call
    // is still counted.
    std::optional<ApiError> connect_error;
    std::string role = "member";
    // Counts calls of either guard, so a request that needs a role check and a visibility check
    // adds 2.
    int connects = 0;
    // Ids in the order they were asked about, including the one that was refused.
    std::vector<std::string> visibility_ids;

    // The lambdas hold a pointer to this object, so it must outlive the Guards it hands out. They
    // read role and connect_error when called, not when built.
    api::Guards guards() {
        api::Guards g;
        g.require_role = [this](const core::state::AppState&, bool managers_only) -> std::expected<void, ApiError> {
            ++connects;
            if (connect_error) return std::unexpected(*connect_error);
            // The decision is left to the real Scope::require, so the router tests use the
            // product's role rules and texts; the fake supplies nothing but the role.
            account::remote::Scope scope;
            scope.team_role = role;
            return scope.require(managers_only);
        };
        g.require_visible = [this](const core::state::AppState&,
                                   std::span<const std::string_view> ids) -> std::expected<void, ApiError> {
            ++connects;
            if (connect_error) return std::unexpected(*connect_error);
            for (auto id : ids) {
                // Recorded before the comparison so that a refused id shows up as well. The loop
                // stops at the first hidden id, and later ones are then not recorded.
                visibility_ids.emplace_back(id);
                if (id == kHidden) return std::unexpected(ApiError(404, "未找到该邮件"));
            }
            return {};
        };
        return g;
    }
};

// GoogleTest builds a new fixture for each test, so the counters, the state and the directory
// start fresh.
class Router : public ::testing::Test {
protected:
    // Must be declared before state, which is built from its path. Members are destroyed in
    // reverse order, so the directory also outlasts the state.
    testsupport::TempDir dir{"router"};
    core::state::AppState state = testsupport::make_state(dir.path());
    FakeServer server;

    // Sends one request through the router with the fake guards. A test may change server between
    // two calls, and the next call sees the change.
    api::http::Result call(std::string method, std::string uri, std::string body = {}) {
        auto g = server.guards();
        return api::route_with(g, state, request(std::move(method), std::move(uri), std::move(body)));
    }
};

// A handler that answers which id it serves and the args it received.
api::Handler echo(std::string id) {
    // The id is captured by value because the handler is kept and run after echo has returned.
    return [id](api::Call& c) -> api::http::Result {
        // Starts as an explicit array: a default json is null, and a route without args would then
        // not equal the empty list the tests expect.
        auto args = nlohmann::json::array();
        for (auto a : c.args) args.push_back(std::string(a));
        return api::http::Resp::json({{"handler", id}, {"args", args}});
    };
}

}  // namespace

TEST(RouteTable, EveryRowWithItsHandlerAndTheGuardItsRulesGive) {
    auto rows = api::routes();
    // Stops the test on a size mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(rows.size(), std::size(kExpected));
    std::map<std::string, int> guards, methods;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& e = kExpected[i];
        EXPECT_EQ(rows[i].method, e.method) << i;
        EXPECT_EQ(rows[i].path, e.path) << i;
        EXPECT_EQ(rows[i].handler, e.handler) << e.path;
        // The guard is asked about a concrete path, as for a real request: "emails/{id}/purge" is
        // split into "emails", "x", "purge". The match check further down uses the same pieces and
        // compares row addresses, so a second row with equal text would not pass for this one.
        auto level = api::guard_level(e.method, split_path(e.path));
        std::string got = level == Guard::Manager ? "manager" : level == Guard::Member ? "member" : "-";
        EXPECT_EQ(got, e.guard) << e.method << " " << e.path;
        ++guards[got];
        ++methods[e.method];
        // Each row is reachable: it is the row its own path matches.
        EXPECT_EQ(api::match(e.method, split_path(e.path)), &rows[i]) << e.method << " " << e.path;
    }
    // Both totals add up to the 163 rows: 23 + 23 + 117 by guard and 59 + 71 + 6 + 15 + 12 by
    // method. They make a change of guard or method show even when the expected row was edited
    // along with the table.
    EXPECT_EQ(guards, (std::map<std::string, int>{{"manager", 23}, {"member", 23}, {"-", 117}}));
    EXPECT_EQ(methods, (std::map<std::string, int>{{"GET", 59}, {"POST", 71}, {"PUT", 6}, {"PATCH", 15}, {"DELETE", 12}}));
}

// Reads the passes text of each row as a list parted by ", " and holds it against a fixed
// vocabulary, so a misspelt piece fails here.
TEST(RouteTable, PassesNameOnlyKnownPieces) {
    const std::set<std::string> known = {"request", "body bytes", "UI language", "segment 2", "segment 3", "segment 4"};
    for (auto& r : api::routes()) {
        std::string_view rest = r.passes;
        while (!rest.empty()) {
            auto comma = rest.find(", ");
            // When no comma is left, comma is npos and substr takes all the remaining text.
            auto item = rest.substr(0, comma);
            EXPECT_TRUE(known.count(std::string(item))) << r.path << ": " << item;
            // A segment passed is a variable segment of the row.
            if (item.starts_with("segment ")) {
                // Reads just the last character, which is enough for one-digit segment numbers.
                // They count from 1: in "emails/{id}/attachments/{id}" the variable segments are 2
                // and 4, found at parts[1] and parts[3].
                auto n = static_cast<std::size_t>(item.back() - '0');
                auto parts = split_path(r.path, "{id}");
                // Must stop the test before parts is indexed with a number beyond the path's end.
                ASSERT_LE(n, parts.size()) << r.path;
                EXPECT_EQ(parts[n - 1], "{id}") << r.path;
            }
            // Skips the comma and the space after it; after the last item the text becomes empty
            // and the loop ends.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
        }
    }
}

// Builds, for each two rows of one method that a single path could match, such a path, and expects
// the row with the fixed word at the first difference to win. For emails/deleted/{id} and
// emails/{id}/body the path is emails/deleted/body, and the first row wins because "deleted" is
// fixed where the other has a variable. The table's order therefore must not let a general row
// catch a specific row's requests.
TEST(RouteTable, EveryOverlappingPairGoesToTheMoreSpecificRow) {
    auto rows = api::routes();
    int pairs = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t j = i + 1; j < rows.size(); ++j) {
            if (rows[i].method != rows[j].method) continue;
            // The placeholders are kept, so a variable segment can be told from a fixed word. Rows
            // of different length cannot match the same path and are skipped.
            auto a = split_path(rows[i].path, "{id}"), b = split_path(rows[j].path, "{id}");
            if (a.size() != b.size()) continue;
            bool overlap = true;
            std::vector<std::string> req;
            // An index into rows; it stays empty while the two paths have not differed.
            std::optional<std::size_t> winner;
            for (std::size_t k = 0; k < a.size(); ++k) {
                if (a[k] == b[k]) {
                    // Where both rows have a variable, the value is free and cannot decide between
                    // them.
                    req.push_back(a[k] == "{id}" ? "some-id" : a[k]);
                } else if (a[k] == "{id}" || b[k] == "{id}") {
                    // The request takes the fixed word, which the other row's variable accepts
                    // too.
                    req.push_back(a[k] == "{id}" ? b[k] : a[k]);
                    // Set once, so the leftmost difference decides. In emails/deleted/body the
                    // second segment has already picked the winner when "body" meets a variable in
                    // the third.
                    if (!winner) winner = a[k] == "{id}" ? j : i;
                } else {
                    // Two different fixed words: no path can match both rows, and the half-built
                    // request is dropped after the loop.
                    overlap = false;
                }
            }
            if (!overlap) continue;
            ++pairs;
            // No winner here means the paths were equal segment by segment, so one of the two rows
            // could not be reached.
            ASSERT_TRUE(winner) << rows[i].path << " duplicates " << rows[j].path;
            EXPECT_EQ(api::match(rows[i].method, req), &rows[*winner])
                << rows[i].method << " " << rows[i].path << " vs " << rows[j].path;
        }
    }
    // Keeps the test from passing emptily if the loops stop finding overlaps, for instance after a
    // change to split_path.
    EXPECT_GE(pairs, 10);  // works/summary, inbox/export, emails/deleted/..., and the rest
}

TEST_F(Router, OverlapsAndFixedWordsAsIds) {
    // Holds the echo handlers until the test ends. The pointers let the vector grow without moving
    // the ScopedHandler objects themselves.
    std::vector<std::unique_ptr<testsupport::ScopedHandler>> installed;
    for (auto id : {"works::summary", "works::detail", "works::change_status", "inbox::export_csv::get", "inbox::detail::get",
                    "mail::emails::deleted_detail", "mail::emails::body", "label_ai::review_suggestion", "label_ai::optimize",
                    "user_scenes::get", "user_scenes::samples", "mail_workflows::delete", "labels::handling::change_state", "account::teams::teams"})
        installed.push_back(std::make_unique<testsupport::ScopedHandler>(id, echo(id)));
    struct Case {
        std::string method, uri, handler;
        std::vector<std::string> args;
    };
    // A fixed word wins only under a method that has a row for it: GET works/summary is the
    // summary, but PATCH works/summary takes "summary" as an id. With two candidates the earlier
    // fixed word decides, so rule-suggestions/optimize goes to the suggestion row, while
    // adjust/optimize has just the optimize row to go to. The path is split before it is decoded,
    // which keeps "a%2Fb" one segment with the value "a/b". A query such as ?teamId=1 plays no
    // part in the match.
    std::vector<Case> cases = {
        {"GET", "/api/works/summary", "works::summary", {}},
        {"GET", "/api/works/w1", "works::detail", {"w1"}},
        {"PATCH", "/api/works/summary", "works::change_status", {"summary"}},
        {"GET", "/api/inbox/export", "inbox::export_csv::get", {}},
        {"GET", "/api/inbox/e1", "inbox::detail::get", {"e1"}},
        {"GET", "/api/emails/deleted/body", "mail::emails::deleted_detail", {"body"}},
        {"GET", "/api/emails/" + kUuid + "/body", "mail::emails::body", {kUuid}},
        {"POST", "/api/emails/" + kUuid + "/body", "mail::emails::body", {kUuid}},
        {"POST", "/api/email-labels/rule-suggestions/optimize", "label_ai::review_suggestion", {"optimize"}},
        {"POST", "/api/email-labels/adjust/optimize", "label_ai::optimize", {"adjust"}},
        {"GET", "/api/user-scenes/samples", "user_scenes::samples", {}},
        {"GET", "/api/user-scenes/draft", "user_scenes::get", {"draft"}},
        {"DELETE", "/api/mail-workflows/preview", "mail_workflows::delete", {"preview"}},
        {"POST", "/api/emails/batch-state/state", "labels::handling::change_state", {"batch-state"}},
        {"GET", "/api/teams", "account::teams::teams", {}},
        {"DELETE", "/api/teams?teamId=1", "account::teams::teams", {}},
        {"GET", "/api/works/a%2Fb", "works::detail", {"a/b"}},
    };
    for (auto& c : cases) {
        // The fake's default role, "member", is enough for the guarded cases in this list.
        auto r = call(c.method, c.uri);
        ASSERT_TRUE(r) << c.method << " " << c.uri << ": " << r.error().message;
        auto& v = r->as_json()->value;
        EXPECT_EQ(v["handler"], c.handler) << c.method << " " << c.uri;
        EXPECT_EQ(v["args"], nlohmann::json(c.args)) << c.method << " " << c.uri;
    }
}

// An unknown path and a known path with the wrong method get the same 501; there is no separate
// answer for a method mismatch. Methods are compared with their case, so "get" finds nothing, and
// HEAD does not fall back to the GET row.
TEST_F(Router, WhatIsNotARouteAnswers501) {
    for (auto [method, uri] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/"}, {"GET", "/api//"}, {"PUT", "/api/teams"}, {"get", "/api/works"}, {"GET", "/api/works/w1/x"},
             {"GET", "/api/nothing"}, {"HEAD", "/api/works"}, {"OPTIONS", "/api/works"}}) {
        auto r = call(method, uri);
        ASSERT_FALSE(r) << method << " " << uri;
        EXPECT_EQ(r.error().status, 501);
        EXPECT_EQ(r.error().message, "桌面版暂不支持这个功能");
        // The missing code is what tells this answer from a row whose handler is not installed,
        // which has the same status and text.
        EXPECT_FALSE(r.error().code) << method << " " << uri;
    }
    EXPECT_EQ(server.connects, 0);  // works and teams carry no guard
}

TEST_F(Router, RowsWithoutAnInstalledHandlerAreNotBuilt) {
    // Handlers are kept by name outside the fixture, so one may already be installed; removing it
    // leaves a row that matches but has nothing to run.
    api::clear_handler("works::list");
    auto r = call("GET", "/api/works");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 501);
    EXPECT_EQ(r.error().message, "桌面版暂不支持这个功能");
    EXPECT_EQ(r.error().code, "not_built");
}

// Two rows are answered without the test installing a handler. The bodies are compared as whole
// strings, so a new member, or an empty list turned into null, would show.
TEST_F(Router, FixedAnswers) {
    auto s = call("GET", "/api/inbox/suggested-senders");
    ASSERT_TRUE(s);
    EXPECT_EQ(api::http::into_http(s).body, R"({"capped":false,"scanned":0,"senderCount":0,"senders":[],"total":0})");
    EXPECT_EQ(server.connects, 0);

    auto b = call("GET", "/api/emails/batch-state?senderAddress=%20a%40x.com%20");
    ASSERT_TRUE(b);
    EXPECT_EQ(api::http::into_http(b).body, R"({"count":0,"senderAddress":"a@x.com","skipped":0,"total":0})");
    EXPECT_EQ(server.connects, 1);  // the visibility check ran
    // The guard takes the segment after "emails" as an id even when it is a fixed word like this
    // one.
    EXPECT_EQ(server.visibility_ids, std::vector<std::string>{"batch-state"});
    // In a query a plus sign decodes to a space, so "++" is trimmed to an empty address, which is
    // not an error.
    EXPECT_EQ(api::http::into_http(call("GET", "/api/emails/batch-state?senderAddress=++")).body,
              R"({"count":0,"senderAddress":"","skipped":0,"total":0})");

    // From here on the visibility check fails, which shows that even a fixed answer is not given
    // before the guard has agreed.
    server.connect_error = ApiError(401, "请先登录").with_code("login_required");
    auto out = call("GET", "/api/emails/batch-state");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "login_required");
}

// Takes built handlers out for a test that wants the table's own answer.
class Unbuilt {
public:
    // set_handler returns the handler it replaces, so passing an empty one fetches the current
    // handler for saving. The clear that follows takes out that empty entry, leaving the name with
    // no handler.
    explicit Unbuilt(std::initializer_list<const char*> ids) {
        for (const char* id : ids) {
            saved_.emplace_back(id, api::set_handler(id, {}));
            api::clear_handler(id);
        }
    }
    // An id that had no handler before is skipped, so it stays without one.
    ~Unbuilt() {
        for (auto& [id, h] : saved_)
            if (h) api::set_handler(id, h);
    }

private:
    std::vector<std::pair<std::string, api::Handler>> saved_;
};

// Shows the order of a request: role check, then visibility check, then the table. A refusal
// therefore comes even for paths that have no row, and a request that gets past the guards ends in
// 501 because the handlers used here are taken out.
TEST_F(Router, GuardsComeBeforeTheMatch) {
    Unbuilt unbuilt{"mail::emails::delete", "mail::emails::body", "mail::emails::deleted_list", "mail::emails::deleted_detail",
                    "labels::handling::batch_state", "labels::handling::mark_read"};
    struct Case {
        std::string role, method, uri;
        int status;           // 0 = reached the table (the answer is 501 here)
        std::string message;  // expected error text when refused
        // 0 for an unguarded path, 1 when a single check ran or the role was refused, 2 when a
        // role check passed and a visibility check followed.
        int connects;
        std::vector<std::string> visibility;
    };
    const std::string mgr = "只有团队管理者可以执行这个操作", ro = "只读权限不能执行这个操作";
    // POST inbox/anything and HEAD mail-tidy have no row but are still refused by role. For POST
    // emails/batch-state the viewer stops at the role, with one call and no ids; the member goes
    // on to the visibility check, with two. DELETE emails has no id, so the role check is the sole
    // call. Ids are not checked for form: "not-a-uuid" is asked about as it stands. Under
    // emails/deleted both "deleted" and the id after it go into one visibility call, so the count
    // stays 1.
    std::vector<Case> cases = {
        {"viewer", "POST", "/api/inbox/anything", 403, ro, 1, {}},
        {"viewer", "POST", "/api/emails/batch-state", 403, ro, 1, {}},
        {"member", "POST", "/api/emails/batch-state", 0, "", 2, {"batch-state"}},
        {"member", "POST", "/api/emails/" + kUuid + "/purge", 403, mgr, 1, {}},
        {"member", "POST", "/api/emails/" + kUuid + "/restore", 403, mgr, 1, {}},
        {"member", "DELETE", "/api/emails/" + kUuid, 403, mgr, 1, {}},
        {"team_admin", "DELETE", "/api/emails/" + kUuid, 0, "", 2, {kUuid}},
        {"member", "DELETE", "/api/emails", 0, "", 1, {}},
        {"viewer", "PATCH", "/api/emails", 0, "", 0, {}},
        {"member", "POST", "/api/ai-guidance/feedback-chat", 0, "", 0, {}},
        {"member", "POST", "/api/ai-guidance/feedback-chat/confirm", 0, "", 0, {}},
        {"member", "POST", "/api/ai-guidance/items", 403, mgr, 1, {}},
        {"viewer", "POST", "/api/email-labels/test", 0, "", 0, {}},
        {"viewer", "POST", "/api/email-labels", 403, ro, 1, {}},
        {"member", "DELETE", "/api/email-labels", 403, mgr, 1, {}},
        {"viewer", "POST", "/api/mailboxes/sync", 0, "", 0, {}},
        {"viewer", "POST", "/api/mailboxes/imap", 403, ro, 1, {}},
        {"viewer", "POST", "/api/inbox/read-all", 0, "", 0, {}},
        {"member", "HEAD", "/api/mail-tidy", 403, mgr, 1, {}},
        {"team_admin", "HEAD", "/api/mail-tidy", 0, "", 1, {}},
        {"viewer", "POST", "/api/works/w1/owner", 0, "", 0, {}},
        {"viewer", "GET", "/api/emails/" + kUuid + "/body", 0, "", 1, {kUuid}},
        {"viewer", "GET", "/api/emails/not-a-uuid/body", 0, "", 1, {"not-a-uuid"}},
        {"viewer", "GET", "/api/emails/" + kHidden + "/body", 404, "未找到该邮件", 1, {kHidden}},
        {"member", "POST", "/api/emails/" + kHidden + "/state", 404, "未找到该邮件", 2, {kHidden}},
        {"viewer", "GET", "/api/emails/deleted", 0, "", 1, {"deleted"}},
        // A trashed e-mail hidden by its labels stays hidden.
        {"viewer", "GET", "/api/emails/deleted/" + kHidden, 404, "未找到该邮件", 1, {"deleted", kHidden}},
        {"viewer", "GET", "/api/emails/deleted/" + kUuid, 0, "", 1, {"deleted", kUuid}},
    };
    // Routes whose handlers are built answer for themselves; take the one
    // used here away so that reaching the table shows as 501.
    struct PutBack {
        std::string id;
        api::Handler h;
        // id is declared before h and so is set first; the initialiser of h needs it, as the
        // parameter has been moved from by then.
        explicit PutBack(std::string handler) : id(std::move(handler)), h(api::set_handler(id, {})) { api::clear_handler(id); }
        ~PutBack() { if (h) api::set_handler(id, std::move(h)); }
    };
    // These have to be named objects that live to the end of the test: a temporary would put its
    // handler back at the end of its own statement, before the loop runs.
    PutBack sync_now("mail::mailboxes::sync_now"), read_all("inbox::read_all::post"), label_test("label_ai::test"),
        set_owner("works::set_owner"), team_chat("team_feedback::chat"), team_confirm("team_feedback::confirm");
    for (auto& c : cases) {
        // A new fake for each case sets the count and the ids back to empty; the role must be set
        // after this, or it would be lost.
        server = FakeServer{};
        server.role = c.role;
        auto r = call(c.method, c.uri);
        std::string what = c.role + " " + c.method + " " + c.uri;
        ASSERT_FALSE(r) << what;  // no handler installed: the table answers 501
        // Just the status is checked here, since some of these cases match a row without a handler
        // and others match no row at all.
        if (c.status == 0) {
            EXPECT_EQ(r.error().status, 501) << what << ": " << r.error().message;
        } else {
            EXPECT_EQ(r.error().status, c.status) << what;
            EXPECT_EQ(r.error().message, c.message) << what;
            // Refusals by role or visibility carry no code; in these tests a code comes with a
            // failed connection or a handler that is not built.
            EXPECT_FALSE(r.error().code) << what;
        }
        EXPECT_EQ(server.connects, c.connects) << what;
        EXPECT_EQ(server.visibility_ids, c.visibility) << what;
    }
}

// A guard's own error is passed on with its status and code, not turned into a 403 or a 501. It is
// tried once through the role check and once through the visibility check.
TEST_F(Router, ConnectFailuresAreTheAnswer) {
    server.connect_error = ApiError(401, "请先登录").with_code("login_required");
    auto r = call("POST", "/api/inbox/anything");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 401);
    EXPECT_EQ(r.error().code, "login_required");
    EXPECT_FALSE(call("GET", "/api/emails/" + kUuid + "/body"));
    // No guard is called for this path, so the connect error still set above never comes up and
    // the table answers.
    EXPECT_EQ(call("POST", "/api/nothing").error().status, 501);  // unguarded: whoever asks

    // Without a gateway client the real connection fails with the gateway text.
    auto real = api::route(state, request("POST", "/api/inbox/anything"));
    ASSERT_FALSE(real);
    // The path has no row, so a 501 here would mean the guard was skipped; 502 shows that the
    // connection was tried first.
    EXPECT_EQ(real.error().status, 502);
    EXPECT_EQ(real.error().message, "连不上 tidepost 服务，请检查网络后重试");
}

// Tests the role rule directly, without the router.
TEST(RemoteScope, RequireByRole) {
    struct Case {
        std::string role;
        bool managers_only;
        std::string refused;  // "" = passes
    };
    const std::string mgr = "只有团队管理者可以执行这个操作", ro = "只读权限不能执行这个操作";
    // The manager check comes first: a viewer asking for a manager action gets the manager text,
    // not the read-only one. A role outside the known ones, such as "owner" or an empty string, is
    // refused like a viewer instead of being let through.
    for (auto& c : std::vector<Case>{{"team_admin", true, ""}, {"team_admin", false, ""}, {"member", false, ""},
                                     {"member", true, mgr}, {"viewer", false, ro}, {"viewer", true, mgr},
                                     {"owner", false, ro}, {"", false, ro}}) {
        account::remote::Scope s;
        s.team_role = c.role;
        auto r = s.require(c.managers_only);
        // error() may be read only when the result holds no value, so a pass is turned into the
        // empty text that stands for it in the cases.
        EXPECT_EQ(r ? "" : r.error().message, c.refused) << c.role << " " << c.managers_only;
        if (!r) {
            EXPECT_EQ(r.error().status, 403);
        }
    }
}

// The stand-in's change stream as the server fills it: each stream hears
// only the changes of its own profile, and due work reminders become
// notifications that reach that stream.
#include "support/accounts.hpp"
#include "support/gateway.hpp"
#include "support/gateway_notifications.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

namespace tidepost {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Gateway;

// One open change stream with what it has received, read on a thread.
class Listener {
public:
    Listener(const Gateway& gw, const std::string& token) : client_("127.0.0.1", gw.port()) {
        thread_ = std::thread([this, token] {
            auto r = client_.Get("/events/tidepost-my-changes", {{"Authorization", "Bearer " + token}},
                                 [this](const char* data, size_t n) {
                                     std::lock_guard lock(mu_);
                                     text_.append(data, n);
                                     return true;
                                 });
            std::lock_guard lock(mu_);
            status_ = r ? r->status : -1;
        });
    }
    ~Listener() {
        client_.stop();
        thread_.join();
    }
    // The events received so far, each "data:" line read as JSON.
    std::vector<json> events() const {
        std::lock_guard lock(mu_);
        std::vector<json> out;
        for (std::size_t at = 0; (at = text_.find("data: ", at)) != std::string::npos;) {
            auto end = text_.find("\n\n", at);
            if (end == std::string::npos) break;
            out.push_back(json::parse(text_.substr(at + 6, end - at - 6)));
            at = end;
        }
        return out;
    }
    int status() const {
        std::lock_guard lock(mu_);
        return status_;
    }

private:
    httplib::Client client_;
    mutable std::mutex mu_;
    std::string text_;
    int status_ = 0;
    std::thread thread_;
};

class Changes : public testing::Test {
protected:
    Gateway gw;
    testsupport::StandIn standin{gw};
    std::string alice, bob;

    void SetUp() override {
        testsupport::add_cast(standin.accounts);
        alice = standin.accounts.issue_token("alice@example.com");
        bob = standin.accounts.issue_token("bob@example.com");
    }
    int send(const std::string& token, const std::string& method, const std::string& path, const json& body) {
        httplib::Client c("127.0.0.1", gw.port());
        c.set_bearer_token_auth(token);
        auto r = method == "POST" ? c.Post(path, body.dump(), "application/json") : c.Patch(path, body.dump(), "application/json");
        return r ? r->status : -1;
    }
};

// A stream hears the changes of its own profile only: a notification
// reaches its addressee, a work or an e-mail every member of its space
// (Alice and Bob share team B1), and a made-up token gets no stream.
TEST_F(Changes, EachStreamHearsItsOwnProfile) {
    Listener a(gw, alice), b(gw, bob), stranger(gw, "made-up");
    ASSERT_TRUE(testsupport::wait_until([&] { return gw.open_streams_of("p-alice") == 1 && gw.open_streams_of("p-bob") == 1; }, 10s));
    ASSERT_TRUE(testsupport::wait_until([&] { return stranger.status() != 0; }, 10s));
    EXPECT_EQ(stranger.status(), 401);

    auto note = testsupport::add_notification(gw, {{"profile_id", "p-alice"}, {"organization_id", "org-a"},
                                                   {"team_id", testsupport::kPersonalA}, {"kind", "work_reminder"},
                                                   {"title", "t"}, {"body", ""}, {"link", "/"}});
    ASSERT_EQ(send(alice, "POST", gw.table_path("works"),
                   {{"id", "w-a1"}, {"organization_id", "org-a"}, {"team_id", testsupport::kTeamA1}, {"title", "A1"}}),
              201);
    gw.seed("email_messages", {{{"id", "e-b1"}, {"organization_id", "org-b"}, {"team_id", testsupport::kTeamB1}}});
    ASSERT_EQ(send(bob, "PATCH", gw.table_path("email_messages") + "?id=eq.e-b1", {{"subject", "new"}}), 204);
    ASSERT_EQ(send(alice, "PATCH", gw.table_path("notifications") + "?id=eq." + note, {{"read_at", "2024-05-01T08:00:00Z"}}), 204);
    // rows the watch leaves alone: a PATCH that matches nothing (Bob may not touch Alice's notice)
    ASSERT_EQ(send(bob, "PATCH", gw.table_path("notifications") + "?id=eq." + note, {{"read_at", "2024-05-01T09:00:00Z"}}), 204);
    // the stand-in's own writes: a changed row is an update, a new id an insert, an unchanged row nothing
    gw.seed("works", {{{"id", "w-a1b"}, {"organization_id", "org-a"}, {"team_id", testsupport::kTeamA1}, {"title", "same"}}});
    gw.update("works", [](std::vector<json>& rows) {
        for (auto& r : rows)
            if (r["id"] == "w-a1") r["title"] = "A1 again";
        rows.push_back({{"id", "w-a2"}, {"organization_id", "org-a"}, {"team_id", testsupport::kTeamA2}});
    });

    const std::vector<json> to_alice = {
        {{"entity", "notifications"}, {"op", "INSERT"}, {"id", note}, {"team_id", testsupport::kPersonalA},
         {"kind", "work_reminder"}, {"unread", true}},
        {{"entity", "works"}, {"op", "INSERT"}, {"id", "w-a1"}, {"team_id", testsupport::kTeamA1}},
        {{"entity", "inbox"}, {"op", "INSERT"}, {"id", "e-b1"}, {"team_id", testsupport::kTeamB1}},
        {{"entity", "inbox"}, {"op", "UPDATE"}, {"id", "e-b1"}, {"team_id", testsupport::kTeamB1}},
        {{"entity", "notifications"}, {"op", "UPDATE"}, {"id", note}, {"team_id", testsupport::kPersonalA},
         {"kind", "work_reminder"}, {"unread", false}},
        {{"entity", "works"}, {"op", "INSERT"}, {"id", "w-a1b"}, {"team_id", testsupport::kTeamA1}},
        {{"entity", "works"}, {"op", "UPDATE"}, {"id", "w-a1"}, {"team_id", testsupport::kTeamA1}},
        {{"entity", "works"}, {"op", "INSERT"}, {"id", "w-a2"}, {"team_id", testsupport::kTeamA2}},
    };
    const std::vector<json> to_bob = {to_alice[2], to_alice[3]};
    ASSERT_TRUE(testsupport::wait_until([&] { return a.events().size() >= to_alice.size() && b.events().size() >= to_bob.size(); }, 10s));
    EXPECT_EQ(a.events(), to_alice);
    EXPECT_EQ(b.events(), to_bob);
}

// A due reminder becomes one "work_reminder" notification of its recipient
// (title and next step from the work, a link that opens it), settled
// "sent", and its insert reaches the recipient's stream; a future one
// waits, and one whose work is gone is settled "failed".
TEST_F(Changes, DueRemindersBecomeNotifications) {
    Listener a(gw, alice);
    ASSERT_TRUE(testsupport::wait_until([&] { return gw.open_streams_of("p-alice") == 1; }, 10s));
    gw.seed("works", {{{"id", "w1"}, {"organization_id", "org-a"}, {"team_id", testsupport::kTeamA1},
                       {"title", "续签合同"}, {"next_step", "发回签字页"}}});
    auto reminder = [&](const char* id, const char* work, const char* at) {
        return json{{"id", id}, {"work_id", work}, {"organization_id", "org-a"}, {"team_id", testsupport::kTeamA1},
                    {"remind_at", at}, {"dedupe_key", id}, {"recipient_profile_id", "p-alice"}, {"status", "pending"},
                    {"attempts", 0}};
    };
    gw.seed("work_reminders", {reminder("r-due", "w1", "2024-05-01T08:00:00+08:00"),
                               reminder("r-later", "w1", "2100-01-01T00:00:00Z"),
                               reminder("r-gone", "w-missing", "2024-05-01T08:00:00Z")});

    ASSERT_TRUE(testsupport::wait_until([&] { return !gw.rows("notifications").empty(); }, 10s));
    standin.reminders.deliver_due();  // a second look delivers nothing again
    auto notes = gw.rows("notifications");
    ASSERT_EQ(notes.size(), 1u);
    const json& n = notes[0];
    EXPECT_EQ(n["profile_id"], "p-alice");
    EXPECT_EQ(n["organization_id"], "org-a");
    EXPECT_EQ(n["team_id"], testsupport::kTeamA1);
    EXPECT_EQ(n["kind"], "work_reminder");
    EXPECT_EQ(n["title"], "续签合同");
    EXPECT_EQ(n["body"], "发回签字页");
    EXPECT_EQ(n["link"], "/dashboard?work=w1");
    EXPECT_TRUE(n["read_at"].is_null());

    std::map<std::string, std::string> status;
    for (const auto& r : gw.rows("work_reminders")) status[r["id"].get<std::string>()] = r["status"].get<std::string>();
    EXPECT_EQ(status, (std::map<std::string, std::string>{{"r-due", "sent"}, {"r-later", "pending"}, {"r-gone", "failed"}}));

    // the work's insert, then the notice's
    ASSERT_TRUE(testsupport::wait_until([&] { return a.events().size() >= 2; }, 10s));
    EXPECT_EQ(a.events().size(), 2u);
    EXPECT_EQ(a.events()[1], (json{{"entity", "notifications"}, {"op", "INSERT"}, {"id", n["id"]},
                                   {"team_id", testsupport::kTeamA1}, {"kind", "work_reminder"}, {"unread", true}}));
}

// A reminder asked for after a sign-in is placed only once its user has
// signed in with a code, and then arrives.
TEST_F(Changes, ASignInReminderWaitsForTheSignIn) {
    gw.seed("works", {{{"id", "w2"}, {"organization_id", "org-a"}, {"team_id", testsupport::kPersonalA}, {"title", "交租"}}});
    standin.reminders.after_sign_in("Alice@example.com", "w2", 0s);
    std::this_thread::sleep_for(1200ms);  // ticks pass; nobody has signed in with a code yet
    EXPECT_TRUE(gw.rows("work_reminders").empty());

    httplib::Client c("127.0.0.1", gw.port());
    ASSERT_EQ(c.Post(gw.workflow_path("desktop-login-code-request"), R"({"email":"alice@example.com"})", "application/json")->status, 200);
    ASSERT_EQ(c.Post(gw.workflow_path("desktop-login-verify"), R"({"email":"alice@example.com","code":"123456"})", "application/json")->status,
              200);
    ASSERT_TRUE(testsupport::wait_until([&] { return !gw.rows("notifications").empty(); }, 10s));
    auto n = gw.rows("notifications")[0];
    EXPECT_EQ(n["title"], "交租");
    EXPECT_EQ(n["team_id"], testsupport::kPersonalA);
    EXPECT_EQ(gw.rows("work_reminders").size(), 1u);
}

}  // namespace
}  // namespace tidepost

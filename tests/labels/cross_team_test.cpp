// One team never sees or touches another's rows, whatever ids they share.
// Ann works in team A; the stand-in also holds team B's rows with the very
// same e-mail ids, label ids and keys (seeded first, so a read that forgot
// its team filter finds B's row first). Each case runs one read or write of
// the inbox and the labels through the router and checks that nothing of
// B's comes back, that B's rows stay as they were, that nothing of B's
// lands in A's rows, and that the case did reach A's rows.
#include "api/route.hpp"
#include "core/util.hpp"
#include "support/api_state.hpp"
#include "support/mail_space.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tidepost::labels {
namespace {

using nlohmann::json;

// Runs each request in a fresh `World` whose constructor signs Ann in and seeds both teams in the
// same organisation, so a filter on the organisation alone cannot tell them apart. The case loop
// copies B's rows, routes the request, then compares those rows and searches both the answer and
// A's rows for texts that B alone uses. The `reached` callback of a case comes last and keeps an
// empty or misdirected answer from passing.
const std::string kOrg = "org-1";
// Taken from the default space that `World` signs in to, so this is the team of the requests.
const std::string kTeamA = testsupport::SpaceSpec{}.team_id;
const std::string kTeamB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const std::string kHead = "e1000000-0000-4000-8000-000000000001";   // heads conversation c1, in work w1
const std::string kHidden = "e1000000-0000-4000-8000-000000000002"; // a folded member of c1
const std::string kWorkMail = "e1000000-0000-4000-8000-000000000003"; // done, the other e-mail of w1
const std::string kOnlyB = "e1000000-0000-4000-8000-000000000009";  // B has it, A has not

// Texts only B's rows hold.
const char* const kMarks[] = {"B 的", "b-secret"};

// Searches the whole dumped value, so a mark is found at any depth. By default the dump leaves
// non-ASCII text unescaped, which the first mark relies on.
bool marked(const json& value) {
    const auto text = value.dump();
    for (const char* m : kMarks)
        if (text.find(m) != std::string::npos) return true;
    return false;
}

// The tables the cases read and write.
const char* const kTables[] = {"email_messages",         "email_labels",       "work_emails",
                               "mail_workflow_settings", "mail_alert_group_channels", "mail_workflow_group_targets",
                               "mail_auto_no_action_rules", "email_handling_events", "audit_logs"};

// State for one case. It cannot be shared between cases, because several of them write and the row
// comparison needs a known start.
struct World {
    testsupport::SignedInWorld w;

    World() {
        testsupport::log_text();
        testsupport::sign_in_to(w, testsupport::SpaceSpec{});
        w.gw.seed("organizations", {{{"id", kOrg}, {"timezone", "Asia/Shanghai"}}});
        seed(kTeamB);
        seed(kTeamA);
    }

    // Builds the rows of both teams by one path, so ids and keys agree and the texts differ. A new
    // kind of row must carry a marked text for B, or its appearance in an answer goes unnoticed.
    void seed(const std::string& team) {
        const bool b = team == kTeamB;
        const auto now = core::util::now_iso();
        // Gives common defaults that `extra` may override. A's e-mails carry c_bills alone and B's
        // carry c_trips too, so counts and comparisons give another result when they read B's
        // rows.
        auto mail = [&](const std::string& id, json extra) {
            json r = {{"id", id},
                      {"organization_id", kOrg},
                      {"team_id", team},
                      {"mailbox_id", "mb-1"},
                      {"subject", b ? "B 的信" : "甲-" + id.substr(id.size() - 1)},
                      {"sender_name", b ? "B 的人" : "甲"},
                      {"sender_address", b ? "b-secret@b.example" : "a@a.example"},
                      {"handling_state", "open"},
                      {"ai_labels", b ? json({"c_bills", "c_trips"}) : json({"c_bills"})},
                      {"received_at", now},
                      {"deleted_at", nullptr}};
            // Must come after the defaults, since the given keys replace existing ones: the work
            // e-mail turns from open to done here.
            r.update(extra);
            return r;
        };
        std::vector<json> mails = {
            mail(kHead, {{"conversation_id", "c1"}, {"conversation_latest_at", now}, {"conversation_sort_at", now}}),
            mail(kHidden, {{"conversation_id", "c1"}, {"conversation_hidden", true}}),
            mail(kWorkMail, {{"handling_state", "done"}}),
        };
        // The one e-mail id that the teams do not share, for asking as A about something that
        // exists elsewhere.
        if (b) mails.push_back(mail(kOnlyB, json::object()));
        w.gw.seed("email_messages", mails);
        // Both teams use the work id w1 for the same two e-mail ids, so a join on either id
        // without the team would mix them. The row ids start with the team and stay distinct.
        w.gw.seed("work_emails", {{{"id", team + "-1"}, {"organization_id", kOrg}, {"team_id", team}, {"email_id", kHead}, {"work_id", "w1"}},
                                  {{"id", team + "-2"}, {"organization_id", kOrg}, {"team_id", team}, {"email_id", kWorkMail}, {"work_id", "w1"}}});
        auto label = [&](const std::string& id, const std::string& key, const std::string& name, json examples) {
            return json{{"id", id},        {"organization_id", kOrg}, {"team_id", team},     {"key", key},
                        {"name", b ? "B 的" + name : name}, {"examples", b ? json("B 的示例") : examples},
                        {"enabled", true}, {"visibility", "all"},  {"sort_order", id == "lab-1" ? 1 : 2}};
        };
        // A's second label starts without examples, so whatever appears there later was learned
        // during the case.
        w.gw.seed("email_labels", {label("lab-1", "c_bills", "账单", "甲例"), label("lab-2", "c_trips", "出差", nullptr)});
        w.gw.seed("mail_workflow_settings",
                  {{{"id", team + "-s"}, {"organization_id", kOrg}, {"team_id", team},
                    {"alert_level_labels", {{"P0", {{"name", b ? "B 的紧急" : "甲紧急"}}}}}}});
        // A gets neither row, so the alert-level case can expect false for both flags; true would
        // mean that B's setup was read.
        if (b) {
            w.gw.seed("mail_alert_group_channels", {{{"id", "ch-b"}, {"organization_id", kOrg}, {"team_id", team}, {"enabled", true}}});
            w.gw.seed("mail_workflow_group_targets",
                      {{{"id", "gt-b"}, {"organization_id", kOrg}, {"team_id", team}, {"event", "overdue"}, {"enabled", true}}});
        }
    }

    // Goes through the tables in a fixed order, which makes two results comparable as a whole. A
    // row without a team counts as A's, so one written without it is still searched for marks.
    std::vector<json> rows_of(bool team_b) const {
        std::vector<json> out;
        for (const char* table : kTables)
            for (const auto& r : w.gw.rows(table))
                if ((r.value("team_id", json()) == kTeamB) == team_b) out.push_back(r);
        return out;
    }
    // The id alone is not enough, as B's row with the same id was seeded first. Null is returned
    // when A has no such row.
    json row(const std::string& table, const std::string& id) const {
        for (const auto& r : w.gw.rows(table))
            if (r.value("id", json()) == id && r.value("team_id", json()) == kTeamA) return r;
        return nullptr;
    }
    // Looks up by key within A, since both teams have the same label keys.
    json label(const std::string& key) const {
        for (const auto& r : w.gw.rows("email_labels"))
            if (r.value("key", json()) == key && r.value("team_id", json()) == kTeamA) return r;
        return nullptr;
    }
};

// An item without an id gives an empty string, so the positions still match those of the input.
std::vector<std::string> ids_of(const json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.value("id", ""));
    return out;
}

bool holds(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(CrossTeam, NothingOfAnotherTeamComesBackOrChanges) {
    // The paths are relative to the API root. Ids in them exist in both teams except in the focus
    // case, which asks for the e-mail that B alone has.
    const struct {
        const char* name;
        const char* method;
        std::string path;
        json body;
        // What the case must show of team A's own rows.
        std::function<void(const json& answer, const World& world)> reached;
    } cases[] = {
        {"detail: the feed row, the conversation and the work's other e-mails", "GET", "inbox/" + kHead, nullptr,
         [](const json& a, const World&) {
             EXPECT_EQ(a["item"]["id"], kHead);
             // The number is the last character of the e-mail's id, which seeding puts into A's
             // subjects.
             EXPECT_EQ(a["email"]["subject"], "甲-1");
             // The two come by different routes: the done e-mail through work w1, the folded one
             // through conversation c1.
             const auto related = ids_of(a["relatedEmails"]);
             EXPECT_TRUE(holds(related, kWorkMail)) << a["relatedEmails"];
             EXPECT_TRUE(holds(related, kHidden)) << a["relatedEmails"];
         }},
        {"list: conversation children and the works' extra rows", "GET", "inbox", nullptr,
         [](const json& a, const World&) {
             // Just the head is listed: the second e-mail is folded into its conversation and the
             // third is done. Both must still appear inside the head's item.
             ASSERT_EQ(ids_of(a["items"]), std::vector<std::string>{kHead}) << a["items"];
             EXPECT_TRUE(holds(ids_of(a["items"][0]["relatedEmails"]), kHidden)) << a["items"][0];
             EXPECT_NE(a["items"][0].dump().find(kWorkMail), std::string::npos) << a["items"][0];
         }},
        {"list: the focus lookup", "GET", "inbox?focus=" + kOnlyB, nullptr,
         [](const json& a, const World&) {
             // The e-mail exists, but in the other team, so the answer is the same as for no
             // e-mail, and the list itself is unaffected.
             EXPECT_TRUE(a["focus"].is_null()) << a["focus"];
             EXPECT_EQ(a["items"].size(), 1u);
         }},
        {"label counts", "GET", "email-labels/stats?days=30", nullptr,
         [](const json& a, const World&) {
             // A's three e-mails all carry c_bills. B's four would raise the count to 7 and take
             // c_trips from 0 to 4.
             EXPECT_EQ(a["counts"]["c_bills"], 3) << a;
             EXPECT_EQ(a["counts"]["c_trips"], 0) << a;
         }},
        {"the e-mails of a label", "GET", "email-labels/emails?key=c_bills&scope=all", nullptr,
         [](const json& a, const World&) {
             // The folded and the done e-mail count too, hence three and not one.
             EXPECT_EQ(a["total"], 3) << a;
             EXPECT_EQ(a["emails"].size(), 3u) << a;
         }},
        {"the peers' state change", "POST", "emails/" + kHead + "/state", {{"action", "no_action"}, {"scope", "matter"}},
         [](const json&, const World& world) {
             // The request names the head alone; the scope `matter` is what carries the change
             // over to the folded e-mail.
             EXPECT_EQ(world.row("email_messages", kHead)["handling_state"], "no_action");
             EXPECT_EQ(world.row("email_messages", kHidden)["handling_state"], "no_action") << "the peer moved along";
         }},
        {"the label update", "PATCH", "email-labels", {{"key", "c_bills"}, {"description", "甲改"}},
         [](const json&, const World& world) { EXPECT_EQ(world.label("c_bills")["description"], "甲改"); }},
        {"the correction and the learned example", "PATCH", "emails/" + kHead + "/labels", {{"labels", {"c_bills", "c_trips"}}},
         [](const json& a, const World& world) {
             // B's e-mail already has exactly these two labels, so reading it by mistake would
             // answer `unchanged`. For A, c_trips is new.
             EXPECT_FALSE(a.contains("unchanged")) << "A's labels were read, not B's";
             EXPECT_EQ(world.label("c_trips")["examples"], "甲-1") << "the subject was learned by A's label";
         }},
        {"the sender rule's e-mail", "POST", "alerts/auto-rules", {{"emailId", kHead}},
         [](const json&, const World& world) {
             // The request gives an e-mail id and no address, so the address in the rule shows
             // whose e-mail was looked up.
             const auto rules = world.w.gw.rows("mail_auto_no_action_rules");
             ASSERT_EQ(rules.size(), 1u);
             EXPECT_NE(rules[0].dump().find("a@a.example"), std::string::npos) << rules[0];
         }},
        {"the alert levels", "GET", "alert-levels", nullptr,
         [](const json& a, const World&) {
             EXPECT_EQ(a["labels"]["P0"]["name"], "甲紧急");
             EXPECT_EQ(a["groupChannelConfigured"], false);
             EXPECT_EQ(a["groupEscalationConfigured"], false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        // Has to be taken before the request, with both teams already seeded.
        const auto before = world.rows_of(true);
        auto r = api::route(world.w.state, testsupport::SignedInWorld::request(c.method, c.path, c.body));
        // A refused request ends the whole test, so later cases do not run after it.
        ASSERT_TRUE(r) << r.error().message;
        // A reply without JSON becomes null, which holds no mark; the row checks still apply to
        // it.
        const json answer = r->as_json() ? r->as_json()->value : json();
        EXPECT_FALSE(marked(answer)) << "B's rows came back: " << answer.dump();
        EXPECT_EQ(world.rows_of(true), before) << "B's rows changed";
        // Catches a value copied from B's row into A's, which neither the answer nor the
        // comparison of B's rows would show.
        for (const auto& row : world.rows_of(false)) EXPECT_FALSE(marked(row)) << "B's values in A's row: " << row.dump();
        c.reached(answer, world);
    }
}

}  // namespace
}  // namespace tidepost::labels

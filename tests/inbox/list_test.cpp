// GET /api/inbox through the router, signed in against the gateway
// stand-in: the whole answer, which reads an empty page skips, the soft
// work-link failure, the memoised zone, a search that reaches the server
// as one value, the counts' failure answered before a later read's, a page
// that starts on the last basis but answers on the one read now, the total
// taken from the label counts' call, and the rows read ahead of the counts.
#include "inbox/list.hpp"

#include "api/route.hpp"
#include "server/serverdb.hpp"
#include "support/api_state.hpp"
#include "support/gateway_inbox.hpp"
#include "support/mail_space.hpp"
#include "support/process.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

namespace tidepost::inbox::list {
namespace {

using nlohmann::json;
const std::string kTeam = "33333333-3333-4333-8333-333333333333";

json row(const std::string& id, json extra = json::object()) {
    json r = {{"email_id", id}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"is_merged_email", false},
              {"mail_workflow_is_merged", false}, {"conversation_hidden", false}, {"effective_display_state", "todo"},
              {"ai_labels", json::array()}, {"labels_text", ",,"}, {"subject", id},
              {"conversation_sort_at", "2024-05-01T08:00:00.000Z"}, {"received_at", "2024-05-01T08:00:00.000Z"}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

class InboxList : public ::testing::Test {
protected:
    testsupport::SignedInWorld world;
    void SetUp() override {
        testsupport::log_text();
        testsupport::sign_in_to(world, testsupport::SpaceSpec{});
        testsupport::serve_inbox_functions(world.gw);
        world.gw.seed("organizations", {{{"id", "org-1"}, {"timezone", "Asia/Shanghai"}}});
    }
    json get(const std::string& query = "") {
        auto r = api::route(world.state, testsupport::SignedInWorld::request("GET", "inbox" + query));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? r->as_json()->value : json();
    }
    std::size_t reads(std::string_view table) { return world.gw.log_for(world.gw.table_path(table)).size(); }
    // A label write of this process (refused or not) forgets the remembered
    // catalogue, so the next page reads it again.
    void write_labels() {
        server::serverdb::Query q;
        q.filter("id", "eq", "none");
        (void)world.state.server_db->write("no-token", "PATCH", "email_labels", q, json::object());
    }
};

TEST_F(InboxList, EmptyPageReadsNoChildrenLinksOrStates) {
    auto a = get("?offset=20");
    EXPECT_EQ(a["items"], json::array());
    EXPECT_EQ(a["nextOffset"], 20);
    EXPECT_EQ(a["total"], 0);
    EXPECT_EQ(a["tab"], "todo");
    EXPECT_EQ(a["searchScope"], "tab");
    EXPECT_TRUE(a["focus"].is_null());
    EXPECT_EQ(a["syncHealth"]["ok"], true);
    EXPECT_EQ(a["meta"]["members"][0]["id"], "profile-ann");
    EXPECT_EQ(a["meta"]["canManageTeam"], true);
    EXPECT_EQ(a["stats"]["mine"], 0);
    EXPECT_EQ(reads("work_emails"), 0u);
    EXPECT_EQ(reads("email_read_states"), 0u);
    for (const auto& l : world.gw.log_for(world.gw.table_path("inbox_mail_workflow_feed")))
        EXPECT_FALSE(l.param("conversation_id.in"));
    EXPECT_EQ(reads("organizations"), 1u);
    get("?tab=mine");
    EXPECT_EQ(reads("organizations"), 1u);  // the zone is remembered
}

TEST_F(InboxList, ConversationsAndWorksAreFoldedAndGrouped) {
    testsupport::seed_feed(world.gw,
                           {row("e1", {{"conversation_id", "c1"}, {"conversation_latest_at", "2024-05-02T00:00:00.000Z"},
                                       {"conversation_sort_at", "2024-05-02T00:00:00.000Z"}}),
                            row("e2", {{"conversation_sort_at", "2024-05-01T07:00:00.000Z"}}),
                            row("e3", {{"conversation_sort_at", "2024-05-01T06:00:00.000Z"}}),
                            row("k1", {{"conversation_id", "c1"}, {"conversation_hidden", true}, {"received_at", "2024-05-02T00:00:00.000Z"}}),
                            row("x1", {{"effective_display_state", "done"}})});
    world.gw.seed("work_emails", {{{"email_id", "e2"}, {"work_id", "w1"}, {"team_id", kTeam}},
                                  {{"email_id", "e3"}, {"work_id", "w1"}, {"team_id", kTeam}},
                                  {{"email_id", "x1"}, {"work_id", "w1"}, {"team_id", kTeam}}});
    world.gw.seed("email_read_states", {{{"email_message_id", "e2"}, {"profile_id", "profile-ann"}, {"is_read", true}}});
    auto a = get("?focus=nope");
    ASSERT_EQ(a["items"].size(), 2u);
    EXPECT_EQ(a["nextOffset"], 3);
    EXPECT_EQ(a["total"], 3);
    EXPECT_EQ(a["emailTotal"], 4);  // the hidden member counts as an e-mail
    EXPECT_EQ(a["items"][0]["conversation"]["emailCount"], 2);
    EXPECT_EQ(a["items"][0]["relatedEmails"][0]["id"], "k1");
    const auto& work = a["items"][1];
    EXPECT_EQ(work["id"], "e2");
    EXPECT_EQ(work["isRead"], true);
    EXPECT_EQ(work["work"], json({{"emailCount", 3}, {"id", "w1"}}));
    EXPECT_EQ(work["relatedEmails"].size(), 2u);  // e3 from the page, x1 read as a work e-mail
    EXPECT_TRUE(a["focus"].is_null());
}

TEST_F(InboxList, TheWorksOtherEmailsKeepTheirLabelsVisibility) {
    world.gw.seed("email_labels", {{{"id", "l1"}, {"key", "secret"}, {"name", "Secret"}, {"organization_id", "org-1"},
                                    {"team_id", kTeam}, {"visibility", "members"}, {"visible_profile_ids", {"someone"}}}});
    testsupport::seed_feed(world.gw, {row("e1"), row("x1", {{"effective_display_state", "done"}, {"ai_labels", {"secret"}}}),
                                      row("x2", {{"effective_display_state", "done"}})});
    world.gw.seed("work_emails", {{{"email_id", "e1"}, {"work_id", "w1"}, {"team_id", kTeam}},
                                  {{"email_id", "x1"}, {"work_id", "w1"}, {"team_id", kTeam}},
                                  {{"email_id", "x2"}, {"work_id", "w1"}, {"team_id", kTeam}}});
    auto a = get();
    ASSERT_EQ(a["items"].size(), 1u);
    const auto shown = a["items"].dump();
    EXPECT_NE(shown.find("\"x2\""), std::string::npos) << "the visible work e-mail is read along";
    EXPECT_EQ(shown.find("\"x1\""), std::string::npos) << "a work e-mail under a label hidden from Ann stays hidden";
}

TEST_F(InboxList, AFailedWorkLinkReadStillAnswers) {
    testsupport::seed_feed(world.gw, {row("e2"), row("e3")});
    world.gw.seed("work_emails", {{{"email_id", "e2"}, {"work_id", "w1"}, {"team_id", kTeam}},
                                  {{"email_id", "e3"}, {"work_id", "w1"}, {"team_id", kTeam}}});
    world.gw.inject(testsupport::Fault::status(world.gw.table_path("work_emails"), 500, {{"message", "down"}}));
    const auto before = testsupport::log_text().size();
    auto a = get();
    ASSERT_EQ(a["items"].size(), 2u);
    EXPECT_TRUE(a["items"][0]["work"].is_null());
    auto added = testsupport::log_text().substr(before);
    std::size_t lines = 0;
    for (auto at = added.find("[INBOX] 读邮件所属工作失败："); at != std::string::npos; at = added.find("[INBOX] 读邮件所属工作失败：", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u);
}

TEST_F(InboxList, SearchReachesTheServerAsOneValue) {
    testsupport::seed_feed(world.gw, {row("e1", {{"thread_search_text", "a&b=c#d+e f"}})});
    auto a = get("?q=A%26B%3DC%23D%2BE+F");
    EXPECT_EQ(a["searchScope"], "all");
    ASSERT_EQ(a["items"].size(), 1u);
    // every read of the feed that searches carries the text as one value (a
    // read from elsewhere in the program may come first and search nothing)
    std::vector<std::string> searches;
    for (const auto& request : world.gw.log_for(world.gw.table_path("inbox_mail_workflow_feed")))
        if (auto like = request.param("thread_search_text.like")) searches.push_back(*like);
    ASSERT_FALSE(searches.empty());
    for (const auto& like : searches) EXPECT_EQ(like, "%a&b=c#d+e f%");
}

// The feed as the stand-in derives it from the e-mails it holds (not rows
// seeded in its place): a search typed in capitals finds a subject in
// capitals, and the flow and owner filters read the workflow columns of
// each e-mail's run.
TEST_F(InboxList, TheDerivedFeedAnswersSearchFlowAndOwner) {
    auto email = [](const std::string& id, const std::string& subject) {
        return json{{"id", id}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"subject", subject},
                    {"handling_state", "open"}, {"received_at", "2024-05-01T08:00:00.000Z"}};
    };
    world.gw.seed("email_messages", {email("e1", "Invoice INV-7 overdue"), email("e2", "Lunch"), email("e3", "发票已开具")});
    world.gw.seed("mail_workflow_runs", {{{"id", "r1"}, {"email_id", "e2"}, {"workflow_id", "wf-1"}, {"status", "in_progress"},
                                          {"team_id", kTeam}, {"created_at", "2024-05-01T09:00:00.000Z"}}});
    auto ids = [&](const std::string& query) {
        std::set<std::string> out;
        const json answer = get(query);
        for (const auto& item : answer["items"]) out.insert(item.value("id", ""));
        return out;
    };
    using S = std::set<std::string>;
    EXPECT_EQ(ids("?tab=all&q=INVOICE"), S{"e1"});
    EXPECT_EQ(ids("?tab=all&q=inv-7"), S{"e1"});
    EXPECT_EQ(ids("?tab=all&q=发票"), S{"e3"});
    EXPECT_EQ(ids("?tab=all&flow=wf-1"), S{"e2"});
    EXPECT_EQ(ids("?tab=all&flow=none"), (S{"e1", "e3"}));
    EXPECT_EQ(ids("?tab=all&owner=unassigned"), (S{"e1", "e3"}));
}

// Each tab lists the display states it stands for, and no other: "done"
// holds the cancelled mail as well.
TEST_F(InboxList, EachTabListsItsDisplayStates) {
    const std::vector<std::string> states = {"todo", "unassigned", "in_progress", "overdue", "done", "cancelled", "triaging", "no_action"};
    std::vector<json> rows;
    for (const auto& s : states) rows.push_back(row(s, {{"effective_display_state", s}}));
    testsupport::seed_feed(world.gw, rows);
    using S = std::set<std::string>;
    const std::vector<std::pair<std::string, S>> tabs = {
        {"todo", {"todo", "unassigned", "in_progress", "overdue"}},
        {"done", {"done", "cancelled"}},
        {"triaging", {"triaging"}},
        {"no_action", {"no_action"}},
        {"all", S(states.begin(), states.end())},
    };
    for (const auto& [tab, want] : tabs) {
        SCOPED_TRACE(tab);
        S listed;
        const json answer = get("?tab=" + tab);
        for (const auto& item : answer["items"]) listed.insert(item.value("id", ""));
        EXPECT_EQ(listed, want);
    }
}

// A long id list is read in sets of 100 ids: 250 ids find all 250 e-mails,
// count them once, and no request's address grows past 8 KiB.
TEST_F(InboxList, ALongIdListIsReadInChunks) {
    std::vector<json> rows;
    std::string ids;
    for (int i = 0; i < 250; ++i) {
        const auto id = fmt::format("00000000-0000-4000-8000-{:012}", i);
        rows.push_back(row(id, {{"conversation_sort_at", fmt::format("2024-05-01T08:{:02}:{:02}.000Z", i / 60, i % 60)}}));
        ids += (ids.empty() ? "" : ",") + id;
    }
    testsupport::seed_feed(world.gw, rows);
    auto a = get("?limit=500&ids=" + ids + "," + rows[0]["email_id"].get<std::string>());
    ASSERT_EQ(a["items"].size(), 250u);
    EXPECT_EQ(a["items"][0]["id"], rows[249]["email_id"]);  // newest first across the chunks
    EXPECT_EQ(a["total"], 250);
    for (const auto& l : world.gw.log()) EXPECT_LE(l.target.size(), 8192u) << l.path;
}

TEST_F(InboxList, ServerFailureOfAPageReadIsTheAnswer) {
    world.gw.inject(testsupport::Fault::status(world.gw.table_path("inbox_mail_workflow_feed"), 401, {{"message", "x"}}));
    auto r = api::route(world.state, testsupport::SignedInWorld::request("GET", "inbox"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
}

// The counts run beside the reads that follow the page: when both fail,
// the counts' failure is the answer, as it is when the counts fail alone.
TEST_F(InboxList, ACountFailureIsTheAnswerAlsoWhenALaterReadFails) {
    testsupport::seed_feed(world.gw, {row("e2")});
    const auto facet = world.gw.table_path("rpc/count_inbox_label_facet_counts");
    world.gw.inject(testsupport::Fault::status(facet, 500, {{"message", "counts down"}}));
    auto alone = api::route(world.state, testsupport::SignedInWorld::request("GET", "inbox"));
    ASSERT_FALSE(alone);
    world.gw.inject(testsupport::Fault::status(facet, 500, {{"message", "counts down"}}));
    world.gw.inject(testsupport::Fault::status(world.gw.table_path("email_read_states"), 401, {{"message", "x"}}));
    auto both = api::route(world.state, testsupport::SignedInWorld::request("GET", "inbox"));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().status, alone.error().status);
    EXPECT_EQ(both.error().message, alone.error().message);
    EXPECT_NE(both.error().status, 403);  // not the read states' refusal
}

// Where the label counts' call counts the selection too (the selection's
// label has children and the viewer sees the label), one call gives both;
// otherwise the selection is counted by a call of its own. The totals are
// the same either way.
TEST_F(InboxList, TheLabelCountsCallGivesTheTotalWhereItCountsTheSelection) {
    world.gw.seed("email_labels",
                  {{{"id", "l1"}, {"key", "parent"}, {"name", "Parent"}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                   {{"id", "l2"}, {"key", "c1"}, {"name", "C1"}, {"parent_id", "l1"}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                   {{"id", "l3"}, {"key", "secret"}, {"name", "Secret"}, {"visibility", "members"},
                    {"visible_profile_ids", {"someone"}}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                   {{"id", "l4"}, {"key", "kid"}, {"name", "Kid"}, {"parent_id", "l3"}, {"organization_id", "org-1"}, {"team_id", kTeam}}});
    testsupport::seed_feed(world.gw, {row("e1", {{"ai_labels", {"c1"}}, {"labels_text", ",c1,"}}),
                                      row("e2", {{"ai_labels", {"parent"}}, {"labels_text", ",parent,"}}),
                                      row("e3", {{"ai_labels", {"kid"}}, {"labels_text", ",kid,"}}), row("e4")});
    const auto facet = world.gw.table_path("rpc/count_inbox_label_facet_counts");
    struct Case {
        std::string label;
        std::size_t calls;  // facet calls of the page: the e-mail total's and the label counts', maybe the total's
        int total;
    };
    for (const auto& c : std::vector<Case>{{"parent", 2, 2}, {"secret", 3, 1}}) {
        SCOPED_TRACE(c.label);
        const auto before = world.gw.log_for(facet).size();
        auto a = get("?tab=all&label=" + c.label);
        EXPECT_EQ(world.gw.log_for(facet).size() - before, c.calls);
        EXPECT_EQ(a["total"], c.total);
        EXPECT_EQ(a["items"].size(), static_cast<std::size_t>(c.total));
        EXPECT_EQ(a["labelCounts"], json::array({{{"count", 2}, {"label", "parent"}}, {{"count", 1}, {"label", "c1"}},
                                                 {{"count", 1}, {"label", "kid"}}, {{"count", 1}, {"label", "__none__"}}}));
    }
}

// With the table API client's gate full, every read of the page's rows gets
// in line ahead of the counts, so the rows are let in first and the reads
// that wait on them are not held up behind the counts. Here the rows are
// eight reads: a label with three children, each set twice for a label
// only some members see.
TEST_F(InboxList, TheRowsPassTheGateBeforeTheCounts) {
    world.gw.seed("email_labels",
                  {{{"id", "l0"}, {"key", "parent"}, {"name", "P"}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                   {{"id", "l1"}, {"key", "c1"}, {"name", "C1"}, {"parent_id", "l0"}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                   {{"id", "l2"}, {"key", "c2"}, {"name", "C2"}, {"parent_id", "l0"}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                   {{"id", "l3"}, {"key", "c3"}, {"name", "C3"}, {"parent_id", "l0"}, {"organization_id", "org-1"}, {"team_id", kTeam}},
                   {{"id", "l4"}, {"key", "secret"}, {"name", "S"}, {"visibility", "members"},
                    {"visible_profile_ids", {"profile-ann"}}, {"organization_id", "org-1"}, {"team_id", kTeam}}});
    testsupport::seed_feed(world.gw, {row("e1", {{"ai_labels", {"c2"}}, {"labels_text", ",c2,"}})});
    get("?label=parent");  // the space's basis is known from now on
    auto hold = testsupport::Fault::held(world.gw.table_path("") + "*");
    hold.times = 0;
    world.gw.inject(hold);
    std::vector<std::future<void>> busy;
    for (int i = 0; i < 8; ++i)
        busy.push_back(std::async(std::launch::async, [&] { (void)world.state.server_db->rows("no-token", "profiles", {}); }));
    ASSERT_TRUE(world.gw.wait_held(8));
    const auto full = world.gw.request_count();
    auto page = std::async(std::launch::async, [&] { return get("?label=parent"); });
    // the basis read, the rows' eight and some counts are in line
    ASSERT_TRUE(testsupport::wait_until([] { return server::serverdb::gate_counts().waiting >= 12; }, std::chrono::seconds(10)));
    std::size_t rows_read = 0;
    for (std::size_t i = 1; i <= 9 && rows_read < 8; ++i) {
        world.gw.release(1);  // the next in line takes the place
        ASSERT_TRUE(world.gw.wait_held(8));
        ASSERT_EQ(world.gw.request_count(), full + i);
        const auto last = world.gw.log().back();
        if (last.path == world.gw.table_path("inbox_mail_workflow_label_feed") && last.param("order")) {
            ++rows_read;
        } else {  // only the basis is read again beside the page
            EXPECT_TRUE(last.path == world.gw.table_path("email_labels") || last.path == world.gw.table_path("organizations"))
                << last.path << ": a count came before the rows";
        }
    }
    EXPECT_EQ(rows_read, 8u);
    world.gw.clear_faults();
    world.gw.release();
    for (auto& b : busy) b.get();
    auto a = page.get();
    ASSERT_EQ(a["items"].size(), 1u);
}

// Once a page of the space was built, the next one reads its rows while the
// label catalogue is still being read.
TEST_F(InboxList, ThePageIsReadBesideTheCatalogue) {
    testsupport::seed_feed(world.gw, {row("e1")});
    get();
    write_labels();
    auto hold = testsupport::Fault::held(world.gw.table_path("email_labels"));
    world.gw.inject(hold);
    const auto before = reads("inbox_mail_workflow_feed");
    auto second = std::async(std::launch::async, [&] { return get(); });
    ASSERT_TRUE(world.gw.wait_held(1));
    EXPECT_TRUE(testsupport::wait_until([&] { return reads("inbox_mail_workflow_feed") > before; }, std::chrono::seconds(10)));
    world.gw.release();
    auto a = second.get();
    ASSERT_EQ(a["items"].size(), 1u);
    EXPECT_EQ(a["items"][0]["id"], "e1");
}

// A label made members-only between two pages: the second page, started on
// the catalogue of the first, answers on the new one.
TEST_F(InboxList, AChangedCatalogueIsTheBasisOfTheAnswer) {
    world.gw.seed("email_labels", {{{"id", "l1"}, {"key", "secret"}, {"name", "Secret"}, {"organization_id", "org-1"},
                                    {"team_id", kTeam}}});
    testsupport::seed_feed(world.gw, {row("e1"), row("e2", {{"ai_labels", {"secret"}}, {"labels_text", ",secret,"},
                                                            {"label_viewers_text", ",someone,"}})});
    auto first = get();
    EXPECT_EQ(first["total"], 2);
    world.gw.update("email_labels", [](std::vector<json>& rows) {
        rows[0]["visibility"] = "members";
        rows[0]["visible_profile_ids"] = {"someone"};
    });
    write_labels();
    auto second = get();
    ASSERT_EQ(second["items"].size(), 1u);
    EXPECT_EQ(second["items"][0]["id"], "e1");
    EXPECT_EQ(second["total"], 1);
    EXPECT_EQ(second["meta"]["labels"], json::array());
    // and the page after keeps to it
    EXPECT_EQ(get()["total"], 1);
}

}  // namespace
}  // namespace tidepost::inbox::list

// Folding conversations into their head item and grouping items by work.
#include "inbox/grouping.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace tidepost::inbox::grouping {
namespace {

using nlohmann::json;
using testing::feed_row;

// The id is built into the subject, preview and summary, so a merged item shows which e-mail each
// text came from. Entries in extra replace the defaults, among them the null conversation and
// work.
json item(const std::string& id, json at, json extra = json::object()) {
    json i = {{"id", id}, {"receivedAt", std::move(at)}, {"subject", id}, {"bodyPreview", "p-" + id},
              {"ai", {{"summary", "s-" + id}}}, {"conversation", nullptr}, {"work", nullptr}};
    for (auto& [k, v] : extra.items()) i[k] = v;
    return i;
}

// The order of the list is kept, because the cases below check order as well as content.
std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.value("id", ""));
    return out;
}

TEST(ConversationHead, LatestMemberSpeaksForTheConversation) {
    const json conv = {{"id", "c1"}, {"runId", nullptr}, {"emailCount", 1}};
    const json row = {{"conversation_subject", "Thread"}, {"conversation_latest_at", "2024-05-03T00:00:00Z"}};
    // The head is older than the member "new", and the member "bad" has a time that cannot be
    // read, so neither list position nor text order would pick the right e-mail.
    auto head = conversation_head(row, item("h", "2024-05-01T00:00:00Z", {{"conversation", conv}}),
                                  {item("old", "2024-04-01T00:00:00Z"), item("bad", "x"), item("new", "2024-05-02T00:00:00Z")});
    EXPECT_EQ(head["subject"], "Thread");
    // The time comes from the row's conversation_latest_at, May 3, not from the newest member,
    // which is of May 2. The preview and the summary below do come from that member.
    EXPECT_EQ(head["receivedAt"], "2024-05-03T00:00:00Z");
    EXPECT_EQ(head["bodyPreview"], "p-new");
    EXPECT_EQ(head["ai"]["summary"], "s-new");
    // The head and its three members make four, in place of the 1 that the item came with.
    EXPECT_EQ(head["conversation"]["emailCount"], 4);
    // Members are listed newest first, and one with an unreadable time goes last.
    EXPECT_EQ(ids(head["relatedEmails"]), (std::vector<std::string>{"new", "old", "bad"}));

    // With no members the item keeps its own subject, although the row has a conversation subject.
    // The related list is still set, as an empty array, so readers need not check for a missing
    // key.
    auto alone = conversation_head(row, item("h", "2024-05-01T00:00:00Z", {{"conversation", conv}}), {});
    EXPECT_EQ(alone["subject"], "h");
    EXPECT_EQ(alone["relatedEmails"], json::array());
    EXPECT_EQ(alone["conversation"]["emailCount"], 1);
}

TEST(ConversationChildren, OnlyHeadsAreReadAndHiddenOnesDropped) {
    testing::World w;
    // Only k1 may come back: k2 carries a label that is visible to p-bob alone while the caller is
    // p-ann, and k3 belongs to a conversation that is not asked for.
    w.gw.seed("inbox_mail_workflow_feed",
              {feed_row("k1", {{"conversation_id", "c1"}, {"conversation_hidden", true}, {"received_at", "2024-05-01T00:00:00Z"}}),
               feed_row("k2", {{"conversation_id", "c1"}, {"conversation_hidden", true}, {"ai_labels", {"secret"}}}),
               feed_row("k3", {{"conversation_id", "c2"}, {"conversation_hidden", true}})});
    const std::vector<labels::catalog::Label> catalog{testing::label("secret", std::nullopt, {"p-bob"})};
    // Both rows have a conversation with a latest time, but h2 also has a run id and so does not
    // count as a head. That leaves c1 as the only id in the request.
    Rows page = {feed_row("h1", {{"conversation_id", "c1"}, {"conversation_latest_at", "t"}}),
                 feed_row("h2", {{"conversation_id", "c2"}, {"conversation_latest_at", "t"}, {"conversation_run_id", "r"}})};
    auto children = conversation_children(w.remote, page, catalog);
    ASSERT_TRUE(children) << children.error().message;
    ASSERT_EQ(children->size(), 1u);
    EXPECT_EQ(children->at("c1")[0]["email_id"], "k1");
    auto sent = w.reads("inbox_mail_workflow_feed");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].param("conversation_id.in"), "c1");
    // The children are the rows hidden behind their head, so the read asks for hidden rows, the
    // reverse of the list's own filter.
    EXPECT_EQ(sent[0].param("conversation_hidden.eq"), "true");

    w.gw.clear_log();
    // A page with no heads needs no children, so the answer is empty without a request.
    EXPECT_TRUE(conversation_children(w.remote, {feed_row("x")}, catalog)->empty());
    EXPECT_EQ(w.gw.request_count(), 0u);
}

TEST(GroupByWork, ItemsOfOneWorkMergeUnderTheFirst) {
    // Links map an e-mail id to its work. Neither q nor k has one: q reaches w2 through its
    // related r, and k stays without a work.
    Links links = {{"a", "w1"}, {"c", "w1"}, {"r", "w2"}, {"x", "w1"}, {"d", "w1"}};
    // The work's own list adds x, which is not on the page, and repeats c, which is. The copy of c
    // must not be listed twice.
    WorkMap works = {{"w1", {item("x", "2024-05-09T00:00:00Z"), item("c", "2024-05-01T00:00:00Z")}}};
    Rows page = {item("a", "2024-05-05T00:00:00Z", {{"relatedEmails", json::array({item("d", "2024-05-06T00:00:00Z")})}}),
                 item("b", "2024-05-04T00:00:00Z", {{"relatedEmails", json::array()}}),
                 item("c", "2024-05-03T00:00:00Z", {{"relatedEmails", json::array({item("k", "bad")})}}),
                 item("q", "2024-05-02T00:00:00Z", {{"relatedEmails", json::array({item("r", "2024-05-02T00:00:00Z")})}})};
    auto out = group_by_work(page, links, works);
    // Item a is the first of w1 on the page and keeps its place. Item c belongs to the same work,
    // so it leaves the top level and moves under a.
    ASSERT_EQ(ids(json(out)), (std::vector<std::string>{"a", "b", "q"}));
    // The related items of a and c, c itself and the work's e-mails form one list, newest first: x
    // of May 9, d of May 6, c, and last k with its unreadable time.
    EXPECT_EQ(ids(out[0]["relatedEmails"]), (std::vector<std::string>{"x", "d", "c", "k"}));
    // The count is the head plus its four related items, so it includes k, which came along with c
    // but has no work.
    EXPECT_EQ(out[0]["work"], json({{"emailCount", 5}, {"id", "w1"}}));
    EXPECT_EQ(out[0]["relatedEmails"][0]["work"], json({{"emailCount", 1}, {"id", "w1"}}));
    EXPECT_TRUE(out[0]["relatedEmails"][3]["work"].is_null());  // k belongs to no work
    // The list is flat: what was related to c now stands beside it, so c no longer carries a list
    // of its own.
    EXPECT_FALSE(out[0]["relatedEmails"][2].contains("relatedEmails"));
    EXPECT_TRUE(out[1]["work"].is_null());
    EXPECT_EQ(out[2]["work"]["id"], "w2");  // through its related e-mail
}

}  // namespace
}  // namespace tidepost::inbox::grouping

// Shaping a feed row into an inbox item, the local lookups it joins, the
// caller's read states, the soft work-link read, the side threads and the
// small row helpers.
#include "inbox/items.hpp"

#include "core/util.hpp"
#include "fixture.hpp"
#include "inbox/side.hpp"
#include "support/api_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tidepost::inbox::items {
namespace {

using nlohmann::json;
using testing::World;

TEST(ShapeItem, KeysAndFallbacks) {
    Lookups l;
    l.mailbox_emails["mb-1"] = "me@x.com";
    // The local state and the local preview both contradict the row below, so the result shows
    // which side is used.
    l.read_states["e1"] = false;
    l.previews["e1"] = "";
    // Several values have the wrong shape on purpose: text where a boolean belongs, labels with
    // spaces, an empty one and a repeat, and a score written as text.
    json row = {{"email_id", "e1"}, {"mailbox_id", "mb-1"}, {"body_preview", "server"}, {"is_read", true},
                {"has_attachments", "yes"}, {"ai_labels", {"a", " a ", "", "b"}}, {"importance_score", "0.75"},
                {"conversation_id", "c1"}, {"conversation_latest_at", "2024-05-01T00:00:00Z"}, {"ai_summary", "s"}};
    auto item = shape_item(row, l);
    EXPECT_EQ(item["bodyPreview"], "");  // an empty local preview wins
    EXPECT_EQ(item["isRead"], false);    // the caller's own state wins
    EXPECT_EQ(item["mailboxEmail"], "me@x.com");
    // Only a real boolean counts, so the text "yes" becomes false.
    EXPECT_EQ(item["hasAttachments"], false);
    // Labels are trimmed first and compared afterwards, so " a " is a repeat of "a"; the empty one
    // is dropped.
    EXPECT_EQ(item["labels"], json({"a", "b"}));
    EXPECT_EQ(item["importanceScore"], 0.75);
    // The row has neither a count nor a run id, so the conversation is given a count of 1 and a
    // null run.
    EXPECT_EQ(item["conversation"], json({{"emailCount", 1}, {"id", "c1"}, {"runId", nullptr}}));
    EXPECT_EQ(item["ai"]["summary"], "s");
    for (const char* k : {"finance", "workflow", "mailWorkflow", "work", "subject"}) EXPECT_TRUE(item[k].is_null()) << k;
    // Columns missing from the row still have their key in the item, with null. A key added to the
    // item or taken from it changes this count.
    EXPECT_EQ(item.size(), 29u);

    // This row has no id, no read state and an unknown mailbox, so each fallback is used. With no
    // local preview the row's own is taken, and a conversation id without a latest time does not
    // make a conversation.
    auto bare = shape_item(json{{"body_preview", "p"}, {"conversation_id", "c"}, {"mailbox_id", "gone"}}, l);
    EXPECT_EQ(bare["id"], "");
    EXPECT_EQ(bare["bodyPreview"], "p");
    EXPECT_EQ(bare["isRead"], false);
    EXPECT_EQ(bare["mailboxEmail"], "未知邮箱");
    EXPECT_TRUE(bare["conversation"].is_null());

    // NaN and inf can be read as floating-point numbers, but JSON has no way to write them, so
    // they become null. A boolean is not taken as a number either.
    for (const auto& [in, out] : std::vector<std::pair<json, json>>{{"80", 80.0}, {3, 3}, {"NaN", nullptr}, {"inf", nullptr},
                                                                    {"x", nullptr}, {true, nullptr}, {json::object(), nullptr}}) {
        auto s = shape_item(json{{"importance_score", in}}, l)["importanceScore"];
        EXPECT_EQ(s, out) << in;
        // The json comparison treats 80 and 80.0 as equal, so the number type needs its own check.
        if (in == "80") { EXPECT_TRUE(s.is_number_float()); }
    }
}

TEST(LocalLookups, MailboxesAndPreviewsInChunks) {
    testsupport::TempDir dir{"inbox-lookups"};
    auto state = testsupport::make_state(dir.path());
    auto conn = state.db.conn();
    ASSERT_TRUE(conn);
    const auto now = core::util::now_iso();
    ASSERT_TRUE(conn->execute("INSERT INTO mailbox_connections (id, email, status, created_at, updated_at) VALUES "
                              "('mb-1', 'a@x.com', 'paused', ?1, ?1)", now));
    std::vector<json> rows;
    for (int i = 0; i < 1100; ++i) {
        auto id = "m" + std::to_string(i);
        rows.push_back({{"email_id", id}});
        // Only rows 7, 507, 1007 and 1099 are stored. The first three lie 500 apart, so a lookup
        // that handled just the first part of the 1100 ids would miss some of them.
        if (i % 500 != 7 && i != 1099) continue;
        // The loop index also serves as uid, which gives each stored message a different one
        // within the same folder.
        ASSERT_TRUE(conn->execute("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, created_at, "
                                      "body_preview) VALUES (?1, 'mb-1', 'INBOX', 1, ?2, ?3, ?3, ?4)",
                                      id, i, now, i == 1099 ? std::optional<std::string>() : std::optional(std::string("local ") + id)));
    }
    // These are pointers into rows, so the vector must be complete before this loop: adding a row
    // later could move its elements and leave the pointers dangling.
    std::vector<const json*> refs;
    for (const auto& r : rows) refs.push_back(&r);
    auto l = local_lookups(*conn, {{"m1", true}}, refs);
    ASSERT_TRUE(l) << l.error().message;
    // The mailbox is paused and its address is still found, as old e-mails need it for display.
    EXPECT_EQ(l->mailbox_emails.at("mb-1"), "a@x.com");
    EXPECT_EQ(l->previews.size(), 3u);  // 7, 507, 1007; the null preview is not taken
    EXPECT_EQ(l->previews.at("m1007"), "local m1007");
    // The read states are not looked up here. The caller passes them in, and they are carried over
    // into the result.
    EXPECT_TRUE(l->read_states.at("m1"));
}

TEST(ReadStates, ChunksOfAHundredAndOnlyBooleans) {
    World w;
    std::vector<std::string> ids;
    // At a hundred ids a request, 250 ids need three: 100, 100 and 50.
    for (int i = 0; i < 250; ++i) ids.push_back("e" + std::to_string(i));
    // Only e1 may appear in the result: the state of e2 is text instead of a boolean, and the one
    // of e3 belongs to another profile.
    w.gw.seed("email_read_states", {{{"email_message_id", "e1"}, {"profile_id", "p-ann"}, {"is_read", true}},
                                    {{"email_message_id", "e2"}, {"profile_id", "p-ann"}, {"is_read", "yes"}},
                                    {{"email_message_id", "e3"}, {"profile_id", "p-bob"}, {"is_read", true}}});
    auto states = read_states(w.remote, ids);
    ASSERT_TRUE(states);
    EXPECT_EQ(*states, (std::map<std::string, bool, std::less<>>{{"e1", true}}));
    EXPECT_EQ(w.reads("email_read_states").size(), 3u);
    w.gw.clear_log();
    // An empty id list is answered without a request.
    EXPECT_TRUE(read_states(w.remote, {})->empty());
    EXPECT_EQ(w.gw.request_count(), 0u);
}

TEST(Helpers, SoftLinksThreadsAndNames) {
    testsupport::log_text();
    // The length of the log so far is the starting point, so the check below sees only what the
    // next call adds.
    auto before = testsupport::log_text();
    // Links are an extra to the list, so a failed read becomes an empty map and a line in the log
    // instead of an error for the caller.
    EXPECT_TRUE(links_or_none(std::unexpected(api::http::ApiError(502, "连不上"))).empty());
    EXPECT_NE(testsupport::log_text().substr(before.size()).find("[INBOX] 读邮件所属工作失败：连不上"), std::string::npos);

    // The function throws on the side thread. The exception has to be turned into an error there
    // or at the join, because one that leaves a thread's function ends the whole program.
    Side<int> crashing([]() -> std::expected<int, api::http::ApiError> { throw std::runtime_error("boom"); });
    auto crashed = joined(crashing, "读组织时区");
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error().status, 500);
    // The message is made from the name given to joined, and the exception's own text "boom" is
    // not passed on.
    EXPECT_EQ(crashed.error().message, "读组织时区崩溃了");
    EXPECT_FALSE(crashed.error().code);
    Side<int> fine([]() -> std::expected<int, api::http::ApiError> { return 7; });
    EXPECT_EQ(joined(fine, "x").value(), 7);

    // Work w2 is linked twice but listed once, and the result is sorted by work id, not by e-mail.
    EXPECT_EQ(distinct_works({{"e1", "w2"}, {"e2", "w1"}, {"e3", "w2"}}), (std::vector<std::string>{"w1", "w2"}));
    const json archived = {{"history_archived", true}};
    // The archive name needs all three: the state no_action, the archived flag in the row, and the
    // last argument. The next two lines each take one of them away and get the plain name.
    EXPECT_EQ(state_name("no_action", archived, true), "历史归档");
    EXPECT_EQ(state_name("no_action", archived, false), "无需处理");
    EXPECT_EQ(state_name("no_action", json::object(), true), "无需处理");
    // A state that is not known is shown as it is, and the capital letter makes this one unknown.
    // A missing state is shown as a dash.
    EXPECT_EQ(state_name("Done", archived, true), "Done");
    EXPECT_EQ(state_name(std::nullopt, archived, true), "—");
    EXPECT_EQ(state_name("snoozed", archived, true), "延后");
}

TEST(Helpers, RowFiltersAndIdLists) {
    // An empty alert_id is still a text, so row a is removed, while null counts as no alert and
    // row b stays. The numeric email_id gives no page id.
    Rows rows = {{{"email_id", "a"}, {"alert_id", ""}}, {{"email_id", "b"}, {"alert_id", nullptr}}, {{"email_id", 5}}};
    without_alert_rows(rows);
    EXPECT_EQ(page_ids(rows), std::vector<std::string>{"b"});

    // A head needs a latest time and must have no run id: c2 fails the first condition and c3 the
    // second.
    Rows heads = {{{"conversation_id", "c1"}, {"conversation_latest_at", "t"}},
                  {{"conversation_id", "c2"}, {"conversation_latest_at", nullptr}},
                  {{"conversation_id", "c3"}, {"conversation_latest_at", "t"}, {"conversation_run_id", "r"}}};
    EXPECT_EQ(conversation_heads(heads), std::vector<std::string>{"c1"});
    // Five items go in and three come out, as many as one item without an id, one x and one y.
    EXPECT_EQ(unite_related({json::object(), {{"id", "x"}}}, {json::object(), {{"id", "x"}}, {{"id", "y"}}}).size(), 3u);
    // Both e-mails are linked to the work, but a is already at hand, so only b still has to be
    // read.
    EXPECT_EQ(missing_ids({{"a", "w"}, {"b", "w"}}, {"a"}), std::vector<std::string>{"b"});

    // The first row goes because its label is visible to p-bob alone and the viewer is p-ann. A
    // row without labels has nothing to restrict it and stays.
    Rows seen = {{{"ai_labels", {"secret"}}}, {{"ai_labels", {"open"}}}, json::object()};
    visible_rows(seen, {testing::label("secret", std::nullopt, {"p-bob"}), testing::label("open")}, "p-ann");
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace tidepost::inbox::items

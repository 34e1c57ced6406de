// The sample picker through the local API against the stand-in (recent
// mail, search, a label's mail, the chosen ids, the backfill window's
// "old" mark) and the sample readers drafting uses: the chosen e-mails,
// the label samples handed to the model and the samples recorded in a
// definition.
#include "scenes/samples.hpp"

#include "scene_world.hpp"

#include <set>

namespace tidepost::scenes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json label_row(std::string key, std::string name, std::string visibility = "everyone",
               std::vector<std::string> viewers = {}) {
    return {{"id", "l-" + key},     {"organization_id", fixture::kOrg},     {"team_id", fixture::kTeam},
            {"key", key},           {"name", name},                 {"description", name + "的邮件"},
            {"examples", "样例"},   {"enabled", true},              {"visibility", visibility},
            {"visible_profile_ids", viewers}};
}

// Keeps the order of the answer, so a caller can check the sorting as well as the content. Each
// item must carry a text "id".
std::vector<std::string> ids_of(const json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["id"].get<std::string>());
    return out;
}

// Each test starts signed in as a plain member; a test that needs another role enters the space
// again on top of that.
class Samples : public fixture::SceneWorld {
protected:
    void SetUp() override { enter_as("member"); }
    // 45 e-mails, fixture::mail_id(1) the newest; fixture::mail_id(1) is deleted.
    void seed_recent() {
        std::vector<json> rows;
        // Mail n is n minutes old. Of the 45, mail 1 is deleted, which leaves 44, four more than
        // the picker lists, so mails 42 to 45 must drop off.
        for (int n = 1; n <= 45; ++n) rows.push_back(email(n, "bills@acme.example", fmt::format("账单 {}", n), n * 1min));
        rows[0]["deleted_at"] = core::util::now_iso();
        world.gw.seed("email_messages", rows);
    }
    // `ok` throws when the route refuses, so tests that expect a refusal use `call` instead.
    json picker(const std::string& query = "") { return ok("GET", "user-scenes/samples" + query); }
};

TEST_F(Samples, RecentMailSearchAndChosenIds) {
    seed_recent();
    // At three hours this mail is older than all of the seeded 45, so it is never among the 40
    // newest and can turn up only through a search.
    world.gw.seed("email_messages", {email(90, "Paul <paul@shop.example>", "Your Order 100% shipped", 3h)});
    std::vector<std::string> newest;
    for (int n = 2; n <= 41; ++n) newest.push_back(fixture::mail_id(n));

    struct Case {
        // Written percent-encoded as in a URL: %25 is "%", %5C a backslash, %20 a space. A search
        // that has nothing left after cleaning gives the plain list, not an empty one.
        std::string query;
        std::vector<std::string> items;   // empty: the 40 newest
        // The chosen mails come back beside the list and do not change it. An id that does not
        // qualify is left out without failing the request: 3, " 4" and 5 give 3 and 5, because the
        // blank before the second id is not trimmed.
        std::vector<std::string> picked;
    } cases[] = {
        {"", newest, {}},
        {"?q=%25_%5C%20%20%25", newest, {}},  // nothing left to search for
        {"?q=ORDER%20100", {fixture::mail_id(90)}, {}},                       // lower-cased, "%" dropped
        {"?q=paul%40shop", {fixture::mail_id(90)}, {}},                       // the sender is searched too
        {"?ids=" + fixture::mail_id(3) + ",%20" + fixture::mail_id(4) + "," + fixture::mail_id(5), newest, {fixture::mail_id(3), fixture::mail_id(5)}},
        {"?ids=" + fixture::mail_id(1) + ",abc," + fixture::mail_id(2), newest, {fixture::mail_id(2)}},  // deleted, malformed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto answer = picker(c.query);
        EXPECT_EQ(ids_of(answer["items"]), c.items);
        auto picked = ids_of(answer["picked"]);
        // Compared as sets, so the order of "picked" is left open, while the order of "items" is
        // checked above.
        EXPECT_EQ(std::set(picked.begin(), picked.end()), std::set(c.picked.begin(), c.picked.end()));
        EXPECT_EQ(answer["days"], 30);
    }
    // Mail 1 is deleted, so the first item is mail 2, hence "Sender 2".
    const json first = picker()["items"][0];
    EXPECT_EQ(first["senderAddress"], "bills@acme.example");
    EXPECT_EQ(first["senderName"], "Sender 2");
    EXPECT_EQ(first["old"], false);
}

TEST_F(Samples, ElevenIdsAskForTen) {
    seed_recent();
    std::string ids;
    // Ids 2 to 12 are eleven. The first ten in the order asked, 2 to 11, are kept and 12 is
    // dropped.
    for (int n = 2; n <= 12; ++n) ids += (ids.empty() ? "" : ",") + fixture::mail_id(n);
    world.gw.clear_log();
    auto answer = picker("?ids=" + ids);
    EXPECT_EQ(answer["picked"].size(), 10u);
    std::set<std::string> picked;
    for (const auto& p : answer["picked"]) picked.insert(p["id"].get<std::string>());
    EXPECT_FALSE(picked.contains(fixture::mail_id(12)));
}

TEST_F(Samples, LabelMail) {
    // "c_secret" can be seen by profile-bob only, and the signed-in profile is another one, so
    // mail carrying it must stay hidden from her even under a label she can see.
    world.gw.seed("email_labels", {label_row("c_bill", "账单"), label_row("c_secret", "机密", "members", {"profile-bob"}),
                                   label_row("cxbill", "别的")});
    std::vector<json> rows;
    for (int n = 1; n <= 12; ++n) {
        auto e = email(n, "bills@acme.example", fmt::format("账单 {}", n), n * 1min);
        // Mails 1 to 3 carry the hidden label too. Taking ten first and hiding afterwards would
        // leave only 4 to 10, seven mails instead of ten.
        e["ai_labels"] = n <= 3 ? json{"c_bill", "c_secret"} : json{"c_bill"};
        rows.push_back(e);
    }
    // Two hours old, so it sorts behind the twelve and fills the tenth place after mails 4 to 12.
    auto wildcard = email(20, "x@acme.example", "别的", 2h);
    wildcard["ai_labels"] = {"cxbill"};
    rows.push_back(wildcard);
    world.gw.seed("email_messages", rows);

    // the label wins over the search; the hidden three go before the ten are taken; "_" is the
    // server's one-character wildcard, so "c_bill" also finds the "cxbill" mail (harmless: real
    // keys are "c_" and letters and digits)
    auto answer = picker("?labelKey=c_bill&q=zzz");
    std::vector<std::string> expected;
    for (int n = 4; n <= 12; ++n) expected.push_back(fixture::mail_id(n));
    expected.push_back(fixture::mail_id(20));
    EXPECT_EQ(ids_of(answer["items"]), expected);

    // A hidden label and an unknown one get the same status and text, so the answer does not tell
    // that a hidden label exists.
    for (std::string key : {"c_secret", "c_nothing"}) {
        auto refused = call("GET", "user-scenes/samples?labelKey=" + key);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, 404);
        EXPECT_EQ(refused.error().message, "这个分类不存在或你看不到");
    }
}

TEST(SampleItem, OldAgainstTheWindowStart) {
    const auto start = std::chrono::system_clock::now() - 30 * 24h;
    const auto at = [&](auto t) { return json{{"id", "x"}, {"received_at", core::util::iso_millis(t)}}; };
    // The row's text holds milliseconds only, so the start is cut to the same precision. With a
    // start of .123456 s, a row written as .123 would fall before it and the first case would
    // fail.
    const auto start_ms = std::chrono::time_point_cast<std::chrono::milliseconds>(start);
    struct Case {
        const char* what;
        json row;
        // The start itself still belongs to the window. A time that is missing or cannot be read
        // counts as old instead of raising an error, and the last three rows show that a missing
        // id is tolerated too.
        bool old;
    } cases[] = {
        {"exactly at the start", at(start_ms), false},
        {"1 ms before", at(start_ms - 1ms), true},
        {"a day after", at(start_ms + 24h), false},
        {"unparsable", {{"received_at", "yesterday"}}, true},
        {"not a text", {{"received_at", 5}}, true},
        {"absent", json::object(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(samples::sample_item(c.row, "id", start_ms)["old"], c.old);
    }
}

TEST_F(Samples, OldMailThroughThePicker) {
    // One day on either side of the 30-day start, so the time that passes during the test cannot
    // move a mail across it. Both mails are listed: the mark does not filter.
    world.gw.seed("email_messages", {email(1, "a@acme.example", "新", 29 * 24h), email(2, "a@acme.example", "旧", 31 * 24h)});
    auto items = picker()["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["old"], false);
    EXPECT_EQ(items[1]["old"], true);
}

TEST_F(Samples, ChosenEmailsAndLabelSamples) {
    world.gw.seed("email_labels", {label_row("c_bill", "账单")});
    auto long_body = std::string(900, 'x');
    auto a = email(1, "bills@acme.example", "一月账单", 1h);
    a["ai_labels"] = {"c_bill"};
    a["body_text"] = long_body;
    auto b = email(2, "bills@acme.example", "二月账单", 2h);
    b["ai_labels"] = {"c_bill"};
    b["sender_name"] = "";
    world.gw.seed("email_messages", {a, b});
    auto r = remote();

    // Only the first id is well formed: the second has a leading blank and the third is no id.
    // Both are skipped, and the one row comes back with its body uncut.
    auto rows = samples::sample_emails(r, {fixture::mail_id(1), " " + fixture::mail_id(2), "nope"});
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["body_text"], long_body);
    world.gw.clear_log();
    auto none = samples::sample_emails(r, {"nope"});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // With no well-formed id left, the answer is an empty list without asking the server.
    EXPECT_EQ(world.gw.request_count(), 0u);

    auto catalog = labels::catalog::load_catalog(r);
    ASSERT_TRUE(catalog);
    world.gw.clear_log();
    auto shown = samples::classified_samples(r, *catalog, "c_bill");
    ASSERT_TRUE(shown) << shown.error().message;
    ASSERT_EQ(shown->size(), 2u);
    EXPECT_EQ((*shown)[0]["sender"], "Sender 1 <bills@acme.example>");
    // The 900 characters are cut to 800 here, unlike in `sample_emails`. Mail 2 was seeded without
    // a "body_text", so its preview stands in below.
    EXPECT_EQ((*shown)[0]["body"], std::string(800, 'x'));
    EXPECT_EQ((*shown)[1]["sender"], "bills@acme.example");  // an empty name shows the address alone
    EXPECT_EQ((*shown)[1]["body"], "preview 2");
    EXPECT_EQ(world.gw.log_for(world.gw.table_path("email_messages")).size(), 1u);  // one body read
}

TEST(SampleRequest, FirstTextsAndRecordedSamples) {
    json ids = json::array();
    for (int n = 0; n < 12; ++n) ids.push_back(fixture::mail_id(n));
    // The number in front must not use up a place: it is dropped first, then ten of the twelve ids
    // are kept, starting with mail 0.
    ids.insert(ids.begin(), 5);
    auto req = samples::sample_request({{"emailIds", ids}, {"senderAddresses", "a@b.example"}});
    EXPECT_EQ(req.email_ids.size(), 10u);
    EXPECT_EQ(req.email_ids.front(), fixture::mail_id(0));
    // A bare text where a list is expected gives an empty list, not a list of one.
    EXPECT_TRUE(req.sender_addresses.empty());

    const std::vector<json> rows = {{{"id", fixture::mail_id(1)}, {"sender_address", "Bills@Acme.example"}, {"sender_name", "Acme"}},
                                    {{"id", 7}, {"sender_address", "me@gmail.com"}}};
    // Both "old" lists are replaced, not extended. Senders from the rows come first with their
    // address lower-cased, then the typed ones, split into name and address. The row whose id is a
    // number leaves no trace in either list.
    json recorded = samples::with_samples({{"senders", {"old"}}, {"sampleEmailIds", {"old"}}}, rows,
                                          {"Ops <ops@acme.example>"});
    EXPECT_EQ(recorded["sampleEmailIds"], json({fixture::mail_id(1)}));
    EXPECT_EQ(recorded["senders"], json({{{"address", "bills@acme.example"}, {"name", "Acme"}},
                                         {{"address", "ops@acme.example"}, {"name", "Ops"}}}));
    // A definition that is not an object is handed back unchanged.
    EXPECT_EQ(samples::with_samples(json::array(), rows, {}), json::array());
}

TEST_F(Samples, ViewerIsRefused) {
    // `SetUp` has already filled `space` and signed in, so a copy with another role is entered
    // instead of signing in and seeding the team a second time.
    testsupport::SpaceSpec viewer = space;
    viewer.role = "viewer";
    testsupport::enter(world.state, viewer);
    auto refused = call("GET", "user-scenes/samples");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 403);
}

}  // namespace
}  // namespace tidepost::scenes

// The notification list against the stand-in: the reading of the list's
// "after" moment and what reaches the server, the mark-read bodies, the
// scope queries of the personal space and of a team space (merging, rows of
// others left out by the server's row rule), marking read, and the tray
// count that follows every successful count and no failed one.
#include "feed/notifications.hpp"

#include "core/unread.hpp"
#include "core/util.hpp"
#include "support/gateway_notifications.hpp"
#include "support/mail_space.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace tidepost::feed::notifications {
namespace {

using nlohmann::json;
namespace ts = testsupport;

// Accepted moments come back in one form, with "T" between date and time and the zone as "Z" or
// with a colon, so "+0800" and "+08" both become "+08:00". The clock time is not moved to UTC and
// the fraction keeps its digits, at most six. Whatever else is given yields nothing, not an error.
TEST(NotificationAfter, ReadsTheMomentOrNothing) {
    const struct {
        std::string text;
        std::optional<std::string> moment;
    } cases[] = {
        {"2024-05-01T08:00:00Z", "2024-05-01T08:00:00Z"},
        {"2024-05-01 08:00:00+0800", "2024-05-01T08:00:00+08:00"},
        {"2024-05-01T08:00:00.123+08", "2024-05-01T08:00:00.123+08:00"},
        {"2024-05-01T08:00:00.123456-05:30", "2024-05-01T08:00:00.123456-05:30"},
        {"2024-05-01T08:00:00", std::nullopt},                  // no zone
        {"2024-05-01T08:00:00.1234567Z", std::nullopt},         // fraction of 7 digits
        {"2024-05-01T08:00:00.Z", std::nullopt},                // "." alone
        {"2024-05-01T08:00:00＋08:00", std::nullopt},            // not ASCII
        {"2024-05-01T08:00:00Z后", std::nullopt},
        {"yesterday", std::nullopt},
        {"2024-05-01X08:00:00Z", std::nullopt},
        {"2024-05-01T08:00:00+8", std::nullopt},
        {"2024-05-01T08:00:00+080", std::nullopt},
        {"2024-05-01T08:00:00+08:0", std::nullopt},
        {"2024-05-01T08:00:00+ab", std::nullopt},
        {"2024-05-01T08:00:00ZZ", std::nullopt},
        {"2024-13-01T08:00:00Z", std::nullopt},                 // no such month
        {"2024-05-01T08:00:00 08:00", std::nullopt},            // a "+" the address turned into a blank
    };
    for (const auto& c : cases) EXPECT_EQ(after_moment(c.text), c.moment) << c.text;
}

// Wraps a body as it stands, malformed JSON included, so that read_target does the judging. The
// result of from_http is dereferenced without a check, so this suits just requests that it
// accepts.
api::http::Req body_request(std::string body) {
    api::http::Request r{"POST", "/api/notifications/read", {}, std::move(body)};
    return std::move(*api::http::Req::from_http(std::move(r)));
}

// Pads n to 12 digits, so uuid(7) ends in 000000000007 and different numbers give different ids.
// The text is 36 characters and fits the buffer with its terminator. A negative n would put a
// minus sign in the last group and is not a usable id.
std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

TEST(NotificationReadBody, AllOrOneToAHundredDistinctIds) {
    // The range is half open: ids(0, 100) holds 100 ids and ids(0, 101) one more than is allowed.
    auto ids = [](int from, int to) {
        json out = json::array();
        for (int i = from; i < to; ++i) out.push_back(uuid(i));
        return out;
    };
    // 101 entries but 100 distinct ids. The body is accepted, so repeats must be dropped before
    // the limit is applied.
    auto hundred_and_a_repeat = ids(0, 100);
    hundred_and_a_repeat.push_back(uuid(7));
    // Just the JSON value true selects all, and the ids are then not even checked, as the "x" in
    // the first row shows. With another value of "all" the ids decide: {2, 1, 2} becomes {2, 1},
    // keeping the order of first appearance. One bad id refuses the whole list.
    const struct {
        std::string body;
        std::optional<ReadTarget> target;  // none: 400
    } cases[] = {
        {R"({"all": true, "ids": ["x"]})", ReadTarget{true, {}}},
        {R"({"all": true})", ReadTarget{true, {}}},
        {R"({"all": "true"})", std::nullopt},
        {json{{"all", "true"}, {"ids", {uuid(1)}}}.dump(), ReadTarget{false, {uuid(1)}}},
        {json{{"all", false}, {"ids", {uuid(2), uuid(1), uuid(2)}}}.dump(), ReadTarget{false, {uuid(2), uuid(1)}}},
        {json{{"ids", ids(0, 100)}}.dump(), ReadTarget{false, ids(0, 100).get<std::vector<std::string>>()}},
        {json{{"ids", hundred_and_a_repeat}}.dump(), ReadTarget{false, ids(0, 100).get<std::vector<std::string>>()}},
        {json{{"ids", ids(0, 101)}}.dump(), std::nullopt},
        {R"({"ids": []})", std::nullopt},
        {json{{"ids", {uuid(1), "not-a-uuid"}}}.dump(), std::nullopt},
        {json{{"ids", {"{" + uuid(1) + "}"}}}.dump(), std::nullopt},
        {json{{"ids", {uuid(1), 5}}}.dump(), std::nullopt},
        {json{{"ids", uuid(1)}}.dump(), std::nullopt},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_target(body_request(c.body));
        if (!c.target) {
            // The error may be read only when there is no value, so this has to stop the test
            // before the next two lines.
            ASSERT_FALSE(got) << c.body;
            EXPECT_EQ(got.error().status, 400);
            EXPECT_EQ(got.error().message, "请求参数不正确");
            continue;
        }
        ASSERT_TRUE(got) << c.body;
        EXPECT_EQ(got->all, c.target->all) << c.body;
        EXPECT_EQ(got->ids, c.target->ids) << c.body;
    }
}

// Ann signed in to a team space or to her personal space, with rows of her
// own in both, of the organisation without a team, of another team, and of
// another profile.
class NotificationList : public ::testing::TestWithParam<bool> {
protected:
    ts::SignedInWorld world;
    ts::SpaceSpec space;
    // Ids of the seeded rows that tests ask for by name. The row titled "older" is not kept, since
    // it is checked by title or by count.
    std::string in_space, no_team, no_date, other_team, others;

    // The parameter picks the space: true is personal, false a team. Six unread rows are seeded,
    // of which the personal space shows four and the team space three. The rows are not added in
    // date order, so an answer in the order of insertion would fail.
    void SetUp() override {
        space.personal = GetParam();
        ts::sign_in_to(world, space);
        const std::string org = space.organization_id;
        in_space = add("2024-05-01T09:00:00.000Z", {{"team_id", space.team_id}, {"title", "in space"}});
        no_team = add("2024-05-01T10:00:00.000Z", {{"team_id", nullptr}, {"title", "no team"}});
        // A row without a date must sort last and drops out when a moment is asked for.
        no_date = add(nullptr, {{"team_id", space.team_id}, {"title", "no date"}});
        add("2024-04-30T23:00:00.000Z", {{"team_id", space.team_id}, {"title", "older"}});
        // This row and the next are the two newest, so if either leaked into a list it would stand
        // at the top.
        other_team = add("2024-05-01T11:00:00.000Z", {{"team_id", "55555555-5555-4555-8555-555555555555"}});
        others = add("2024-05-01T12:00:00.000Z", {{"team_id", space.team_id}, {"profile_id", "profile-bob"}});
        // The tests count requests in this log, so the ones made while signing in must be gone
        // first.
        world.gw.clear_log();
        // A number that no count over these rows can give, so a tray count left untouched is told
        // apart from one written anew.
        core::unread::set(12345);
    }
    // Fills in what the tests do not vary. The profile is set just when the row names none, which
    // lets one row belong to Bob; the other fields set here replace what the row holds. A null
    // moment stores a row without a date.
    std::string add(json created, json row) {
        row["created_at"] = std::move(created);
        if (!row.contains("profile_id")) row["profile_id"] = "profile-ann";
        row["organization_id"] = space.organization_id;
        row["kind"] = "work_reminder";
        row["body"] = "b";
        row["link"] = "/dashboard";
        return ts::add_notification(world.gw, std::move(row));
    }
    // The query is appended as it stands, so it must bring its own "?". On a failure the error is
    // reported and an empty value returned.
    json get(const std::string& query = "") {
        auto r = list(world.state, ts::SignedInWorld::request("GET", "notifications" + query));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? r->as_json()->value : json();
    }
    std::vector<std::string> titles(const json& answer) {
        std::vector<std::string> out;
        for (const auto& item : answer["items"]) out.push_back(item["title"].get<std::string>());
        return out;
    }
    // Dereferenced without a check: it needs the sign-in done in SetUp.
    account::remote::Remote remote() { return *account::remote::connect(world.state); }
    std::vector<json> unread_rows() { return world.gw.select("notifications", {{"read_at.is", "null"}}); }
};

TEST_P(NotificationList, ListsTheCallersScopesNewestFirst) {
    auto answer = get();
    // The personal space joins two scopes, the rows of its team and those without one. "no team"
    // at 10:00 comes before "in space" at 09:00 though they come from different reads, so the rows
    // are sorted after joining.
    if (GetParam()) {
        EXPECT_EQ(titles(answer), (std::vector<std::string>{"no team", "in space", "older", "no date"}));
        EXPECT_EQ(answer["unreadCount"], 4);
        EXPECT_EQ(world.gw.log_for(world.gw.table_path("notifications")).size(), 4u);  // two reads, two counts
    } else {
        EXPECT_EQ(titles(answer), (std::vector<std::string>{"in space", "older", "no date"}));
        EXPECT_EQ(answer["unreadCount"], 3);
        EXPECT_EQ(world.gw.log_for(world.gw.table_path("notifications")).size(), 2u);
    }
    EXPECT_EQ(core::unread::UNREAD.load(), answer["unreadCount"].get<std::uint64_t>());
    // In the personal space "no team" is the first item, which puts the row looked for at index 1.
    const auto& first = answer["items"][GetParam() ? 1 : 0];
    EXPECT_EQ(first, (json{{"id", in_space}, {"kind", "work_reminder"}, {"title", "in space"}, {"body", "b"},
                           {"link", "/dashboard"}, {"read", false}, {"createdAt", "2024-05-01T09:00:00.000Z"}}));
    auto server_time = answer["serverTime"].get<std::string>();
    EXPECT_TRUE(core::util::parse_rfc3339(server_time));
    // The length of a moment with milliseconds and "Z", such as 2024-05-01T09:00:00.000Z.
    EXPECT_EQ(server_time.size(), 24u);
    EXPECT_EQ(server_time.back(), 'Z');
}

TEST_P(NotificationList, AfterFiltersOnTheServerWithItsPlusEncoded) {
    // Decoded, this is 16:30:00.5 at +08:00, or 08:30:00.5 UTC. The rows of 09:00 and 10:00 UTC
    // are later and stay; the one of the evening before and the one without a date go.
    auto answer = get("?after=2024-05-01%2016:30:00.5%2B0800");
    const std::vector<std::string> want =
        GetParam() ? std::vector<std::string>{"no team", "in space"} : std::vector<std::string>{"in space"};
    EXPECT_EQ(titles(answer), want);
    auto reads = world.gw.log_for(world.gw.table_path("notifications"));
    std::size_t filtered = 0;
    for (const auto& r : reads) {
        // The count requests carry no moment and are skipped, so the unread count is not narrowed
        // by "after".
        if (!r.param("created_at.gt")) continue;
        ++filtered;
        EXPECT_EQ(*r.param("created_at.gt"), "2024-05-01T16:30:00.5+08:00");
        // The raw target is checked because a bare "+" in a query can be read as a blank, which
        // would spoil the zone.
        EXPECT_NE(r.target.find("%2B08"), std::string::npos) << r.target;
        EXPECT_EQ(r.param("limit"), "30");
        EXPECT_EQ(r.param("select"), "id,kind,title,body,link,read_at,created_at");
    }
    EXPECT_EQ(filtered, GetParam() ? 2u : 1u);

    world.gw.clear_log();
    // An unreadable moment is dropped and the full list answered, where a bad mark-read body gets
    // a 400.
    EXPECT_EQ(titles(get("?after=yesterday")).size(), GetParam() ? 4u : 3u);
    for (const auto& r : world.gw.log_for(world.gw.table_path("notifications"))) EXPECT_FALSE(r.param("created_at.gt"));
}

// Asks for five ids at once. Those outside the caller's scopes are left out silently and do not
// fail the call.
TEST_P(NotificationList, RowsByIdStayInTheCallersScopes) {
    auto rows = rows_by_id(remote(), {no_date, no_team, other_team, others, in_space}, "id,title");
    ASSERT_TRUE(rows);
    std::vector<std::string> found;
    for (const auto& r : *rows) found.push_back(r["id"].get<std::string>());
    std::sort(found.begin(), found.end());  // by id within each scope: no order asked
    std::vector<std::string> want{no_date, in_space};
    if (GetParam()) want.push_back(no_team);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);
    if (GetParam()) {
        // Looks at the rows as returned, because the ids in found have been sorted by now.
        EXPECT_EQ(rows->back()["id"], no_team);  // the second scope's rows come after
    }
}

TEST_P(NotificationList, ServerRowRuleHidesOtherProfilesEvenFromAForgedScope) {
    // Just the scope is changed; the access stays Ann's. The query then asks for Bob's rows, and
    // the server has to hold them back.
    auto forged = remote();
    forged.scope.profile_id = "profile-bob";
    auto rows = rows_in_scope(forged, 30, std::nullopt);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    // A write to a hidden row matches nothing, so it succeeds with an empty result. A caller must
    // look at the returned rows to know whether something was written.
    auto written = forged.update("notifications", server::serverdb::Query().filter("id", "eq", others),
                                 json{{"read_at", "2024-05-02T00:00:00.000Z"}});
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->empty());
    // Here the row is Ann's own and is found, but its new content would belong to Bob. That is
    // refused with an error, unlike the empty result above.
    auto moved = remote().update("notifications", server::serverdb::Query().filter("id", "eq", in_space),
                                 json{{"profile_id", "profile-bob"}});
    ASSERT_FALSE(moved);
    EXPECT_EQ(world.gw.select("notifications", {{"id.eq", in_space}})[0]["profile_id"], "profile-ann");
}

TEST_P(NotificationList, MarkReadByIdsMarksOnlyTheCallersUnreadRows) {
    auto r = mark_read(world.state, body_request(json{{"ids", {no_team, others, other_team, in_space}}}.dump()));
    ASSERT_TRUE(r) << r.error().message;
    // The personal space has four unread rows and loses two, the team space has three and loses
    // one, as "no team" lies outside it.
    const std::uint64_t left = 2;  // "older" and "no date" in both spaces
    EXPECT_EQ(r->as_json()->value, (json{{"success", true}, {"unreadCount", left}}));
    EXPECT_EQ(core::unread::UNREAD.load(), left);
    std::set<std::string> unread;
    for (const auto& row : unread_rows()) unread.insert(row["id"].get<std::string>());
    EXPECT_FALSE(unread.contains(in_space));
    EXPECT_TRUE(unread.contains(others));
    EXPECT_TRUE(unread.contains(other_team));
    // The same id is marked in the personal space and left alone in the team space.
    EXPECT_EQ(unread.contains(no_team), !GetParam());
    auto marked = world.gw.select("notifications", {{"id.eq", in_space}})[0]["read_at"];
    EXPECT_TRUE(marked.is_string() && core::util::parse_rfc3339(marked.get<std::string>()));
}

TEST_P(NotificationList, MarkAllLeavesOtherSpacesAndProfiles) {
    auto r = mark_read(world.state, body_request(R"({"all": true})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->as_json()->value["unreadCount"], 0);
    EXPECT_EQ(core::unread::UNREAD.load(), 0u);
    std::set<std::string> unread;
    for (const auto& row : unread_rows()) unread.insert(row["id"].get<std::string>());
    std::set<std::string> want{others, other_team};
    if (!GetParam()) want.insert(no_team);
    EXPECT_EQ(unread, want);
    auto patches = world.gw.log_for(world.gw.table_path("notifications"));
    // The log also holds the counting requests that follow the marking, so they are removed before
    // the writes are counted, one for each scope.
    std::erase_if(patches, [](const auto& l) { return l.method != "PATCH"; });
    ASSERT_EQ(patches.size(), GetParam() ? 2u : 1u);
    // The writes ask for unread rows alone, so a row read earlier keeps its first read moment.
    for (const auto& p : patches) EXPECT_EQ(p.param("read_at.is"), "null");
}

TEST_P(NotificationList, ABadBodyAsksTheServerNothing) {
    auto r = mark_read(world.state, body_request(R"({"ids": ["nope"]})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    // The body is judged before the server is asked, so a refused one costs no request.
    EXPECT_EQ(world.gw.request_count(), 0u);
    EXPECT_EQ(unread_rows().size(), 6u);
}

TEST_P(NotificationList, AFailedCountFailsTheAnswerAndLeavesTheTray) {
    // The fault hits GET alone, so in mark_read it is the count after the write that fails. It
    // must last through both calls below, and each of them must leave the tray at 12345.
    world.gw.inject({.method = "GET", .path = world.gw.table_path("notifications"), .times = 0,
                     .answer = ts::Answer::json({{"message", "down"}}, 500)});
    auto r = list(world.state, ts::SignedInWorld::request("GET", "notifications"));
    ASSERT_FALSE(r);
    EXPECT_EQ(core::unread::UNREAD.load(), 12345u);
    auto marked = mark_read(world.state, body_request(R"({"all": true})"));
    ASSERT_FALSE(marked);
    EXPECT_EQ(core::unread::UNREAD.load(), 12345u);
}

// Every test of the fixture runs twice, and the names show in the test's name which space failed.
INSTANTIATE_TEST_SUITE_P(Spaces, NotificationList, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Personal" : "Team"; });

}  // namespace
}  // namespace tidepost::feed::notifications

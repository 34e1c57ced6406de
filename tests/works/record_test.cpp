// The works pages' pure rules, as tables: the work view, the owner
// parameter, the list parameters in their check order, the paged list's
// segments, the todo order, summaries, the listed attachments, the due
// buckets and app order of the workbench, and the summaries route's ids.
#include "works/detail.hpp"
#include "works/list.hpp"
#include "works/people.hpp"
#include "works/record.hpp"
#include "works/summary.hpp"

#include "core/util.hpp"
#include "support/signed_in.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tidepost::works {
namespace {

using nlohmann::json;

// 2025-03-01T00:00:00Z
constexpr std::int64_t kNow = 1'740'787'200'000;

// Builds a GET request for "works?" plus the given text, so the tables below hold query strings in
// their encoded form: "%2B7" arrives as "+7" and a bare "+" as a space. An empty text gives the
// request without parameters.
api::http::Req query(std::string text) { return testsupport::SignedInWorld::request("GET", "works?" + text); }

TEST(WorkView, OverdueAtTheEdgesAndForEveryOffset) {
    struct Case {
        // Status and due are json rather than strings so that a row can carry null, as a nullable
        // column does.
        json status;
        json due;
        bool overdue;
    } cases[] = {
        {"todo", "2025-02-28T23:59:59.999Z", true},
        {"todo", "2025-03-01T00:00:00Z", false},
        {"todo", "2025-03-01T08:00:00+08:00", false},
        {"todo", "2025-03-01T07:59:59.999+08:00", true},
        {"done", "2024-01-01T00:00:00Z", false},
        {"todo", "yesterday", false},
        {"todo", nullptr, false},
        {nullptr, "2024-01-01T00:00:00Z", false},
    };
    for (const auto& c : cases) {
        auto v = view({{"status", c.status}, {"due_at", c.due}}, kNow);
        EXPECT_EQ(v["overdue"], c.overdue) << c.status << " " << c.due;
    }
}

TEST(WorkView, ShapesOddMembersIntoTheirDefaults) {
    // A count that is negative, fractional, text or null becomes 0 instead of reaching the page as
    // it is.
    for (auto count : {json(-1), json(2.5), json("3"), json(nullptr)})
        EXPECT_EQ(view({{"email_count", count}}, kNow)["emailCount"], 0) << count;
    EXPECT_EQ(view({{"email_count", 4}}, kNow)["emailCount"], 4);
    // One row with several wrong types at once: null where an object belongs, an object where an
    // array belongs, and text where a boolean belongs. It also carries columns that must not show
    // up in the view.
    auto v = view({{"id", "w"}, {"fields", nullptr}, {"field_changes", json::object()}, {"suggest_close", "true"},
                   {"organization_id", "o"}, {"team_id", "t"}, {"matter_key", "m"}, {"closed_by", "p"},
                   {"user_touched_at", "x"}, {"app_id", "bills"}, {"owner_profile_id", "p1"}, {"level", "P0"}},
                  kNow);
    EXPECT_EQ(v["fields"], json::object());
    EXPECT_EQ(v["fieldChanges"], json::array());
    // The text "true" is not taken for the boolean; only a JSON true sets the flag, as the check
    // further down shows.
    EXPECT_EQ(v["suggestClose"], false);
    EXPECT_EQ(v["appName"], "bills");
    EXPECT_EQ(v["ownerId"], "p1");
    EXPECT_EQ(v["level"], "P0");
    // The row has an owner id but no name, so the id passes through while the name stays null.
    EXPECT_TRUE(v["ownerName"].is_null());
    EXPECT_TRUE(v["summary"].is_null());
    // contains() is needed here, because [] on a non-const json object would insert the missing
    // key as null.
    for (const char* hidden : {"organization_id", "team_id", "matter_key", "closed_by", "user_touched_at", "search_text"})
        EXPECT_FALSE(v.contains(hidden)) << hidden;
    EXPECT_EQ(view({{"suggest_close", true}}, kNow)["suggestClose"], true);
    // Pins the size of the whole view, so adding or dropping a member means changing this number
    // too.
    EXPECT_EQ(v.size(), 26u);
}

// The label is the trimmed display name, or the trimmed e-mail address when the name is blank.
// Members that are not text count as missing, which leaves an empty label.
TEST(WorkView, ProfileLabel) {
    EXPECT_EQ(profile_label({{"display_name", "  Ann "}, {"email", "a@x"}}), "Ann");
    EXPECT_EQ(profile_label({{"display_name", "  "}, {"email", " a@x "}}), "a@x");
    EXPECT_EQ(profile_label({{"display_name", 5}, {"email", nullptr}}), "");
}

// There are three results to tell apart: refused, accepted without a filter (nullopt, for a
// missing, empty or "all" value), and accepted with an owner. Spaces around the value are trimmed,
// but case matters, so " me " passes while "ME" and "All" are refused.
TEST(WorkView, OwnerParameter) {
    struct Case {
        std::string q;
        std::optional<std::string> owner;
        bool refused;
    } cases[] = {
        {"", std::nullopt, false},
        {"owner=", std::nullopt, false},
        {"owner=all", std::nullopt, false},
        {"owner=me", "me", false},
        {"owner=+me+", "me", false},
        {"owner=unassigned", "unassigned", false},
        {"owner=33333333-3333-4333-8333-333333333333", "33333333-3333-4333-8333-333333333333", false},
        {"owner=ME", std::nullopt, true},
        {"owner=42", std::nullopt, true},
        {"owner=All", std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto r = parse_owner(query(c.q));
        // This has to stop the test on a mismatch, since the next lines read either the error or
        // the value according to it.
        ASSERT_EQ(!r, c.refused) << c.q;
        if (!r) EXPECT_EQ(r.error().message, kBadOwner);
        else EXPECT_EQ(*r, c.owner) << c.q;
    }
}

// When several parameters are wrong, the answer names the first in the order status, due, app,
// owner. The first row has a bad status and a bad due and gets the status message; the second
// drops the status and gets the one for due. An app id may have up to 64 characters, and "us:"
// needs a complete UUID behind it, so one ending in "g" fails.
TEST(WorksList, ParametersInCheckOrder) {
    struct Case {
        std::string q;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {"status=open&due=week&app=X&owner=x", "状态只能是 todo、done、dismissed"},
        {"due=week&app=X&owner=x", "截止只能是 all、focus、overdue、soon、later、none"},
        {"due=soon", ""},
        {"due=overdue", ""},
        {"app=Bills&owner=x", "来源不对"},
        {"app=-bills", "来源不对"},
        {"app=us:1234", "来源不对"},
        {"app=us:33333333-3333-4333-8333-33333333333g", "来源不对"},
        {"app=bills-2&owner=x", std::string(kBadOwner)},
        {"app=bills-2", ""},
        {"app=generic", ""},
        {"app=us:33333333-3333-4333-8333-333333333333", ""},
        {"app=" + std::string(64, 'a'), ""},
        {"app=" + std::string(65, 'a'), "来源不对"},
    };
    for (const auto& c : cases) {
        auto r = parse_list_query(query(c.q));
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << c.q;
        } else {
            ASSERT_FALSE(r) << c.q;
            EXPECT_EQ(r.error().status, 400);
            EXPECT_EQ(r.error().message, c.refusal) << c.q;
        }
    }
}

TEST(WorksList, LimitOffsetSearchAndPaging) {
    struct Case {
        std::string q;
        std::uint64_t limit, offset;
        std::string search;
        bool paged;
    } cases[] = {
        {"", 50, 0, "", false},
        {"status=todo&offset=100", 50, 100, "", false},
        {"limit=0", 50, 0, "", true},
        {"limit=-5", 50, 0, "", true},
        {"limit=abc", 50, 0, "", true},
        {"limit=500", 50, 0, "", true},
        {"limit=%2B7", 7, 0, "", true},
        {"limit=20&offset=20000", 20, 10000, "", true},
        {"limit=20&offset=-1", 20, 0, "", true},
        {"limit=20&offset=%2B", 20, 0, "", true},
        {"limit=20&offset=99999999999999999999999", 20, 0, "", true},
        {"q=50%25_off", 50, 0, "50off", true},
        {"q=%25%25", 50, 0, "", false},
        {"q=+Ab%5C+", 50, 0, "ab", true},
        {"status=done", 50, 0, "", true},
        {"due=none", 50, 0, "", true},
        {"owner=me", 50, 0, "", true},
        {"app=bills", 50, 0, "", true},
    };
    for (const auto& c : cases) {
        auto r = parse_list_query(query(c.q));
        ASSERT_TRUE(r) << c.q;
        EXPECT_EQ(r->limit, c.limit) << c.q;
        EXPECT_EQ(r->offset, c.offset) << c.q;
        // The search text is trimmed, lowercased and stripped of the pattern characters %, _ and
        // backslash: "50%_off" becomes "50off". A search of nothing but "%%" ends up empty and so
        // does not switch paging on either.
        EXPECT_EQ(r->search, c.search) << c.q;
        EXPECT_EQ(r->paged, c.paged) << c.q;
    }
    auto long_q = parse_list_query(query("q=" + std::string(60, 'x') + "%E4%B8%AD"));
    EXPECT_EQ(long_q->search, std::string(50, 'x'));
    // The limit of 50 counts characters, not bytes: one CJK character, 40 x, another CJK character
    // and 8 y make 50 characters but 54 bytes.
    auto cjk = parse_list_query(query("q=" + std::string("%E4%B8%AD") + std::string(40, 'x') + "%E6%96%87" + std::string(20, 'y')));
    EXPECT_EQ(core::util::char_length(cjk->search), 50u);
    // Only "now" asks for summaries; another value is accepted and leaves the flag off.
    EXPECT_FALSE(parse_list_query(query("summaries=later"))->summaries);
    EXPECT_TRUE(parse_list_query(query("summaries=now"))->summaries);
}

// A segment is one query of the list, with its own due filter and order. The horizon lies three
// days after now, and every order ends in the id, so rows with equal times keep a fixed place from
// page to page.
TEST(WorksList, Segments) {
    const std::string horizon = "2025-03-04T00:00:00.000Z";
    auto all = segments("todo", "all", kNow);
    ASSERT_EQ(all.size(), 2u);
    // The lower bound at the epoch picks the works that have a due time, since null never
    // satisfies a comparison. The works without one follow in the second segment, newest update
    // first.
    EXPECT_EQ(all[0].due_filter, (std::pair<std::string, std::string>{"gte", "1970-01-01T00:00:00.000Z"}));
    EXPECT_EQ(all[0].order, "due_at.asc,id.asc");
    EXPECT_EQ(all[1].due_filter, (std::pair<std::string, std::string>{"is", "null"}));
    EXPECT_EQ(all[1].order, "updated_at.desc,id.asc");
    EXPECT_EQ(segments("todo", "focus", kNow)[0].due_filter, (std::pair<std::string, std::string>{"lte", horizon}));
    // "gt" here against "lte" for focus puts a work due exactly at the horizon in focus and not in
    // later.
    EXPECT_EQ(segments("todo", "later", kNow)[0].due_filter, (std::pair<std::string, std::string>{"gt", horizon}));
    // overdue and soon split the focus range at now, as the summary's counts do
    auto overdue = segments("todo", "overdue", kNow), soon = segments("todo", "soon", kNow);
    ASSERT_EQ(overdue.size(), 1u);
    ASSERT_EQ(soon.size(), 1u);
    EXPECT_EQ(overdue[0].due_filter, (std::pair<std::string, std::string>{"lt", iso_of(kNow)}));
    // Overdue has no lower bound, while soon needs both ends: it starts at now, where the "lt" of
    // overdue stops.
    EXPECT_FALSE(overdue[0].due_from);
    EXPECT_EQ(soon[0].due_filter, (std::pair<std::string, std::string>{"lte", horizon}));
    EXPECT_EQ(soon[0].due_from, iso_of(kNow));
    EXPECT_EQ(segments("todo", "none", kNow).size(), 1u);
    for (const char* status : {"done", "dismissed"}) {
        // Closed works ignore the due parameter: "later" is passed, yet no due filter comes back
        // and the order is by closing time.
        auto closed = segments(status, "later", kNow);
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_FALSE(closed[0].due_filter);
        EXPECT_EQ(closed[0].order, "closed_at.desc,id.asc");
    }
}

// Works with a readable due time come first, earliest first, and the rest follow by latest update.
// Equal times are decided by id: d1a and d1b fall on the same instant in different offsets. An
// unreadable due counts as none, a row without an update time goes last, and an id that is not
// text sorts before the text ids it ties with.
TEST(WorksList, TodoOrder) {
    std::vector<json> rows = {
        {{"id", "u-old"}, {"updated_at", "2025-01-01T00:00:00Z"}},
        {{"id", "d2"}, {"due_at", "2025-03-02T00:00:00Z"}},
        {{"id", "u-new"}, {"updated_at", "2025-02-01T00:00:00Z"}},
        {{"id", "d1b"}, {"due_at", "2025-03-01T08:00:00+08:00"}},
        {{"id", "d1a"}, {"due_at", "2025-03-01T00:00:00Z"}},
        {{"id", "bad-due"}, {"due_at", "soon"}, {"updated_at", "2025-01-01T00:00:00Z"}},
        {{"id", 7}, {"updated_at", "2025-01-01T00:00:00Z"}},
        {{"id", "u-none"}},
    };
    std::stable_sort(rows.begin(), rows.end(), sort_todo);
    std::vector<std::string> ids;
    // The numeric id would make get<std::string>() throw, so it is shown as "#".
    for (const auto& r : rows) ids.push_back(r["id"].is_string() ? r["id"].get<std::string>() : "#");
    EXPECT_EQ(ids, (std::vector<std::string>{"d1a", "d1b", "d2", "u-new", "#", "bad-due", "u-old", "u-none"}));
}

// "attachment" in any case is listed even with a content id, and "inline" in any case is not, even
// without one. For a missing or other disposition the content id decides: a part that has one is
// left out, and an empty one counts as none.
TEST(WorkDetail, ListedAttachments) {
    struct Case {
        json disposition, cid;
        bool listed;
    } cases[] = {
        {"Attachment", "<c1>", true}, {nullptr, "<c1>", false}, {"inline", nullptr, false},
        {nullptr, nullptr, true},     {"inline", "", false},    {"INLINE", nullptr, false},
        {"other", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_listed_attachment({{"content_disposition", c.disposition}, {"content_id", c.cid}}), c.listed)
            << c.disposition << " " << c.cid;
}

TEST(WorkDetail, LatestSummary) {
    // Each character takes three bytes in UTF-8, so cutting by bytes instead of characters would
    // fail the length check below.
    const std::string cjk400 = [] {
        std::string s;
        for (int i = 0; i < 400; ++i) s += "中";
        return s;
    }();
    // The first summary with text wins in the order given, trimmed; blank, null and non-text ones
    // are passed over.
    EXPECT_EQ(latest_summary({{{"ai_summary", "  "}}, {{"ai_summary", " older "}}}), "older");
    EXPECT_EQ(latest_summary({{{"ai_summary", nullptr}}, {{"ai_summary", 5}}}), std::nullopt);
    EXPECT_EQ(core::util::char_length(*latest_summary({{{"ai_summary", cjk400}}})), 300u);
}

TEST(WorkbenchSummary, DueBuckets) {
    const std::int64_t now = kNow;
    auto at = [](std::int64_t ms) {
        return json(core::util::iso_millis(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms))));
    };
    // Both ends of dueSoon are inclusive: now itself and now plus the horizon belong to it, and
    // one millisecond outside either end falls into overdue or upcoming. These are the same edges
    // as those of the list's segments.
    EXPECT_EQ(due_bucket(at(now), now), "dueSoon");
    EXPECT_EQ(due_bucket(at(now - 1), now), "overdue");
    EXPECT_EQ(due_bucket(at(now + kDueHorizonMs), now), "dueSoon");
    EXPECT_EQ(due_bucket(at(now + kDueHorizonMs + 1), now), "upcoming");
    EXPECT_EQ(due_bucket("Friday", now), "anytime");
    EXPECT_EQ(due_bucket(nullptr, now), "anytime");
}

TEST(WorkbenchSummary, AppOrder) {
    std::vector<json> works;
    auto add = [&](json app, int n) {
        for (int i = 0; i < n; ++i) works.push_back({{"app_id", app}});
    };
    add(nullptr, 1);
    add("us:33333333-3333-4333-8333-333333333333", 3);
    add("bills", 3);
    add("trips", 5);
    add(42, 1);  // not a text: the no-app group
    auto apps = summarize(works, kNow);
    ASSERT_EQ(apps.size(), 4u);
    EXPECT_EQ(apps[0]["appId"], "trips");
    EXPECT_EQ(apps[1]["appId"], "bills");
    EXPECT_EQ(apps[2]["appId"], "us:33333333-3333-4333-8333-333333333333");
    EXPECT_TRUE(apps[3]["appId"].is_null());
    EXPECT_TRUE(apps[3]["appName"].is_null());
    EXPECT_EQ(apps[3]["todo"], 2);
    // The works here have no due time, so all five of the trips app land in anytime.
    EXPECT_EQ(apps[0]["anytime"], 5);
}

// The parameter is split at commas and each piece trimmed; pieces that are not UUIDs are dropped
// without an error. Ids keep the case they came in.
TEST(WorksSummaries, Ids) {
    const std::string a = "33333333-3333-4333-8333-333333333333";
    EXPECT_TRUE(summary_ids("a,b").empty());
    EXPECT_TRUE(summary_ids(" , ,").empty());
    EXPECT_EQ(summary_ids(" " + a + " ,x, AAAAAAAA-3333-4333-8333-333333333333"),
              (std::vector<std::string>{a, "AAAAAAAA-3333-4333-8333-333333333333"}));
    std::string many;
    // The trailing comma leaves an empty last piece, which must not count as an id.
    for (int i = 0; i < 250; ++i) many += fmt::format("{:08x}-3333-4333-8333-333333333333,", i);
    auto ids = summary_ids(many);
    ASSERT_EQ(ids.size(), 200u);
    // Past 200 ids the list is cut, keeping the first ones: the last kept is number 199, written
    // 000000c7.
    EXPECT_EQ(ids.back(), fmt::format("{:08x}-3333-4333-8333-333333333333", 199));
}

}  // namespace
}  // namespace tidepost::works

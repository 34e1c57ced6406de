// The works pages through the router, signed in against the gateway
// stand-in: what each page reads (the stand-in's request log), the paged
// list's counts and skipped offsets, the detail's failure order and planted
// crashes, the workbench summary in both space kinds, the assignees,
// opening another team's work, and the inbox view of a linked e-mail.
#include "works/detail.hpp"

#include "api/route.hpp"
#include "core/util.hpp"
#include "works/record.hpp"
#include "scenes/catalog/catalog.hpp"
#include "support/api_state.hpp"
#include "support/gateway_inbox.hpp"
#include "support/gateway_works.hpp"
#include "support/mail_space.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tidepost::works {
namespace {

using nlohmann::json;
// The row builders below put their rows in kTeam unless told otherwise. kOther marks works that
// the signed-in team must not see in a list or open as a detail.
const std::string kTeam = "33333333-3333-4333-8333-333333333333";
const std::string kOther = "55555555-5555-4555-8555-555555555555";

// The number goes into the first eight digits in hexadecimal, so uuid(230) starts with 000000e6.
// Reading n back from an id needs base 16.
std::string uuid(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

json work(int n, json extra = json::object()) {
    json w = {{"id", uuid(n)}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"title", fmt::format("Work {}", n)},
              {"next_step", "Pay"}, {"status", "todo"}, {"app_id", nullptr}, {"fields", json::object()},
              {"field_changes", json::array()}, {"email_count", 1}, {"updated_at", "2025-01-01T00:00:00.000Z"}};
    // Entries in extra replace the defaults, so a test spells out just the fields it is about.
    for (auto& [k, v] : extra.items()) w[k] = v;
    // Computed after extra is merged, so a changed title or changed fields are searchable. Set any
    // earlier, it would describe the default title.
    w["search_text"] = testsupport::work_search_text(w);
    return w;
}

// The default summary is built from the id, so an expected value such as "sum e1" names the mail
// it was taken from. As in work, extra replaces defaults.
json mail(const std::string& id, json extra = json::object()) {
    json m = {{"id", id}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"subject", "S " + id},
              {"sender_name", "Bob"}, {"sender_address", "bob@x.test"}, {"received_at", "2025-01-01T00:00:00.000Z"},
              {"handling_state", "todo"}, {"ai_summary", "sum " + id}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
}

json link(const std::string& email, const std::string& work_id) {
    return {{"email_id", email}, {"work_id", work_id}, {"organization_id", "org-1"}, {"team_id", kTeam}};
}

// The tests seed tables, request a page with call or get, and compare the JSON with what reads
// finds in the gateway's log. The world is signed in once per test and its log keeps growing, so a
// test that counts the requests of a second page clears the log first.
class WorksPages : public ::testing::Test {
protected:
    testsupport::SignedInWorld world;
    void SetUp() override {
        testsupport::log_text();
        testsupport::sign_in_to(world, testsupport::SpaceSpec{});
        // Signing in may talk to the gateway too. Clearing the log here lets the tests count the
        // page's own requests from zero.
        world.gw.clear_log();
    }
    // Returns failures to the caller, for tests that expect one. The messages they compare are
    // Chinese because lang defaults to zh.
    api::http::Result call(const std::string& path, const std::string& lang = "zh") {
        return api::route(world.state, testsupport::SignedInWorld::request("GET", path, nullptr, lang));
    }
    // For pages that should succeed: a failure is recorded with its path, status and message, and
    // null is returned because ADD_FAILURE does not stop the test.
    json get(const std::string& path) {
        auto r = call(path);
        if (!r) ADD_FAILURE() << path << ": " << r.error().status << " " << r.error().message;
        return r ? r->as_json()->value : json();
    }
    std::vector<testsupport::Logged> reads(std::string_view table) { return world.gw.log_for(world.gw.table_path(table)); }
    static std::vector<std::string> ids(const json& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i["id"].get<std::string>());
        return out;
    }
};

TEST_F(WorksPages, DefaultListIsOneReadOrderedHereWithBatchedDecoration) {
    // Works 3 and 2 have due dates and come first, earliest first. Works 4 and 1 have none and
    // follow by latest update. Work 5 is done and work 6 belongs to another team, so neither is
    // listed.
    world.gw.seed("works", {work(1), work(2, {{"due_at", "2025-03-02T00:00:00Z"}}),
                            work(3, {{"due_at", "2025-03-01T00:00:00Z"}, {"owner_profile_id", "profile-ann"}}),
                            work(4, {{"updated_at", "2025-02-01T00:00:00Z"}, {"owner_profile_id", "profile-bo"}}),
                            work(5, {{"status", "done"}}), work(6, {{"team_id", kOther}})});
    world.gw.seed("profiles", {{{"id", "profile-ann"}, {"display_name", " Ann "}}});
    world.gw.seed("email_messages", {mail("e1", {{"received_at", "2025-01-02T00:00:00Z"}}),
                                     mail("e2", {{"ai_summary", "  "}, {"received_at", "2025-01-03T00:00:00Z"}}),
                                     mail("e3")});
    world.gw.seed("work_emails", {link("e1", uuid(1)), link("e2", uuid(1)), link("e3", uuid(3))});
    auto page = get("works");
    EXPECT_EQ(page["status"], "todo");
    EXPECT_EQ(page["hasMore"], false);
    EXPECT_EQ(ids(page["items"]), (std::vector<std::string>{uuid(3), uuid(2), uuid(4), uuid(1)}));
    // The stored name has spaces around it, so this also checks the trimming.
    EXPECT_EQ(page["items"][0]["ownerName"], "Ann");
    EXPECT_TRUE(page["items"][2]["ownerName"].is_null());  // no profile row
    EXPECT_EQ(page["items"][3]["summary"], "sum e1");      // the newer blank one never wins
    EXPECT_EQ(page["items"][0]["summary"], "sum e3");
    ASSERT_EQ(reads("works").size(), 1u);
    EXPECT_EQ(reads("works")[0].param("limit"), "1000");
    // Two works have owners and two have linked mails, yet each table is read once for the whole
    // page rather than once per work.
    EXPECT_EQ(reads("profiles").size(), 1u);
    EXPECT_EQ(reads("work_emails").size(), 1u);
    EXPECT_EQ(reads("email_messages").size(), 1u);
    // no plug-in works: no kit call and no name lookup
    EXPECT_TRUE(reads("user_scenes").empty());
    EXPECT_TRUE(reads("team_user_scene_enables").empty());

    world.gw.clear_log();
    // With summaries=later the page leaves every summary null and skips both the link read and the
    // mail read.
    auto later = get("works?summaries=later");
    EXPECT_TRUE(later["items"][0]["summary"].is_null());
    EXPECT_TRUE(reads("work_emails").empty());
    EXPECT_TRUE(reads("email_messages").empty());
}

// Past one chunk of ids each work still gets the summary of its own newest
// e-mail, also when one e-mail is linked to works of two chunks.
TEST_F(WorksPages, SummariesOfWorksInSeveralChunks) {
    std::vector<json> works, links, mails;
    for (int i = 1; i <= 230; ++i) {
        works.push_back(work(i));
        const auto older = fmt::format("old-{}", i), newer = fmt::format("new-{}", i);
        mails.push_back(mail(older, {{"received_at", "2025-01-01T00:00:00Z"}}));
        mails.push_back(mail(newer, {{"received_at", "2025-01-02T00:00:00Z"}}));
        // The newer mail is linked before the older one, so taking the last link seen for a work
        // would give the wrong summary.
        links.push_back(link(newer, uuid(i)));
        links.push_back(link(older, uuid(i)));
    }
    // Dated later than the other mails, so it must win for both works it is linked to, 1 and 230.
    mails.push_back(mail("shared", {{"received_at", "2025-02-01T00:00:00Z"}}));
    links.push_back(link("shared", uuid(1)));
    links.push_back(link("shared", uuid(230)));
    world.gw.seed("works", works);
    world.gw.seed("work_emails", links);
    world.gw.seed("email_messages", mails);
    auto page = get("works");
    ASSERT_EQ(page["items"].size(), 230u);
    for (const auto& item : page["items"]) {
        const auto id = item["id"].get<std::string>();
        // Undoes uuid: the first eight digits are parsed as hexadecimal, so 000000e6 gives 230.
        const int n = std::stoi(id.substr(0, 8), nullptr, 16);
        EXPECT_EQ(item["summary"], n == 1 || n == 230 ? "sum shared" : fmt::format("sum new-{}", n)) << id;
    }
    // 230 works make chunks of 100, 100 and 30.
    EXPECT_EQ(reads("work_emails").size(), 3u);  // chunks of 100 ids
}

TEST_F(WorksPages, PagedListCountsAndSkipsSegments) {
    std::vector<json> rows;
    // Works 0 to 24 are due on 1 to 25 April, so in the dated segment a work's number equals its
    // offset.
    for (int i = 0; i < 25; ++i) rows.push_back(work(i, {{"due_at", fmt::format("2025-04-{:02}T00:00:00Z", i + 1)}}));
    // Works 100 to 119 have no due date and were updated on 1 to 20 January. Newest first, that
    // segment runs from 119 down to 100, which makes 45 works in all.
    for (int i = 100; i < 120; ++i)
        rows.push_back(work(i, {{"updated_at", fmt::format("2025-01-{:02}T00:00:00Z", i - 99)}}));
    world.gw.seed("works", rows);

    // The 25 dated works use up 25 of the 30 skipped, leaving offset 5 in the undated segment:
    // 119, 118, 117, 116 and 115 are passed over and 114 comes first.
    auto page = get("works?offset=30&limit=10");
    // 25 dated works skipped by one count; the undated ones from offset 5, newest first
    EXPECT_EQ(ids(page["items"]).front(), uuid(114));
    EXPECT_EQ(page["items"].size(), 10u);
    EXPECT_EQ(page["hasMore"], true);
    auto log = reads("works");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].header("Prefer"), "count=exact");
    EXPECT_EQ(log[0].param("due_at.gte"), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(log[1].param("offset"), "5");
    // One row more than the page size is requested. An eleventh row proves that there is a next
    // page without another count.
    EXPECT_EQ(log[1].param("limit"), "11");
    EXPECT_EQ(log[1].param("due_at.is"), "null");

    world.gw.clear_log();
    auto second = get("works?offset=10&limit=20");
    log = reads("works");
    ASSERT_EQ(log.size(), 3u);  // the count (25 > 10), then both segments
    EXPECT_EQ(log[1].param("offset"), "10");
    EXPECT_EQ(log[1].param("limit"), "21");
    EXPECT_EQ(log[2].param("offset"), "0");
    // The dated segment yields 15 works from offset 10. The page wants 20 plus the one extra row,
    // so 21 - 15 = 6 are still needed from the undated segment, starting at 0.
    EXPECT_EQ(log[2].param("limit"), "6");
    EXPECT_EQ(ids(second["items"])[0], uuid(10));
    EXPECT_EQ(second["hasMore"], true);

    world.gw.clear_log();
    auto edge = get("works?offset=25&limit=5");  // an offset equal to the count skips the segment
    EXPECT_EQ(ids(edge["items"]).front(), uuid(119));
    log = reads("works");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].param("due_at.is"), "null");
    EXPECT_EQ(log[1].param("offset"), "0");

    world.gw.clear_log();
    // Of the 20 undated works 15 are skipped, which leaves exactly five. The extra row is not
    // found, so hasMore is false even though the page is full.
    auto last = get("works?offset=40&limit=5");
    EXPECT_EQ(last["items"].size(), 5u);
    EXPECT_EQ(last["hasMore"], false);  // exactly full
    EXPECT_EQ(reads("works").size(), 2u);  // the last segment is never counted
}

// The dashboard's chips choose the list by the summary's own buckets: the
// works a count counts are the works its list shows, however many overdue
// works come first in the focus range.
TEST_F(WorksPages, OverdueAndSoonListsShowWhatTheSummaryCounts) {
    // Due dates are set relative to the real clock, in steps of whole hours, so no work crosses
    // from one bucket to another while the test runs.
    const auto now = core::util::now_millis();
    const std::int64_t hour = 3'600'000;
    std::vector<json> rows;
    // Work 0 is one hour late and work 3 four hours late, so the earliest due date belongs to work
    // 3 and the overdue list runs 3, 2, 1, 0.
    for (int i = 0; i < 4; ++i) rows.push_back(work(i, {{"due_at", iso_of(now - (i + 1) * hour)}}));
    for (int i = 10; i < 13; ++i) rows.push_back(work(i, {{"due_at", iso_of(now + (i - 9) * hour)}}));
    // Due in five days, so it is neither overdue nor due soon. It and the undated work 30 guard
    // the two counts against including too much.
    rows.push_back(work(20, {{"due_at", iso_of(now + 5 * 24 * hour)}}));
    rows.push_back(work(30));
    world.gw.seed("works", rows);
    auto summary = get("works/summary");
    EXPECT_EQ(summary["overdue"], 4);
    EXPECT_EQ(summary["dueSoon"], 3);
    // A limit of 2 is smaller than the number of overdue works. If those were fetched first and
    // filtered out afterwards, this page would come back empty.
    EXPECT_EQ(ids(get("works?status=todo&due=soon&limit=2")["items"]), (std::vector<std::string>{uuid(10), uuid(11)}));
    EXPECT_EQ(get("works?status=todo&due=soon&limit=20")["items"].size(), 3u);
    EXPECT_EQ(ids(get("works?status=todo&due=overdue&limit=20")["items"]),
              (std::vector<std::string>{uuid(3), uuid(2), uuid(1), uuid(0)}));
    // Focus is the four overdue and the three soon works together. Work 20 and the undated work 30
    // stay out.
    EXPECT_EQ(get("works?status=todo&due=focus&limit=20")["items"].size(), 7u);
}

TEST_F(WorksPages, SearchAppAndOwnerFilters) {
    world.gw.seed("works", {work(1, {{"title", "Pay 50% OFF invoice"}, {"app_id", "bills"}}),
                            work(2, {{"title", "50off coupon"}, {"owner_profile_id", "profile-ann"}}),
                            work(3, {{"fields", {{"vendor", "ACME Ltd"}}}})});
    // The query decodes to 50%_off. Both characters are wildcards in a LIKE pattern, and they are
    // dropped before the search, leaving 50off. Work 1 has a % inside its title and so does not
    // match.
    EXPECT_EQ(ids(get("works?q=50%25_off")["items"]), std::vector<std::string>{uuid(2)});
    EXPECT_EQ(reads("works").back().param("search_text.like"), "%50off%");
    // The match comes from a value in fields, not from the title, and ignores case.
    EXPECT_EQ(ids(get("works?q=acme")["items"]), std::vector<std::string>{uuid(3)});
    // The value generic selects works without an app_id, here 2 and 3.
    EXPECT_EQ(ids(get("works?app=generic")["items"]).size(), 2u);
    EXPECT_EQ(ids(get("works?app=bills")["items"]), std::vector<std::string>{uuid(1)});
    EXPECT_EQ(ids(get("works?owner=me")["items"]), std::vector<std::string>{uuid(2)});
    EXPECT_EQ(ids(get("works?owner=unassigned")["items"]).size(), 2u);
    world.gw.clear_log();
    // App ids are case-sensitive here: Bills is refused although bills is accepted above. The
    // check runs before any read, so the gateway sees no request.
    auto bad = call("works?status=todo&app=Bills");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "来源不对");
    EXPECT_EQ(world.gw.request_count(), 0u);
}

TEST_F(WorksPages, DetailOfAWork) {
    world.gw.seed("works", {work(1, {{"owner_profile_id", "profile-ann"}})});
    world.gw.seed("profiles", {{{"id", "profile-ann"}, {"display_name", "Ann"}}});
    // The newest mail has no summary and one mail has no date. The work must then take its summary
    // from the older dated mail, and the undated mail must sort last.
    world.gw.seed("email_messages", {mail("e-old", {{"received_at", "2025-01-01T00:00:00Z"}}),
                                     mail("e-new", {{"received_at", "2025-01-05T00:00:00Z"}, {"ai_summary", nullptr}}),
                                     mail("e-undated", {{"received_at", nullptr}})});
    world.gw.seed("work_emails", {link("e-old", uuid(1)), link("e-new", uuid(1)), link("e-undated", uuid(1))});
    // One event has a numeric id and the other a detail that is not an object. The page turns the
    // first into the string "42" and the second into an empty object.
    world.gw.seed("work_events", {{{"id", 42}, {"work_id", uuid(1)}, {"organization_id", "org-1"}, {"team_id", kTeam},
                                   {"kind", "moved"}, {"detail", {{"toAppId", "bills"}}}, {"created_at", "2025-01-02T00:00:00Z"}},
                                  {{"id", "ev-2"}, {"work_id", uuid(1)}, {"organization_id", "org-1"}, {"team_id", kTeam},
                                   {"kind", "created"}, {"detail", "odd"}, {"created_at", "2025-01-01T00:00:00Z"}}});
    std::vector<json> attachments;
    auto attachment = [&](std::string id, std::string email, json extra) {
        json a = {{"id", id}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"email_message_id", email},
                  {"filename", id + ".pdf"}, {"content_type", "application/pdf"}, {"size_bytes", 10},
                  {"extraction_status", "completed"}, {"created_at", "2025-01-01T00:00:00Z"}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        attachments.push_back(a);
    };
    attachment("a-old", "e-old", {{"filename", ""}});
    attachment("a-new-2", "e-new", {{"created_at", "2025-01-06T00:00:00Z"}});
    // This one has a content id but also says it is an attachment, in mixed case, so it is listed.
    // The next one has a content id alone and is left out as inline.
    attachment("a-new-1", "e-new", {{"content_disposition", "Attachment"}, {"content_id", "<x>"}, {"password_required", true}});
    attachment("a-inline", "e-new", {{"content_id", "<img>"}});
    world.gw.seed("email_attachments", attachments);

    auto d = get("works/" + uuid(1));
    EXPECT_EQ(d["work"]["ownerName"], "Ann");
    EXPECT_EQ(d["work"]["summary"], "sum e-old");  // the newer one has none
    EXPECT_EQ(ids(d["emails"]), (std::vector<std::string>{"e-new", "e-old", "e-undated"}));
    EXPECT_EQ(d["emails"][0]["senderName"], "Bob");
    EXPECT_FALSE(d["emails"][0].contains("ai_summary"));
    EXPECT_EQ(d["events"][0]["id"], "42");
    // No name is found for bills, so the key is absent rather than null or empty.
    EXPECT_FALSE(d["events"][0]["detail"].contains("toAppName"));
    EXPECT_EQ(d["events"][1]["detail"], json::object());
    // Attachments follow the order of their mails, newest mail first, and within one mail the
    // oldest attachment first.
    EXPECT_EQ(ids(d["attachments"]), (std::vector<std::string>{"a-new-1", "a-new-2", "a-old"}));
    EXPECT_EQ(d["attachments"][2]["filename"], "attachment");
    EXPECT_EQ(d["attachments"][0]["passwordRequired"], true);
    EXPECT_EQ(d["attachments"][0]["subject"], "S e-new");

    world.gw.clear_log();
    // An id that is not a UUID gets the 404 straight away, without a request to the gateway.
    auto bad = call("works/abc");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 404);
    EXPECT_EQ(bad.error().message, "工作不存在");
    EXPECT_EQ(world.gw.request_count(), 0u);
    world.gw.seed("works", {work(9, {{"team_id", kOther}})});
    // A work of another team answers just like one that does not exist.
    EXPECT_EQ(call("works/" + uuid(9)).error().status, 404);
}

TEST_F(WorksPages, DetailFailureOrderAndPlantedCrashes) {
    world.gw.seed("works", {work(1)});
    // a missing work outranks failed links
    world.gw.inject(testsupport::Fault::status(world.gw.table_path("work_emails"), 500, {{"message", "down"}}));
    auto missing = call("works/" + uuid(2));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 404);
    // Removed so that the failing links read cannot affect the timeline case that follows.
    world.gw.clear_faults();
    // only the timeline fails
    world.gw.inject(testsupport::Fault::status(world.gw.table_path("work_events"), 500, {{"message", "down"}}));
    auto timeline = call("works/" + uuid(1));
    ASSERT_FALSE(timeline);
    // A failed gateway read gives 502, while a branch that throws gives 500 further down. The two
    // cases must stay distinguishable.
    EXPECT_EQ(timeline.error().status, 502);
    world.gw.clear_faults();

    // Replaces one branch with a throwing one and lets the other do its real read, raising a flag
    // when finished. Pass true to crash the links and false to crash the timeline.
    auto planted = [&](bool links) {
        auto branches = detail_branches(world.state, "zh");
        // Set from inside the surviving branch and read after detail_with returns. It is a local
        // captured by reference, so a branch still running after the return would also write to a
        // dead variable.
        std::atomic<bool> other_joined = false;
        auto crash = [](const account::remote::Remote&, const std::string&) -> RowsResult {
            throw std::runtime_error("planted");
        };
        auto wrap = branches.links;
        auto slow = [&, wrap](const account::remote::Remote& r, const std::string& id) {
            auto out = wrap(r, id);
            other_joined = true;
            return out;
        };
        if (links) {
            branches.links = crash;
            // The original function is copied into t before the member is overwritten. Calling
            // branches.timeline from inside the lambda would call the lambda itself without end.
            branches.timeline = [&, t = branches.timeline](const account::remote::Remote& r, const std::string& id) {
                auto out = t(r, id);
                other_joined = true;
                return out;
            };
        } else {
            branches.timeline = crash;
            branches.links = slow;
        }
        auto r = detail_with(world.state, uuid(1), branches);
        // Proves that detail_with waited for the healthy branch instead of returning as soon as
        // the other one threw.
        EXPECT_TRUE(other_joined);
        return r;
    };
    auto links_crash = planted(true);
    ASSERT_FALSE(links_crash);
    EXPECT_EQ(links_crash.error().status, 500);
    // Each branch has its own message, so the answer tells which read crashed.
    EXPECT_EQ(links_crash.error().message, "读工作的邮件崩溃了");
    auto timeline_crash = planted(false);
    ASSERT_FALSE(timeline_crash);
    EXPECT_EQ(timeline_crash.error().message, "读工作时间线崩溃了");

    // a crashing view thread gives the bare view; a crashing names thread no names
    auto branches = detail_branches(world.state, "zh");
    // Unlike links and timeline, the view and the names are optional decoration: when both throw,
    // the page still succeeds with the work's own data.
    branches.view = [](const account::remote::Remote&, const json&, std::int64_t) -> json { throw std::runtime_error("x"); };
    branches.names = [](const account::remote::Remote&, const std::vector<std::string>&) -> std::map<std::string, std::string> {
        throw std::runtime_error("x");
    };
    auto bare = detail_with(world.state, uuid(1), branches);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->as_json()->value["work"]["id"], uuid(1));
}

TEST_F(WorksPages, AssigneesOfTheTeam) {
    auto member = [](std::string profile, std::string status, std::string role = "member") {
        return json{{"team_id", kTeam}, {"organization_id", "org-1"}, {"profile_id", profile}, {"status", status}, {"role", role}};
    };
    // Five members are active, and one of them has no profile row. The invited and the removed
    // member must not be offered, even though the invited one has a profile.
    world.gw.seed("team_members", {member("profile-ann", "active", "team_admin"), member("p-zh", "active"),
                                   member("p-lower", "active"), member("p-upper", "active"), member("p-gone", "active"),
                                   member("p-invited", "invited"), member("p-removed", "removed")});
    world.gw.seed("profiles", {{{"id", "profile-ann"}, {"display_name", "ann"}}, {{"id", "p-zh"}, {"display_name", "张三"}},
                               {{"id", "p-lower"}, {"display_name", "bob"}}, {{"id", "p-upper"}, {"email", " Zed@x "}},
                               {{"id", "p-invited"}, {"display_name", "Ivy"}}});
    auto members = get("works/assignees")["members"];
    ASSERT_EQ(members.size(), 5u);
    std::vector<std::string> names;
    for (const auto& m : members) names.push_back(m["name"]);
    // The member without a profile keeps an empty name and sorts first. Where there is no display
    // name, the trimmed e-mail address stands in. Order is by character code: capital Z comes
    // before lower-case a, and Chinese names follow the Latin ones.
    EXPECT_EQ(names, (std::vector<std::string>{"", "Zed@x", "ann", "bob", "张三"}));
    EXPECT_EQ(members[2]["me"], true);
    EXPECT_EQ(members[2]["role"], "team_admin");
    EXPECT_EQ(members[3]["me"], false);
    EXPECT_EQ(reads("profiles").size(), 1u);
}

TEST_F(WorksPages, SummariesRoute) {
    world.gw.seed("email_messages", {mail("e1")});
    world.gw.seed("work_emails", {link("e1", uuid(1))});
    // Neither a nor b is a UUID, so nothing is left to look up and the gateway is not asked.
    EXPECT_EQ(get("works/summaries?ids=a,b")["summaries"], json::object());
    EXPECT_EQ(world.gw.request_count(), 0u);
    // Spaces around the comma are trimmed from the ids. The second work has no linked mail and is
    // missing from the result instead of appearing with null.
    auto s = get("works/summaries?ids=" + uuid(1) + "%20,%20" + uuid(2));
    EXPECT_EQ(s["summaries"], (json{{uuid(1), "sum e1"}}));
}

TEST_F(WorksPages, WorkbenchSummaryAsTeamManager) {
    // Three works are open: work 1 is long overdue, and works 2 and 3 have no due date and count
    // as anytime. Work 4 is done and adds to none of these numbers.
    world.gw.seed("works", {work(1, {{"app_id", "bills"}, {"due_at", "2020-01-01T00:00:00Z"}}),
                            work(2, {{"app_id", "trips"}, {"owner_profile_id", "profile-ann"}}), work(3),
                            work(4, {{"status", "done"}})});
    world.gw.seed("email_messages", {mail("e1", {{"handling_state", "triaging"}}), mail("e2")});
    auto s = get("works/summary");
    EXPECT_EQ(s["todo"], 3);
    EXPECT_EQ(s["overdue"], 1);
    EXPECT_EQ(s["anytime"], 2);
    EXPECT_EQ(s["triagingEmails"], 1);
    EXPECT_EQ(s["mailboxes"], 0);
    EXPECT_EQ(s["plugins"], json::array());  // a team space never lists the built-ins
    EXPECT_EQ(s["sceneSummaries"], json::array());
    // One entry each for bills and trips, and a last one with a null appId for works without an
    // app.
    EXPECT_EQ(s["apps"].size(), 3u);
    EXPECT_TRUE(s["apps"][2]["appId"].is_null());
    EXPECT_FALSE(s.contains("sceneWorks"));  // bills and trips are not enabled in this space
    EXPECT_FALSE(s.contains("timeZone"));
    // The owner filter narrows the counts as well: of the open works, just work 2 belongs to the
    // signed-in profile. The value must be lower case, and ME is a 400.
    EXPECT_EQ(get("works/summary?owner=me")["todo"], 1);
    EXPECT_EQ(call("works/summary?owner=ME").error().status, 400);
}

TEST_F(WorksPages, OpenWorkOfAnotherTeamSwitchesTheSpace) {
    world.gw.seed("works", {work(1), work(2, {{"team_id", "66666666-6666-4666-8666-666666666666"}})});
    world.gw.clear_log();
    // Dropping the first character leaves 35, which is no UUID, so the answer is null without any
    // request.
    EXPECT_EQ(get("open/work/" + uuid(1).substr(1)), (json{{"workId", nullptr}, {"switched", false}}));
    EXPECT_EQ(world.gw.request_count(), 0u);
    EXPECT_EQ(get("open/work/" + uuid(1)), (json{{"workId", uuid(1)}, {"switched", false}}));
    // a team the account has no place in
    EXPECT_EQ(get("open/work/" + uuid(2)), (json{{"workId", nullptr}, {"switched", false}}));
    // A work that does not exist gets the same answer as one in an unreachable team, so the reply
    // does not reveal which it was.
    EXPECT_EQ(get("open/work/" + uuid(3)), (json{{"workId", nullptr}, {"switched", false}}));
}

TEST_F(WorksPages, PluginWorksArePresentedThroughTheKitAndNamed) {
    const std::string on = "88888888-8888-4888-8888-888888888888";
    const std::string off = "99999999-9999-4999-8999-999999999999";
    // The templates are filled from the plug-in's name and the work's fields: "{name}: {title}"
    // with Rent and May gives "Rent: May", and an amount of 1200 CNY is shown as ¥1,200.
    json definition = {{"domains", {"acme.example"}},
                       {"fields", {{{"name", "title"}, {"type", "text"}, {"hint", "名称"}, {"label", "名称"}},
                                   {{"name", "amount"}, {"type", "money"}, {"hint", "金额"}, {"label", "金额"}}}},
                       {"matterKey", {"title"}},
                       {"titleTemplate", "{name}: {title}"},
                       {"nextStepTemplate", "付 {amount}"},
                       {"doneLabel", "已付"}};
    auto scene = [&](const std::string& id, const std::string& name) {
        return json{{"id", id}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"name", name},
                    {"status", "private"}, {"definition_json", definition}};
    };
    world.gw.seed("user_scenes", {scene(on, "Rent"), scene(off, "Old")});
    // Both plug-ins exist, but just the first is switched on for the team. That separates the
    // presentation, which needs the switch, from the name lookup, which does not.
    world.gw.seed("team_user_scene_enables", {{{"id", uuid(70)}, {"team_id", kTeam}, {"scene_id", on}, {"enabled", true}},
                                              {{"id", uuid(71)}, {"team_id", kTeam}, {"scene_id", off}, {"enabled", false}}});
    json fields = {{"title", "May"}, {"amount", json::array({{{"amount", 1200}, {"currency", "CNY"}}})}};
    // An app_id of us: plus a plug-in's id ties a work to that plug-in. The falling updated_at
    // values fix the order of the three undated works, so the checks can use positions 0 to 2.
    world.gw.seed("works", {work(1, {{"app_id", "us:" + on}, {"title", "stored 1"}, {"fields", fields}}),
                            work(2, {{"app_id", "us:" + off}, {"title", "stored 2"}, {"updated_at", "2024-01-01T00:00:00Z"}}),
                            work(3, {{"app_id", "bills"}, {"updated_at", "2023-01-01T00:00:00Z"}})});
    auto items = get("works")["items"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["title"], "Rent: May");
    EXPECT_EQ(items[0]["nextStep"], "付 ¥1,200");
    EXPECT_EQ(items[0]["doneLabel"], "已付");
    EXPECT_EQ(items[0]["facts"].size(), 2u);
    EXPECT_EQ(items[0]["highlight"], (json{"title", "amount"}));
    EXPECT_EQ(items[0]["appName"], "Rent");
    // switched off: the generic view stays, the name is still looked up
    EXPECT_EQ(items[1]["title"], "stored 2");
    EXPECT_TRUE(items[1]["doneLabel"].is_null());
    EXPECT_EQ(items[1]["appName"], "Old");
    // No plug-in has this id, so the app id itself is shown as the name.
    EXPECT_EQ(items[2]["appName"], "bills");
    // one kit call (its one switch read) and one name lookup for the page
    EXPECT_EQ(reads("team_user_scene_enables").size(), 1u);
    EXPECT_EQ(reads("user_scenes").size(), 2u);  // the kit's plug-in read and the name lookup

    // The detail page presents the work the same way, so list and detail agree on the title.
    auto d = get("works/" + uuid(1));
    EXPECT_EQ(d["work"]["title"], "Rent: May");
}

// Builds its own world because the account must belong to two teams when it signs in, and the
// fixture has already signed in by the time a test body runs.
TEST(WorksOpen, AnotherTeamOfTheAccountSwitches) {
    testsupport::SignedInWorld world;
    const std::string second = "77777777-7777-4777-8777-777777777777";
    testsupport::Accounts::User ann;
    ann.email = "ann@example.test";
    ann.profile_id = "profile-ann";
    ann.name = "Ann";
    ann.teams.push_back({kTeam, "org-1", "Sales", "general", "team_admin", std::nullopt});
    ann.teams.push_back({second, "org-1", "Ops", "general", "member", std::nullopt});
    world.accounts.add(ann);
    ASSERT_TRUE(world.sign_in(ann.email));
    // The work sits in the second team, while the account starts out in another one, so opening it
    // has to change the current team.
    world.gw.seed("works", {work(1, {{"team_id", second}})});
    auto r = api::route(world.state, testsupport::SignedInWorld::request("GET", "open/work/" + uuid(1)));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->as_json()->value, (json{{"workId", uuid(1)}, {"switched", true}}));
    // Connecting again reads the scope from the state, which shows that the switch outlives the
    // request and was not just reported in its answer.
    auto remote = account::remote::connect(world.state);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->scope.team_id, second);
}

TEST_F(WorksPages, InboxDetailOfALinkedEmailCarriesItsWork) {
    world.gw.seed("works", {work(1, {{"title", "Invoice 7"}})});
    testsupport::seed_feed(world.gw, {{{"email_id", "e1"}, {"organization_id", "org-1"}, {"team_id", kTeam},
                                       {"is_merged_email", false}, {"mail_workflow_is_merged", false},
                                       {"conversation_hidden", false}, {"effective_display_state", "todo"},
                                       {"ai_labels", json::array()}, {"subject", "s"}, {"received_at", "2025-01-01T00:00:00Z"}}});
    // This link row is what ties the mail to the work, since the feed row above does not mention
    // any work. The view must follow it to find the id and the title.
    world.gw.seed("work_emails", {link("e1", uuid(1))});
    auto d = get("inbox/e1");
    EXPECT_EQ(d["work"]["id"], uuid(1));
    EXPECT_EQ(d["work"]["title"], "Invoice 7");
}

}  // namespace
}  // namespace tidepost::works

// GET /api/inbox/export through the router, signed in against the gateway
// stand-in: the pages a selection's count calls for, the name lookups, the
// audit entry (its filters without paging, a failed write failing the
// export, no entry after a failed read), the selection of two filter sets,
// and the file itself read back by Python's csv module.
#include "inbox/export_csv.hpp"
#include "inbox/export_rows.hpp"

#include "fixture.hpp"

#include "api/route.hpp"
#include "support/api_state.hpp"
#include "support/gateway_inbox.hpp"
#include "support/mail_space.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

namespace tidepost::inbox::export_csv {
namespace {

using nlohmann::json;
// Also the resource id expected in the audit entry, and the team a rule must belong to for its
// name to appear in the file.
const std::string kTeam = "33333333-3333-4333-8333-333333333333";
const std::string kBom = "\xEF\xBB\xBF";
// Must match the Chinese header of the export text for text, since whole files are compared
// against it.
const std::string kHeaderZh = "收到时间,发件人,主题,状态,编号,流程,负责人,级别,截止,关闭时间,最后处理说明";

// A feed row of the signed-in team; row i arrived i seconds after midnight UTC.
json row(int i, json extra = json::object()) {
    // The text is 24 characters plus the closing zero, so 32 bytes are enough. Row 2499 gives
    // 00:41:39. From i = 86400 the clock would start again at midnight and rows would no longer be
    // in order of i.
    char at[32];
    std::snprintf(at, sizeof at, "2024-05-01T%02d:%02d:%02d.000Z", i / 3600 % 24, i / 60 % 60, i % 60);
    // The sort time and the arrival time are equal, so newest first means highest i first.
    json r = {{"team_id", kTeam}, {"labels_text", ",,"}, {"conversation_sort_at", at}, {"received_at", at},
              {"subject", fmt::format("mail {}", i)}};
    // Top-level keys in `extra` replace the defaults, so a row can be given its own labels or
    // sender.
    r.update(extra);
    // i is padded to twelve digits to fill the last group of the id, which keeps ids distinct and
    // well formed.
    return testing::feed_row(fmt::format("00000000-0000-4000-8000-{:012}", i), r);
}

// Built oldest first, the reverse of the order expected in the file.
std::vector<json> rows(int n) {
    std::vector<json> out;
    for (int i = 0; i < n; ++i) out.push_back(row(i));
    return out;
}

class InboxExport : public ::testing::Test {
protected:
    testsupport::SignedInWorld world;
    void SetUp() override {
        testsupport::log_text();
        testsupport::sign_in_to(world, testsupport::SpaceSpec{});
        // Times in the file are therefore eight hours ahead of the seeded UTC times.
        world.gw.seed("organizations", {{{"id", "org-1"}, {"timezone", "Asia/Shanghai"}}});
    }
    // Both feed views are emptied before seeding, so the rows of an earlier case cannot add to the
    // count of the next one.
    void replace_feed(const std::vector<json>& feed) {
        for (auto* view : {"inbox_mail_workflow_feed", "inbox_mail_workflow_label_feed"})
            world.gw.update(view, [](std::vector<json>& r) { r.clear(); });
        testsupport::seed_feed(world.gw, feed);
    }
    // `query` includes its own question mark, since it is joined straight onto the path.
    api::http::Result call(const std::string& query = "", const std::string& lang = "zh") {
        return api::route(world.state, testsupport::SignedInWorld::request("GET", "inbox/export" + query, nullptr, lang));
    }
    // Returns a copy of the file. An error is recorded and gives an empty file, as does a reply
    // that is not a file.
    api::http::Resp::File file(const std::string& query = "", const std::string& lang = "zh") {
        auto r = call(query, lang);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        if (!r || !r->as_file()) return {};
        return *r->as_file();
    }
    std::vector<testsupport::Logged> reads(std::string_view table) { return world.gw.log_for(world.gw.table_path(table)); }
    // The offsets of the pages read from `view`.
    std::vector<std::string> page_offsets(std::string_view view = "inbox_mail_workflow_feed") {
        std::vector<std::string> out;
        // The count is asked of the same view, so a page is recognised by being a GET that selects
        // the export's columns. A page request without an offset would show up as "-".
        for (const auto& r : reads(view))
            if (r.method == "GET" && r.param("select") == std::string(export_rows::kExportColumns))
                out.push_back(r.param("offset").value_or("-"));
        return out;
    }
    // Null when nothing was written, otherwise the newest entry.
    json last_audit() {
        auto audits = world.gw.rows("audit_logs");
        return audits.empty() ? json() : audits.back();
    }
    // Counts CRLF pairs. A line break inside a cell is written as a bare LF, so the result is the
    // number of file lines, header included.
    static std::size_t lines_of(const std::string& bytes) {
        std::size_t n = 0;
        for (std::size_t at = bytes.find("\r\n"); at != std::string::npos; at = bytes.find("\r\n", at + 2)) ++n;
        return n;
    }
};

// The cases share one world, so the feed, the audit entries and the request log are reset before
// each export.
TEST_F(InboxExport, CountDecidesThePagesRead) {
    struct Case {
        int count;
        std::vector<std::string> offsets;
        std::size_t exported;
    };
    // Pages hold 500 rows. A count of 500 needs one page with no empty read after it, 1200 needs
    // three, and 2500 stops after the fourth because the export ends at 2000 rows. A count of 0
    // reads no page.
    const Case cases[] = {
        {0, {}, 0},
        {500, {"0"}, 500},
        {1200, {"0", "500", "1000"}, 1200},
        {2500, {"0", "500", "1000", "1500"}, 2000},
    };
    for (const auto& c : cases) {
        replace_feed(rows(c.count));
        world.gw.update("audit_logs", [](std::vector<json>& r) { r.clear(); });
        world.gw.clear_log();
        const auto f = file("?tab=all");
        EXPECT_EQ(page_offsets(), c.offsets) << c.count;
        // One more than the exported rows, for the header.
        EXPECT_EQ(lines_of(f.bytes), c.exported + 1) << c.count;
        const json audit = last_audit();
        EXPECT_EQ(audit["changes"]["rows"], c.exported) << c.count;
        // `total` is the full count even when fewer rows are written: the last case records 2000
        // rows of 2500 and is marked as capped.
        EXPECT_EQ(audit["changes"]["total"], c.count) << c.count;
        EXPECT_EQ(audit["changes"]["capped"], c.count > 2000) << c.count;
        // Without rows the file is just the byte order mark and the header, and with no ids to
        // look up neither name table is read.
        if (c.count == 0) {
            EXPECT_EQ(f.bytes, kBom + kHeaderZh + "\r\n");
            EXPECT_TRUE(reads("mail_alert_rules").empty());
            EXPECT_TRUE(reads("profiles").empty());
        }
        if (c.count == 2500) {  // the newest 2000, newest first
            // Row 2499 arrived at 00:41:39 UTC, which is 08:41 in Shanghai. The 2000 newest rows
            // are 500 to 2499, so 499 is the first one left out.
            EXPECT_NE(f.bytes.find("\r\n2024-05-01 08:41,,mail 2499,"), std::string::npos);
            EXPECT_EQ(f.bytes.find(",mail 499,"), std::string::npos);
        }
    }
}

TEST_F(InboxExport, AuditEntryRecordsTheSelection) {
    // The entry stores this name under "chain", so it is looked up when the export is recorded.
    world.gw.seed("teams", {{{"id", kTeam}, {"name", "销售链"}}});
    replace_feed(rows(3));
    const std::string q(300, 'q');
    // The `note` value is 300 characters long and shows that recorded filters are cut to 200.
    const auto f = file("?tab=all&limit=10&offset=40&note=" + q);
    EXPECT_EQ(lines_of(f.bytes), 4u);  // the request's paging changes nothing
    const json audit = last_audit();
    EXPECT_EQ(audit["action"], "inbox.export");
    EXPECT_EQ(audit["resource_type"], "monitoring_chain");
    EXPECT_EQ(audit["resource_id"], kTeam);
    EXPECT_EQ(audit["team_id"], kTeam);
    EXPECT_EQ(audit["organization_id"], "org-1");
    EXPECT_EQ(audit["actor_profile_id"], "profile-ann");
    // The whole object is compared, so a stray key such as limit or offset would fail the test.
    EXPECT_EQ(audit["changes"], json({{"chain", "销售链"},
                                      {"filters", {{"tab", "all"}, {"note", q.substr(0, 200)}}},
                                      {"rows", 3},
                                      {"total", 3},
                                      {"capped", false}}));
    // The last read of the table is the one checked, as the request may read teams for other
    // reasons first.
    EXPECT_EQ(reads("teams").back().param("select"), "name");
    EXPECT_EQ(reads("teams").back().param("id.eq"), kTeam);
}

TEST_F(InboxExport, FailuresLeaveNoFile) {
    // The owner id matters: without an id to look up, the profiles table would not be read and the
    // first fault would not be met.
    replace_feed({row(1, {{"owner_profile_id", "p-1"}})});
    // a lookup fails: the error, and no audit entry
    world.gw.inject(testsupport::Fault::status(world.gw.table_path("profiles"), 500, {{"message", "boom"}}));
    auto r = call("?tab=all");
    ASSERT_FALSE(r);
    // The gateway's 500 is passed on as 502, while the 403 in the next step keeps its status and
    // gets a text of its own.
    EXPECT_EQ(r.error().status, 502);
    // Holds because the audit entry is written after the name lookups, not before.
    EXPECT_TRUE(world.gw.rows("audit_logs").empty());
    // the audit write fails: the error, not the file
    world.gw.inject(testsupport::Fault::status(world.gw.table_path("audit_logs"), 403, {{"message", "denied"}}));
    // The profiles fault has to be used up by now, or this call would end in 502 again before
    // reaching the audit write.
    r = call("?tab=all");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().message, "没有权限访问这些数据，请重新登录后再试");
    // the count fails: its error
    world.gw.inject(testsupport::Fault::status(world.gw.table_path("inbox_mail_workflow_feed"), 500, {{"message", "x"}}));
    r = call("?tab=all");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "tidepost 服务出错了，请稍后再试");
    // Still empty after three calls: the refused write stored nothing, and the other two exports
    // failed before writing.
    EXPECT_TRUE(world.gw.rows("audit_logs").empty());
}

TEST_F(InboxExport, TwoFilterSetsExportEachRowOnce) {
    // a members-only label splits the selection by who may see the row
    world.gw.seed("email_labels", {{{"id", "l1"}, {"key", "secret"}, {"name", "Secret"}, {"organization_id", "org-1"},
                                    {"team_id", kTeam}, {"visibility", "members"}, {"visible_profile_ids", {"profile-ann"}}}});
    std::vector<json> feed;
    // Odd rows carry the restricted label and name profile-ann as a viewer; even rows are plain.
    // That gives 600 of each kind, mixed through the whole time range.
    for (int i = 0; i < 1200; ++i)
        feed.push_back(i % 2 ? row(i, {{"ai_labels", {"secret"}}, {"labels_text", ",secret,"}, {"label_viewers_text", ",profile-ann,"}})
                             : row(i));
    replace_feed(feed);
    const auto f = file("?tab=all");
    EXPECT_EQ(page_offsets("inbox_mail_workflow_label_feed").size(), 6u);  // three pages, two sets each
    EXPECT_EQ(lines_of(f.bytes), 1201u);
    // Holds whole file lines, not just subjects. Subjects differ from row to row, so a row
    // exported twice would make the set smaller than 1200.
    std::set<std::string> subjects;
    // Starts after the header line.
    std::size_t at = f.bytes.find("\r\n") + 2;
    while (at < f.bytes.size()) {
        // The loop relies on the file ending in CRLF, so that each search finds an end.
        const auto end = f.bytes.find("\r\n", at);
        subjects.insert(f.bytes.substr(at, end - at));
        at = end + 2;
    }
    // Together with the line count of 1201 this rules out both a repeated and a lost row.
    EXPECT_EQ(subjects.size(), 1200u);
    EXPECT_EQ(last_audit()["changes"]["total"], 1200);
}

// The file as a spreadsheet program's reader sees it: Python's csv module.
std::vector<std::vector<std::string>> read_back(const std::string& bytes) {
    testsupport::TempDir dir("export-csv");
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // Python opens the file.
    std::ofstream(dir.path() / "in.csv", std::ios::binary) << bytes;
    // newline='' leaves line breaks to the csv module, so an LF inside a quoted cell survives. The
    // utf-8-sig encoding removes the byte order mark, which would otherwise stick to the first
    // header cell.
    const std::string script =
        "import csv, json, sys\n"
        "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
        "    json.dump(list(csv.reader(f)), open(sys.argv[2], 'w'))\n";
    auto p = testsupport::Process::spawn(
        {"/usr/bin/python3", "-c", script, (dir.path() / "in.csv").string(), (dir.path() / "out.json").string()});
    EXPECT_EQ(p.wait_for(std::chrono::seconds(30)), 0);
    std::ifstream in(dir.path() / "out.json");
    // Parsing without exceptions: unreadable output gives an empty table, and the caller's
    // comparison then fails.
    auto parsed = json::parse(in, nullptr, false);
    return parsed.is_discarded() ? std::vector<std::vector<std::string>>{} : parsed.get<std::vector<std::vector<std::string>>>();
}

TEST_F(InboxExport, FileReadsBackCellForCell) {
    // r2 belongs to another team, so its name must not reach the file; the row that uses it shows
    // the text for a deleted workflow.
    world.gw.seed("mail_alert_rules", {{{"id", "r1"}, {"name", "大客户"}, {"team_id", kTeam}},
                                       {{"id", "r2"}, {"name", "other team"}, {"team_id", "elsewhere"}}});
    // p-2 has an empty display name, so its e-mail address is shown instead.
    world.gw.seed("profiles", {{{"id", "p-1"}, {"display_name", "王五"}, {"email", "w@x.cn"}},
                               {{"id", "p-2"}, {"display_name", ""}, {"email", "li@x.cn"}}});
    // Row 3 is plain rule handling with text that needs quoting, row 2 is a cancelled mail, and
    // row 1 belongs to a run whose name is null. In row 1 the assignee p-2 takes the place of
    // owner p-1.
    replace_feed({
        row(3, {{"sender_name", "Ann, Jr."}, {"sender_address", "ann@x.cn"}, {"subject", "=SUM(A1)"},
                {"has_run", true}, {"rule_id", "r1"}, {"owner_profile_id", "p-1"}, {"level", "P1"},
                {"effective_deadline_at", "2024-05-02T01:00:00Z"}, {"alert_no", "A-1"},
                {"status_note", "said \"ok\"\r\nthen left"}}),
        row(2, {{"sender_address", "bob@x.cn"}, {"subject", " =not a formula"}, {"has_run", true}, {"rule_id", "r2"},
                {"effective_display_state", "cancelled"}, {"state_changed_at", "2024-05-03T16:00:00Z"},
                {"state_reason", "重复"}}),
        row(1, {{"mail_workflow_run_id", "run-1"}, {"mail_workflow_name", nullptr},
                {"mail_workflow_assignee_profile_id", "p-2"}, {"owner_profile_id", "p-1"}, {"subject", "-1 件"}}),
    });
    const auto f = file("?tab=all");
    EXPECT_EQ(f.content_type, "text/csv; charset=utf-8");
    EXPECT_FALSE(f.is_inline);
    // The name uses the real clock, so only its shape is checked: twelve digits for year, month,
    // day, hour and minute.
    EXPECT_TRUE(std::regex_match(f.file_name, std::regex("收件箱导出-20[0-9]{10}\\.csv"))) << f.file_name;
    EXPECT_TRUE(f.bytes.starts_with(kBom + kHeaderZh + "\r\n"));
    EXPECT_TRUE(f.bytes.ends_with("\r\n"));
    using Cells = std::vector<std::string>;
    // The reader strips the quoting but keeps the apostrophes, which are part of the cell. Row 2
    // was cancelled at 16:00 UTC on 3 May, which is midnight on 4 May in Shanghai.
    const std::vector<Cells> expected = {
        {"收到时间", "发件人", "主题", "状态", "编号", "流程", "负责人", "级别", "截止", "关闭时间", "最后处理说明"},
        {"2024-05-01 08:00", "Ann, Jr. <ann@x.cn>", "'=SUM(A1)", "待办", "A-1", "大客户", "王五", "P1", "2024-05-02 09:00", "",
         "said \"ok\"\nthen left"},
        {"2024-05-01 08:00", "bob@x.cn", " =not a formula", "已取消", "", "已删除的流程", "", "", "", "2024-05-04 00:00", "重复"},
        {"2024-05-01 08:00", "", "'-1 件", "待办", "", "已删除的工作流", "li@x.cn", "", "", "", ""},
    };
    EXPECT_EQ(read_back(f.bytes), expected);
    // one lookup each, for the distinct ids
    ASSERT_EQ(reads("mail_alert_rules").size(), 1u);
    // The ids arrive sorted although row 3, with r1, comes before row 2, with r2, only by its
    // time.
    EXPECT_EQ(reads("mail_alert_rules")[0].param("id.in"), "r1,r2");
    ASSERT_EQ(reads("profiles").size(), 1u);
    EXPECT_EQ(reads("profiles")[0].param("id.in"), "p-1,p-2");

    // Exported after the read counts above, because a second export adds its own lookups to the
    // log.
    const auto en = file("?tab=all", "en");
    EXPECT_TRUE(std::regex_match(en.file_name, std::regex("inbox-export-20[0-9]{10}\\.csv"))) << en.file_name;
    const auto cells = read_back(en.bytes);
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(cells[0][10], "Last note");
    EXPECT_EQ(cells[2][3], "Cancelled");
}

}  // namespace
}  // namespace tidepost::inbox::export_csv

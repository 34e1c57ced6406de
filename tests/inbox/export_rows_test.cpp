// The export's row pieces as tables: the cell rule, times in a zone, the
// eleven cells of a row (sender, workflow, owner, due, closed, note and
// state in both languages), the name maps, the filter record and the file
// name at a fixed clock.
#include "inbox/export_rows.hpp"

#include "core/util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::inbox::export_rows {
namespace {

using nlohmann::json;

// A leading =, +, -, @ or tab gets an apostrophe, so that a spreadsheet takes the cell as text.
// CRLF and a lone CR both become LF, and a comma, quote or line break puts the cell in quotes.
TEST(ExportRows, CellRule) {
    // The apostrophe is added before the quoting: =a,"b" first becomes '=a,"b" and is then wrapped
    // with its inner quotes doubled. A space before "=" means no apostrophe.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"=SUM(A1)", "'=SUM(A1)"},
        {"+1", "'+1"},
        {"-5 apples", "'-5 apples"},
        {"@home", "'@home"},
        {"\tx", "'\tx"},
        {" =SUM(A1)", " =SUM(A1)"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\nlines\""},
        {"lone\rcr", "\"lone\ncr\""},
        {"\r\r\n", "\"\n\n\""},
        {"=a,\"b\"", "\"'=a,\"\"b\"\"\""},
        {"中文", "中文"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(csv_cell(in), out) << in;
}

TEST(ExportRows, TimesInTheZone) {
    const std::string shanghai = "Asia/Shanghai";
    EXPECT_EQ(export_time("2024-03-10T02:30:00Z", shanghai), "2024-03-10 10:30");
    // The offset in the text counts: 02:30:59.999 at +08:00 is 18:30 UTC the day before, and 02:30
    // again in Shanghai. Seconds are cut off, not rounded up to 02:31.
    EXPECT_EQ(export_time("2024-03-10T02:30:59.999+08:00", shanghai), "2024-03-10 02:30");
    // New York moved to summer time that same day, so 23:30 UTC is four hours ahead of local time,
    // not five.
    EXPECT_EQ(export_time("2024-03-10T23:30:00Z", "America/New_York"), "2024-03-10 19:30");
    // An unknown zone name gives Shanghai time instead of an error or an empty cell.
    EXPECT_EQ(export_time("2024-03-10T02:30:00Z", "No/Such_Zone"), "2024-03-10 10:30");
    // Null, a number, a date without a time, a word and an array each give an empty cell, so one
    // bad value does not stop the export.
    for (const json& v : {json(), json(5), json("2024-03-10"), json("yesterday"), json::array({"2024-03-10T02:30:00Z"})})
        EXPECT_EQ(export_time(v, shanghai), "") << v;
}

// `en` is filled in for the cases where the two languages differ, which are those with a known
// state.
struct LineCase {
    std::string name;
    json row;
    std::string zh;
    std::string en;  // empty: same as zh
};

// Each expected line has ten commas for eleven cells: received, sender, subject, state, number,
// workflow, owner, level, due, closed, note. Counting commas tells which cell a value is in.
TEST(ExportRows, LinesOfRows) {
    // "r-empty" is a known rule with an empty name and gives an empty cell, while r9 is missing
    // from the map and gives the text for a deleted workflow.
    const Names rules = {{"r1", "VIP 客户"}, {"r-empty", ""}};
    // Both ids resolve to a text here; p9 is left out on purpose, and an unknown owner shows as
    // "成员".
    const Names members = {{"p1", "Bob"}, {"p2", "carol@example.com"}};
    const std::vector<LineCase> cases = {
        {"empty row", json::object(), ",,,,,,,,,,"},
        {"sender with address",
         {{"sender_name", "Ann"}, {"sender_address", "ann@x.cn"}, {"subject", "Hi"}, {"received_at", "2024-03-10T02:30:00Z"}},
         "2024-03-10 10:30,Ann <ann@x.cn>,Hi,,,,,,,,"},
        {"name without address", {{"sender_name", "Ann"}, {"sender_address", nullptr}}, ",Ann <>,,,,,,,,,"},
        {"empty name gives the address", {{"sender_name", ""}, {"sender_address", "a@x.cn"}}, ",a@x.cn,,,,,,,,,"},
        {"formula subject", {{"subject", "=SUM(A1)"}, {"alert_no", "A-7"}}, ",,'=SUM(A1),,A-7,,,,,,"},
        {"state both languages", {{"effective_display_state", "snoozed"}}, ",,,延后中,,,,,,,", ",,,Snoozed,,,,,,,"},
        {"state in other case", {{"effective_display_state", "Snoozed"}}, ",,,,,,,,,,"},
        {"run with name",
         {{"mail_workflow_run_id", ""}, {"mail_workflow_name", "Refunds"}, {"mail_workflow_assignee_profile_id", "p1"},
          {"owner_profile_id", "p2"}, {"mail_workflow_level", "P1"}, {"level", "P3"},
          {"mail_workflow_deadline_at", "2024-03-10T04:00:00Z"}, {"effective_deadline_at", "2024-03-11T04:00:00Z"}},
         ",,,,,Refunds,Bob,P1,2024-03-10 12:00,,"},
        {"run without name", {{"mail_workflow_run_id", "run-1"}, {"mail_workflow_name", nullptr}}, ",,,,,已删除的工作流,,,,,"},
        {"rule found", {{"has_run", true}, {"rule_id", "r1"}, {"effective_deadline_at", "2024-03-10T04:00:00Z"}},
         ",,,,,VIP 客户,,,2024-03-10 12:00,,"},
        {"rule without name", {{"has_run", true}, {"rule_id", "r-empty"}}, ",,,,,,,,,,"},
        {"rule gone", {{"has_run", true}, {"rule_id", "r9"}}, ",,,,,已删除的流程,,,,,"},
        {"no rule id", {{"has_run", true}, {"rule_id", nullptr}}, ",,,,,其它重要邮件,,,,,"},
        {"no run", {{"has_run", false}, {"rule_id", "r1"}, {"effective_deadline_at", "2024-03-10T04:00:00Z"}}, ",,,,,,,,,,"},
        {"has_run null", {{"has_run", nullptr}, {"rule_id", "r1"}}, ",,,,,,,,,,"},
        {"owner by e-mail", {{"owner_profile_id", "p2"}, {"level", "P2"}}, ",,,,,,carol@example.com,P2,,,"},
        {"owner unknown", {{"owner_profile_id", "p9"}}, ",,,,,,成员,,,,"},
        {"owner not a text", {{"owner_profile_id", 7}}, ",,,,,,,,,,"},
        {"closed by resolution", {{"effective_display_state", "todo"}, {"resolved_at", "2024-03-10T02:30:00Z"}},
         ",,,待办,,,,,,2024-03-10 10:30,", ",,,To-do,,,,,,2024-03-10 10:30,"},
        {"cancelled closes at the state change",
         {{"effective_display_state", "cancelled"}, {"resolved_at", nullptr}, {"state_changed_at", "2024-03-10T02:30:00Z"}},
         ",,,已取消,,,,,,2024-03-10 10:30,", ",,,Cancelled,,,,,,2024-03-10 10:30,"},
        {"todo is not closed", {{"effective_display_state", "todo"}, {"state_changed_at", "2024-03-10T02:30:00Z"}},
         ",,,待办,,,,,,,", ",,,To-do,,,,,,,"},
        {"note", {{"status_note", "said \"ok\""}, {"state_reason", "ignored"}}, ",,,,,,,,,,\"said \"\"ok\"\"\""},
        {"empty note gives the reason", {{"status_note", ""}, {"state_reason", "two\r\nlines"}}, ",,,,,,,,,,\"two\nlines\""},
        {"comma subject", {{"subject", "a, b"}}, ",,\"a, b\",,,,,,,,"},
        {"received not RFC 3339", {{"received_at", "2024-03-10 02:30"}}, ",,,,,,,,,,"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(export_line(c.row, rules, members, "Asia/Shanghai", "zh"), c.zh) << c.name;
        EXPECT_EQ(export_line(c.row, rules, members, "Asia/Shanghai", "en"), c.en.empty() ? c.zh : c.en) << c.name;
    }
    // Lines are appended after what the vector already holds, so the header put in first stays in
    // front.
    std::vector<std::string> lines{"header"};
    export_lines({cases[1].row, cases[2].row}, rules, members, "Asia/Shanghai", "zh", lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"header", cases[1].zh, cases[2].zh}));
}

TEST(ExportRows, IdsAndNameMaps) {
    // The third row belongs to a run, so its rule r3 is not collected and its assignee p1 is taken
    // in place of owner p9. A numeric or null id is skipped.
    const Rows rows = {
        {{"rule_id", "r2"}, {"owner_profile_id", "p2"}},
        {{"rule_id", "r1"}, {"owner_profile_id", "p2"}},
        {{"rule_id", "r3"}, {"mail_workflow_run_id", "run"}, {"mail_workflow_assignee_profile_id", "p1"}, {"owner_profile_id", "p9"}},
        {{"rule_id", 4}, {"owner_profile_id", nullptr}},
    };
    // r2 comes before r1 in the rows and p2 occurs twice, so these results show that ids come out
    // sorted and without repeats.
    EXPECT_EQ(rule_ids(rows), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(owner_ids(rows), (std::vector<std::string>{"p1", "p2"}));

    // For a repeated id the later row wins, so r1 ends up as "B". A null name is kept as an empty
    // text, and a row whose id is not a string is dropped.
    EXPECT_EQ(rule_names({{{"id", "r1"}, {"name", "A"}}, {{"id", "r2"}, {"name", nullptr}}, {{"id", 3}, {"name", "x"}},
                          {{"id", "r1"}, {"name", "B"}}}),
              (Names{{"r1", "B"}, {"r2", ""}}));
    // An empty display name gives way to the e-mail address. If both are empty the name stays
    // empty (p3), but if both are null it becomes "成员" (p4). A row without an id is left out.
    EXPECT_EQ(member_names({{{"id", "p1"}, {"display_name", "Bob"}, {"email", "b@x"}},
                            {{"id", "p2"}, {"display_name", ""}, {"email", "c@x"}},
                            {{"id", "p3"}, {"display_name", ""}, {"email", ""}},
                            {{"id", "p4"}, {"display_name", nullptr}, {"email", nullptr}},
                            {{"display_name", "nobody"}}}),
              (Names{{"p1", "Bob"}, {"p2", "c@x"}, {"p3", ""}, {"p4", "成员"}}));
}

TEST(ExportRows, FilterRecordLeavesOutPaging) {
    // Cut at 200 characters, this leaves the 100 a's and the first 100 b's.
    const std::string long_q = std::string(100, 'a') + std::string(200, 'b');
    // Each of these characters takes three bytes, so the 200 that are kept take 600 bytes. A limit
    // counted in bytes would cut the text much shorter.
    std::string chinese;
    for (int i = 0; i < 250; ++i) chinese += "中";
    const json f = export_filters({{"tab", "todo"}, {"limit", "10"}, {"offset", "40"}, {"q", long_q}, {"label", chinese}});
    EXPECT_EQ(f, json({{"tab", "todo"}, {"q", long_q.substr(0, 200)}, {"label", core::util::char_prefix(chinese, 200)}}));
    EXPECT_EQ(core::util::char_length(f["label"].get<std::string>()), 200u);
}

// The file name carries the local minute without the seconds: 02:30:45 UTC becomes 1030 in
// Shanghai. London is still on UTC on 10 March and gives 0230.
TEST(ExportRows, HeaderFileNameAndBytes) {
    EXPECT_EQ(header_line("zh"), "收到时间,发件人,主题,状态,编号,流程,负责人,级别,截止,关闭时间,最后处理说明");
    EXPECT_EQ(header_line("en"), "Received,Sender,Subject,Status,No.,Workflow,Owner,Level,Due,Closed,Last note");
    const auto at = *core::util::parse_rfc3339("2024-03-10T02:30:45Z");  // 10:30 in Shanghai
    EXPECT_EQ(file_name("en", "Asia/Shanghai", at), "inbox-export-202403101030.csv");
    EXPECT_EQ(file_name("zh", "Asia/Shanghai", at), "收件箱导出-202403101030.csv");
    EXPECT_EQ(file_name("zh", "Europe/London", at), "收件箱导出-202403100230.csv");
    // The last line ends in CRLF too. The literal works because h is not a hex digit; a letter
    // from a to f right after \xBF would be read as part of the escape.
    EXPECT_EQ(csv_file({"h"}), "\xEF\xBB\xBFh\r\n");
    EXPECT_EQ(csv_file({"h", "a", "b"}), "\xEF\xBB\xBFh\r\na\r\nb\r\n");
}

}  // namespace
}  // namespace tidepost::inbox::export_rows

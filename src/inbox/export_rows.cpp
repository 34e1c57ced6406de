/*
 * Turns feed rows into CSV text without any server call. rule_ids and owner_ids collect the ids to
 * look up, rule_names and member_names turn the replies into maps, and export_lines uses these
 * maps to fill the cells. has_workflow_run decides for each row whether workflow, owner, level and
 * due time come from the mail_workflow fields or from the plain ones. Missing values become an
 * empty cell or a fixed text, not an error.
 */
#include "inbox/export_rows.hpp"

#include "api/http.hpp"
#include "core/util.hpp"
#include "inbox/query.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace tidepost::inbox::export_rows {

namespace {

using nlohmann::json;
using api::http::text_member;
using api::http::text_or_empty;

// The length to which export_filters cuts each value before it goes into the audit row.
constexpr std::size_t kFilterChars = 200;

struct StateLabel {
    std::string_view state, zh, en;
};
// The array size must equal the number of entries; a state that is not listed gives an empty cell.
constexpr std::array<StateLabel, 11> kStates = {{
    {"overdue", "已超时", "Overdue"},
    {"triaging", "待判定", "To triage"},
    {"todo", "待办", "To-do"},
    {"unassigned", "待分派", "Unassigned"},
    {"in_progress", "处理中", "In progress"},
    {"notified", "已推送", "Notified"},
    {"snoozed", "延后中", "Snoozed"},
    {"done", "已完成", "Done"},
    {"cancelled", "已取消", "Cancelled"},
    {"no_action", "无需处理", "No action"},
    {"archived", "历史归档", "Archived"},
}};

// Both title lists must keep the order of the cells in export_line, which nothing checks at
// compile time. header_line joins them without csv_cell, so a title must not hold a comma, quote
// or line break.
constexpr std::array<std::string_view, 11> kHeaderZh = {"收到时间", "发件人", "主题", "状态", "编号", "流程",
                                                        "负责人", "级别", "截止", "关闭时间", "最后处理说明"};
constexpr std::array<std::string_view, 11> kHeaderEn = {"Received", "Sender", "Subject", "Status", "No.", "Workflow",
                                                        "Owner", "Level", "Due", "Closed", "Last note"};

// Only the exact text "en" selects English; "en-US" gets the Chinese texts.
bool english(std::string_view lang) { return lang == "en"; }

const json& member(const json& row, const char* name) { return api::http::member_or_null(row, name); }

// A name "Ann" without an address gives "Ann <>"; an empty name leaves the bare address.
std::string sender_cell(const json& row) {
    const auto* name = text_member(row, "sender_name");
    if (name && !name->empty()) return *name + " <" + text_or_empty(row, "sender_address") + ">";
    return text_or_empty(row, "sender_address");
}

// A mail workflow run is tested first and hides any rule. Otherwise a row without a run gives an
// empty cell, a run without a rule counts as other important mail, and a rule missing from the map
// counts as deleted.
std::string workflow_cell(const json& row, const Names& rules) {
    if (has_workflow_run(row)) {
        const auto* name = text_member(row, "mail_workflow_name");
        return name ? *name : "已删除的工作流";
    }
    // Comparing with a JSON true treats null, missing and non-boolean values as no run, without a
    // type error.
    if (member(row, "has_run") != json(true)) return "";
    const auto* rule = text_member(row, "rule_id");
    if (!rule) return "其它重要邮件";
    auto it = rules.find(*rule);
    return it == rules.end() ? "已删除的流程" : it->second;
}

// Shared by owner_cell and owner_ids, so the ids looked up are the ones the cells ask for.
const char* owner_column(const json& row) {
    return has_workflow_run(row) ? "mail_workflow_assignee_profile_id" : "owner_profile_id";
}

std::string owner_cell(const json& row, const Names& members) {
    const auto* id = text_member(row, owner_column(row));
    if (!id) return "";
    auto it = members.find(*id);
    return it == members.end() ? "成员" : it->second;
}

std::string due_cell(const json& row, std::string_view zone) {
    if (has_workflow_run(row)) return export_time(member(row, "mail_workflow_deadline_at"), zone);
    if (member(row, "has_run") == json(true)) return export_time(member(row, "effective_deadline_at"), zone);
    return "";
}

std::string closed_cell(const json& row, std::string_view zone) {
    if (text_member(row, "resolved_at")) return export_time(member(row, "resolved_at"), zone);
    const auto* state = text_member(row, "effective_display_state");
    if (state && (*state == "done" || *state == "archived" || *state == "cancelled" || *state == "no_action"))
        return export_time(member(row, "state_changed_at"), zone);
    return "";
}

// An empty note counts as none and falls back to state_reason.
std::string note_cell(const json& row) {
    const auto* note = text_member(row, "status_note");
    if (note && !note->empty()) return *note;
    return text_or_empty(row, "state_reason");
}

std::string join(const std::vector<std::string>& parts, std::string_view by) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += by;
        out += parts[i];
    }
    return out;
}

// The set has already dropped repeats, so the list comes out sorted and without duplicates.
std::vector<std::string> distinct(std::set<std::string> ids) { return {ids.begin(), ids.end()}; }

}  // namespace

std::string csv_cell(std::string_view text) {
    std::string cell;
    cell.reserve(text.size() + 2);
    core::util::append_unix_lines(cell, text);
    // A spreadsheet may take a cell with such a first character for a formula; the apostrophe
    // makes it text, so =1+2 becomes '=1+2. This must happen before the quoting, which would put a
    // quote in first place.
    if (!cell.empty() && std::string_view("=+-@\t").find(cell.front()) != std::string_view::npos) cell.insert(0, 1, '\'');
    if (cell.find_first_of(",\"\n") == std::string::npos) return cell;
    // Inner quotes are doubled: a"b becomes "a""b". A cell that needs both steps, such as -5,3,
    // ends as "'-5,3".
    std::string quoted = "\"";
    for (char c : cell) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::vector<std::string> csv_cells(std::vector<std::string> cells) {
    for (auto& c : cells) c = csv_cell(c);
    return cells;
}

// Null, non-text and unreadable times give an empty cell. Seconds are dropped, and the date
// follows the zone: 18:30 UTC in a zone eight hours ahead gives 02:30 of the next day.
std::string export_time(const json& value, std::string_view zone) {
    if (!value.is_string()) return "";
    auto at = core::util::parse_rfc3339(value.get_ref<const std::string&>());
    if (!at) return "";
    return query::local_text(zone, *at, "%Y-%m-%d %H:%M");
}

std::string state_label(const json& state, bool english) {
    if (!state.is_string()) return "";
    const auto& text = state.get_ref<const std::string&>();
    for (const auto& s : kStates)
        if (s.state == text) return std::string(english ? s.en : s.zh);
    return "";
}

bool has_workflow_run(const json& row) { return text_member(row, "mail_workflow_run_id") != nullptr; }

std::string export_line(const json& row, const Names& rules, const Names& members, std::string_view zone,
                        std::string_view lang) {
    const bool run = has_workflow_run(row);
    // The eleven cells stand in the order of the header titles; a new column needs a title in both
    // languages at the same place.
    return join(csv_cells({
                    export_time(member(row, "received_at"), zone),
                    sender_cell(row),
                    text_or_empty(row, "subject"),
                    state_label(member(row, "effective_display_state"), english(lang)),
                    text_or_empty(row, "alert_no"),
                    workflow_cell(row, rules),
                    owner_cell(row, members),
                    text_or_empty(row, run ? "mail_workflow_level" : "level"),
                    due_cell(row, zone),
                    closed_cell(row, zone),
                    note_cell(row),
                }),
                ",");
}

void export_lines(const Rows& rows, const Names& rules, const Names& members, std::string_view zone,
                  std::string_view lang, std::vector<std::string>& lines) {
    lines.reserve(lines.size() + rows.size());
    for (const auto& row : rows) lines.push_back(export_line(row, rules, members, zone, lang));
}

std::vector<std::string> rule_ids(const Rows& rows) {
    // Rows with a mail workflow run are skipped because workflow_cell never looks at their
    // rule_id.
    std::set<std::string> ids;
    for (const auto& row : rows)
        if (!has_workflow_run(row))
            if (const auto* id = text_member(row, "rule_id")) ids.insert(*id);
    return distinct(std::move(ids));
}

std::vector<std::string> owner_ids(const Rows& rows) {
    std::set<std::string> ids;
    for (const auto& row : rows)
        if (const auto* id = text_member(row, owner_column(row))) ids.insert(*id);
    return distinct(std::move(ids));
}

// A rule without a name is kept with an empty text, so its cell is empty and not marked as
// deleted.
Names rule_names(const Rows& rows) {
    Names out;
    for (const auto& row : rows)
        if (const auto* id = text_member(row, "id")) out[*id] = text_or_empty(row, "name");
    return out;
}

Names member_names(const Rows& rows) {
    Names out;
    for (const auto& row : rows) {
        const auto* id = text_member(row, "id");
        if (!id) continue;
        const auto* name = text_member(row, "display_name");
        const auto* email = text_member(row, "email");
        // The display name comes first, then the e-mail, then the general word.
        out[*id] = name && !name->empty() ? *name : email ? *email : "成员";
    }
    return out;
}

// The paging keys are left out because the export replaces them with its own.
json export_filters(const std::map<std::string, std::string>& params) {
    json out = json::object();
    for (const auto& [key, value] : params)
        if (key != "limit" && key != "offset") out[key] = core::util::char_prefix(value, kFilterChars);
    return out;
}

std::string header_line(std::string_view lang) {
    const auto& cells = english(lang) ? kHeaderEn : kHeaderZh;
    return join(std::vector<std::string>(cells.begin(), cells.end()), ",");
}

std::string file_name(std::string_view lang, std::string_view zone, std::chrono::system_clock::time_point now) {
    // The stamp ends at the minute, so two exports within one minute get the same name.
    const std::string stamp = query::local_text(zone, now, "%Y%m%d%H%M");
    return (english(lang) ? "inbox-export-" : "收件箱导出-") + stamp + ".csv";
}

std::string csv_file(const std::vector<std::string>& lines) {
    // The leading bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
    // encoding. Each line ends with CRLF, the last one too.
    return "\xEF\xBB\xBF" + join(lines, "\r\n") + "\r\n";
}

}  // namespace tidepost::inbox::export_rows

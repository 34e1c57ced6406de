// The pieces of the inbox CSV export that work on rows already read: the
// cell rule that keeps spreadsheets from reading a cell as a formula, times
// in the organisation's zone, the eleven cells of one feed row, the rule and
// member name maps, the filter record of the audit entry, and the file's
// header, name and bytes (byte order mark, CR LF line ends) in the interface
// language.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::inbox::export_rows {

using Rows = std::vector<nlohmann::json>;
using Names = std::map<std::string, std::string, std::less<>>;

// The feed columns every exported row is read with.
inline constexpr std::string_view kExportColumns =
    "email_id,conversation_sort_at,sender_name,sender_address,subject,received_at,effective_display_state,has_run,"
    "alert_no,rule_id,owner_profile_id,level,effective_deadline_at,resolved_at,state_changed_at,status_note,"
    "state_reason,mail_workflow_run_id,mail_workflow_name,mail_workflow_assignee_profile_id,mail_workflow_level,"
    "mail_workflow_deadline_at";

// CR LF and lone CR become LF; a leading "=", "+", "-", "@" or tab gets an
// apostrophe; a cell holding ",", '"' or LF is quoted, quotes doubled.
std::string csv_cell(std::string_view text);
// Every cell through `csv_cell`, in order.
std::vector<std::string> csv_cells(std::vector<std::string> cells);

// An RFC 3339 text (any offset) as "%Y-%m-%d %H:%M" in `zone`; "" for
// anything else.
std::string export_time(const nlohmann::json& value, std::string_view zone);

// The status text of a display state (exact match); "" for other values.
std::string state_label(const nlohmann::json& state, bool english);

// True for a row that belongs to a workflow run (`mail_workflow_run_id` a text).
bool has_workflow_run(const nlohmann::json& row);

// The eleven cells of a row, each through `csv_cell`, joined by ",".
std::string export_line(const nlohmann::json& row, const Names& rules, const Names& members, std::string_view zone,
                        std::string_view lang);
// Appends `export_line` of every row, in order, to `lines`.
void export_lines(const Rows& rows, const Names& rules, const Names& members, std::string_view zone,
                  std::string_view lang, std::vector<std::string>& lines);

// The `rule_id` texts of rows without a workflow run, and the owner ids of
// all rows (the run's assignee for run rows), distinct, ascending.
std::vector<std::string> rule_ids(const Rows& rows);
std::vector<std::string> owner_ids(const Rows& rows);

// Rule rows {"id", "name"} as id to name ("" without a text name); member
// rows {"id", "display_name", "email"} as id to the display name, else the
// e-mail, else "成员". Rows without a text id are skipped; later rows win.
Names rule_names(const Rows& rows);
Names member_names(const Rows& rows);

// Every request parameter except "limit" and "offset", its value cut to
// 200 characters; a JSON object.
nlohmann::json export_filters(const std::map<std::string, std::string>& params);

// The header line of the interface language ("en" English, else Chinese).
std::string header_line(std::string_view lang);
// "收件箱导出-{stamp}.csv" or "inbox-export-{stamp}.csv", the stamp `now`
// in `zone` as "%Y%m%d%H%M".
std::string file_name(std::string_view lang, std::string_view zone, std::chrono::system_clock::time_point now);
// The byte order mark, the lines joined by CR LF, and a final CR LF.
std::string csv_file(const std::vector<std::string>& lines);

}  // namespace tidepost::inbox::export_rows

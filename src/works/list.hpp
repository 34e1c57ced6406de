// GET /api/works: one page of the works of the active space, filtered by
// status, due range, app, owner and search text. The default todo view
// reads every open work at once (at most 1000) and orders it here; every
// other view is read in segments ordered by the server and cut by offset
// and limit. Each work goes out as a completed view, with the AI summary of
// its e-mails unless the page asks for them later.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::works {

// The checked parameters of one list request.
struct ListQuery {
    bool paged = false;
    std::uint64_t limit = 50;            // 1..50
    std::string search;                  // lower-cased, wildcards removed, trimmed, at most 50 characters
    std::string app = "all";             // "all", "generic", an app id or a plug-in app id
    std::optional<std::string> owner;    // the owner filter value
    std::string status = "todo";
    std::string due = "all";
    std::uint64_t offset = 0;            // at most 10,000
    bool summaries = true;               // false for summaries=later
};

// Reads and checks the parameters in the order status, due, app, owner;
// the first bad one is a 400.
std::expected<ListQuery, api::http::ApiError> parse_list_query(const api::http::Req& req);

// One slice of a paged list with its own server order.
struct Segment {
    std::optional<std::pair<std::string, std::string>> due_filter;  // (operator, value) on due_at
    std::string order;
    std::optional<std::string> due_from;  // a lower bound (gte) on due_at besides
};

// The segments of a status and due range; `now` gives the due horizon.
std::vector<Segment> segments(const std::string& status, const std::string& due, std::int64_t now);

// The order of the unpaged todo list: dated works first by due instant,
// then the rest newest updated first, ties by id.
bool sort_todo(const nlohmann::json& a, const nlohmann::json& b);

// What that order compares of a row: its due instant, else its updated
// instant (0 when missing), and its id text (pointing into the row).
struct TodoKey {
    std::optional<std::int64_t> due;
    std::int64_t updated = 0;
    const std::string* id = nullptr;
};
TodoKey todo_key(const nlohmann::json& row);
bool todo_before(const TodoKey& a, const TodoKey& b);

// Sorts rows stably in that order, each row's key read once.
void sort_todo_rows(std::vector<nlohmann::json>& rows);

// The rows of one page and whether more follow.
struct Page {
    std::vector<nlohmann::json> rows;
    bool has_more = false;
};

// Reads the page's rows (unpaged or paged) at `now`.
std::expected<Page, api::http::ApiError> read_page(const account::remote::Remote& remote, const ListQuery& query,
                                                   std::int64_t now);

api::http::Result list(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::works

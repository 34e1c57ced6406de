// The inbox query: the filter keys the inbox page sends (as request
// parameters, or as one URL query text for the export and the untagged
// lookup) parsed leniently into one value, every bad or missing key taking
// its fixed default. Also the two date helpers of the inbox: the
// organisation's time zone and the first instant of a local day.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::inbox::query {

inline constexpr std::string_view kDefaultZone = "Asia/Shanghai";
inline constexpr std::size_t kMaxIds = 500;

struct InboxQuery {
    std::string tab = "todo";               // "all", "todo", "done", "triaging" or "no_action"
    std::string search;                     // lower case, without "%", "_", "\", at most 80 characters
    std::vector<std::string> ids;           // hyphenated UUIDs as written, at most 500
    std::optional<std::string> flow;
    std::optional<std::string> level;
    std::optional<std::string> owner;       // "me" for the tab "mine" without an owner
    std::optional<std::string> mailbox_id;
    std::optional<std::string> label;       // "__none__": untagged mail
    std::optional<std::string> reason;      // "suggested", "needs_human", "analyzing" or "failed"
    std::uint64_t offset = 0;
    std::uint64_t limit = 50;               // 10..500
    std::optional<std::chrono::year_month_day> from;
    std::optional<std::chrono::year_month_day> to;
    std::string time_zone{kDefaultZone};    // callers that build date filters set the organisation's
    bool important = false;
    bool failed = false;
    bool archived = false;
    bool deadline_sort = false;

    // A key's trimmed value (none when absent or blank).
    using Value = std::function<std::optional<std::string>(std::string_view key)>;
    // A key's number by the digit rule, or the default.
    using Number = std::function<std::uint64_t(std::string_view key, std::uint64_t fallback)>;

    static InboxQuery from_params(const Value& value, const Number& number);
    static InboxQuery from_req(const api::http::Req& req);
    // From form-encoded pairs ("+" a blank, escapes decoded, the last of a
    // repeated key wins); a leading "?" is part of the first key.
    static InboxQuery from_search(std::string_view text);

    // A search text, the failed filter or an id list: the tab plays no part.
    bool spans_all_states() const { return !search.empty() || failed || !ids.empty(); }
};

// The pieces of `text` split at "," that are hyphenated UUIDs once trimmed,
// the first 500 of them.
std::vector<std::string> id_list(std::string_view text);

// "YYYY-MM-DD" (month and day may have one digit) naming a real date.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);

// True when `name` is a time zone the system knows.
bool known_zone(std::string_view name);

// The caller's organisation's IANA zone (memoised 300 seconds per
// organisation); "Asia/Shanghai" when none or unknown. Fails only when the
// server read fails.
std::expected<std::string, api::http::ApiError> organization_time_zone(const account::remote::Remote& remote);

// The first instant of the local day `days` after `date` in `zone`, as UTC
// RFC 3339 with milliseconds and "Z". When clocks go back across midnight
// the earlier midnight counts; when they jump over it, the end of the gap.
std::string zoned_day_start(std::string_view zone, std::chrono::year_month_day date, int days);

// Today's date in `zone` at `now`.
std::chrono::year_month_day local_today(std::string_view zone, std::chrono::system_clock::time_point now);

// `at` as local time in `zone` (the default zone when unknown), written
// with the date library's `pattern` (e.g. "%Y-%m-%d %H:%M"), whole minutes
// and seconds only.
std::string local_text(std::string_view zone, std::chrono::system_clock::time_point at, const char* pattern);

}  // namespace tidepost::inbox::query

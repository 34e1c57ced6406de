/*
 * Turns loosely written filter parameters into one InboxQuery and does the calendar work that date
 * filters need. Requests and stored query texts differ only in how a key is looked up: both pass
 * their lookups to from_params, which holds the defaults and limits, so a filter means the same
 * either way. A query starts out with the default zone, and callers that need the organisation's
 * have to put it in themselves. The date helpers take a zone by name and fall back on the default
 * zone when the name is unknown.
 */
#include "inbox/query.hpp"

#include "account/shell.hpp"
#include "core/util.hpp"

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include <map>

namespace tidepost::inbox::query {

namespace {

namespace util = core::util;

const char* const kTabs[] = {"all", "todo", "done", "triaging", "no_action"};
const char* const kReasons[] = {"suggested", "needs_human", "analyzing", "failed"};

template <std::size_t N>
bool one_of(std::string_view v, const char* const (&list)[N]) {
    for (const char* item : list)
        if (v == item) return true;
    return false;
}

// Drops "%", "_" and the backslash, which are the wildcards and the usual escape sign of SQL LIKE
// patterns. Trimming comes after that because a dropped sign can bare a blank: "% Foo_" becomes "
// foo" and then "foo". The cut comes last, so that only characters that are kept count towards the
// 80.
std::string clean_search(const std::optional<std::string>& raw) {
    if (!raw) return {};
    std::string lowered = util::lower_full(*raw), kept;
    for (char c : lowered)
        if (c != '%' && c != '_' && c != '\\') kept += c;
    return util::char_prefix(util::trim(kept), 80);
}

// A zone by name; none when the system does not know it. The library
// reports an unknown name by throwing.
const date::time_zone* zone_of(std::string_view name) {
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

const date::time_zone* zone_or_default(std::string_view name) {
    if (auto* z = zone_of(name)) return z;
    return zone_of(kDefaultZone);
}

}  // namespace

InboxQuery InboxQuery::from_params(const Value& value, const Number& number) {
    InboxQuery q;
    auto tab = value("tab");
    const bool mine = tab && *tab == "mine";
    q.tab = tab && one_of(*tab, kTabs) ? *tab : "todo";
    q.search = clean_search(value("q"));
    q.flow = value("flow");
    q.level = value("level");
    q.owner = value("owner");
    if (!q.owner && mine) q.owner = "me";
    q.mailbox_id = value("mailboxId");
    q.label = value("label");
    q.important = value("important") == "1";
    q.failed = value("filter") == "failed";
    if (auto ids = value("ids")) q.ids = id_list(*ids);
    q.archived = value("archived") == "1";
    // Unlike the tab, an unknown reason has no default and leaves the filter unset.
    if (auto reason = value("reason"); reason && one_of(*reason, kReasons)) q.reason = *reason;
    if (auto from = value("from")) q.from = parse_date(*from);
    if (auto to = value("to")) q.to = parse_date(*to);
    q.deadline_sort = value("sort") == "deadline";
    q.offset = number("offset", 0);
    // A limit of 3 becomes 10 and one of 9000 becomes 500; only a missing or unreadable one
    // becomes 50.
    q.limit = std::clamp<std::uint64_t>(number("limit", 50), 10, 500);
    q.time_zone = std::string(kDefaultZone);
    return q;
}

InboxQuery InboxQuery::from_req(const api::http::Req& req) {
    return from_params([&](std::string_view key) { return req.query(key); },
                       [&](std::string_view key, std::uint64_t fallback) {
                           auto v = req.query(key);
                           if (!v) return fallback;
                           return util::parse_unsigned(*v).value_or(fallback);
                       });
}

InboxQuery InboxQuery::from_search(std::string_view text) {
    std::map<std::string, std::string, std::less<>> pairs;
    // Later pairs overwrite earlier ones even when blank, so "q=a&q=" counts as having no q.
    for (auto& [k, v] : api::http::urlencoded_parse(text)) pairs[k] = std::move(v);
    auto value = [&](std::string_view key) -> std::optional<std::string> {
        auto it = pairs.find(key);
        if (it == pairs.end()) return std::nullopt;
        auto t = util::trim(it->second);
        if (t.empty()) return std::nullopt;
        return std::string(t);
    };
    return from_params(value, [&](std::string_view key, std::uint64_t fallback) {
        auto v = value(key);
        if (!v) return fallback;
        return util::parse_unsigned(*v).value_or(fallback);
    });
}

// Pieces that are not UUIDs are skipped and do not count towards the limit; repeated ids are kept
// and do count. After a trailing comma start equals the text's size, where substr is still valid
// and gives an empty piece.
std::vector<std::string> id_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size() && out.size() < kMaxIds) {
        auto comma = text.find(',', start);
        auto piece = util::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (account::shell::is_uuid(piece)) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
    // Reads up to max digits and leaves `at` on the first character not taken. Surplus digits are
    // caught by the check that follows: in "2024-03-051" the day reads "05" and the end test then
    // fails.
    auto number = [&](std::size_t& at, std::size_t min, std::size_t max) -> std::optional<unsigned> {
        std::size_t n = 0;
        unsigned v = 0;
        while (at < text.size() && n < max && text[at] >= '0' && text[at] <= '9') {
            v = v * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
            ++n;
        }
        if (n < min) return std::nullopt;
        return v;
    };
    std::size_t at = 0;
    auto y = number(at, 4, 4);
    if (!y || at >= text.size() || text[at++] != '-') return std::nullopt;
    auto m = number(at, 1, 2);
    if (!m || at >= text.size() || text[at++] != '-') return std::nullopt;
    auto d = number(at, 1, 2);
    if (!d || at != text.size()) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*y)), std::chrono::month(*m), std::chrono::day(*d)};
    // The digits alone would let 2023-02-29 through; the calendar check refuses it.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

bool known_zone(std::string_view name) { return zone_of(name) != nullptr; }

std::expected<std::string, api::http::ApiError> organization_time_zone(const account::remote::Remote& remote) {
    const auto& org = remote.scope.organization_id;
    // The organisation's id is part of the key, so organisations never share an entry.
    auto value = account::remote::cached(remote, "organizations|" + org, std::chrono::seconds(300),
                                         [&]() -> std::expected<nlohmann::json, api::http::ApiError> {
                                             server::serverdb::Query q;
                                             q.param("select", "timezone").filter("id", "eq", org);
                                             auto row = remote.row("organizations", q);
                                             if (!row) return std::unexpected(row.error());
                                             // A missing row is a null value and not an error,
                                             // which leads to the default zone below.
                                             if (!*row) return nlohmann::json();
                                             return api::http::member_or_null(**row, "timezone");
                                         });
    if (!value) return std::unexpected(value.error());
    if (value->is_string() && known_zone(value->get_ref<const std::string&>())) return value->get<std::string>();
    return std::string(kDefaultZone);
}

// Adds the days to the calendar date before the zone is applied, so days of 23 or 25 hours do not
// shift the result. For 2024-05-01 and 1 day in Asia/Shanghai, local midnight of 2 May less the
// offset of 8 hours gives 2024-05-01T16:00:00.000Z.
std::string zoned_day_start(std::string_view zone, std::chrono::year_month_day ymd, int days) {
    const auto* tz = zone_or_default(zone);
    const auto serial = std::chrono::sys_days(ymd).time_since_epoch().count() + days;
    const date::local_seconds midnight{date::days(serial)};
    const auto info = tz->get_info(midnight);
    date::sys_seconds at;
    switch (info.result) {
    case date::local_info::unique:
    // When midnight occurs twice, `first` holds the offset from before the change. It is the
    // larger one, so subtracting it gives the earlier instant.
    case date::local_info::ambiguous:
        at = date::sys_seconds{midnight.time_since_epoch() - info.first.offset};
        break;
    case date::local_info::nonexistent:
        at = info.second.begin;  // the day begins where the gap ends
        break;
    }
    return util::iso_millis(std::chrono::system_clock::time_point(at.time_since_epoch()));
}

std::chrono::year_month_day local_today(std::string_view zone, std::chrono::system_clock::time_point now) {
    const auto* tz = zone_or_default(zone);
    const auto local = tz->to_local(date::sys_seconds(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())));
    // The floor is taken on local time: 17:00 UTC on 1 May is already 2 May in Shanghai. The day
    // count carries the date from the library's types over to the standard ones.
    return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(date::floor<date::days>(local).time_since_epoch().count())));
}

std::string local_text(std::string_view zone, std::chrono::system_clock::time_point at, const char* pattern) {
    // Without this the library would print fractions of a second for "%S".
    const auto seconds = date::floor<std::chrono::seconds>(at);
    const auto* tz = zone_or_default(zone);
    if (!tz) return date::format(pattern, seconds);  // no zone database: UTC
    return date::format(pattern, tz->to_local(seconds));
}

}  // namespace tidepost::inbox::query

/*
 * Turns a work's due time into dated reminder rows and writes only the difference to the server
 * table. For one work, `sync_with` feeds days, zone and hour to `plan_reminders`, hands its plans
 * and the existing rows to `compare_reminders`, and sends the diff out as updates and inserts.
 * Plan and row are matched by the dedupe key, built from work id, local due date and day offset. A
 * run over a whole space first gathers what the works share in `read_shared`, then sends each
 * dated work down the same path with one day cache and one clock reading.
 */
#include "works/reminders.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "works/kit/call.hpp"
#include "works/record.hpp"
#include "works/summary.hpp"

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <set>

namespace tidepost::works {

namespace {

using nlohmann::json;
using server::serverdb::Query;
using std::chrono::milliseconds;
using std::chrono::seconds;

// These texts land in `last_error` of the rows a sync cancels; reactivating such a row sets the
// field back to null.
constexpr std::string_view kReasonMoved = "截止日已变";
constexpr std::string_view kReasonClosed = "工作已关闭或没有截止时间";
constexpr std::string_view kReasonNobody = "未指派，没有收件人";

// The zone's offset at one UTC instant, daylight saving included, positive east of Greenwich.
// Flooring keeps instants before 1970 in their own second: -1 ms belongs to second -1, where a
// truncating cast would give 0.
std::int64_t offset_ms(const date::time_zone& zone, std::int64_t at_ms) {
    const date::sys_seconds at{std::chrono::floor<seconds>(milliseconds(at_ms))};
    return std::chrono::duration_cast<milliseconds>(zone.get_info(at).offset).count();
}

// A member that is absent or not text reads as "", so a row without a status matches neither
// "pending" nor "cancelled" in the comparison.
std::string text_or_empty(const json& row, const char* name) {
    const auto* t = api::http::text_member(row, name);
    return t ? *t : std::string();
}

// Ids starting with "us:" are answered by a program call, the rest by `app_days`. Only a
// successful answer enters the cache, so a batch asks once per such app, but after a failure the
// next work of that app asks again.
std::expected<std::vector<std::int64_t>, api::http::ApiError> days_of(const core::state::AppState& state,
                                                                     const account::remote::Remote& remote,
                                                                     const json& app_id, ReminderDays& cache) {
    if (!app_id.is_string() || !app_id.get_ref<const std::string&>().starts_with("us:")) return app_days(app_id);
    const auto& id = app_id.get_ref<const std::string&>();
    if (auto hit = cache.find(id); hit != cache.end()) return hit->second;
    auto answer = kit::call(kit::Host(state, remote.credentials(), kit::program_services()), "userSceneReminderDays",
                            {json(remote.scope.organization_id), json(id),
                             remote.scope.personal ? json() : json(remote.scope.team_id)});
    if (!answer) return std::unexpected(api::http::ApiError(502, "读自定义插件的提醒天数失败：" + answer.error()));
    // An answer that is no array leaves the list empty, and the empty list is cached like any
    // other: the work then has no plans and its pending rows are cancelled.
    std::vector<std::int64_t> days;
    if (answer->is_array())
        for (const auto& d : *answer)
            if (auto n = core::util::json_int64(d)) days.push_back(*n);
    cache[id] = days;
    return days;
}

// A preferences row's hour: its "remind_hour" when that is an hour of the day.
int hour_in(const json& row) {
    if (auto h = core::util::json_int64(api::http::member_or_null(row, "remind_hour")); h && *h >= 0 && *h < 24)
        return static_cast<int>(*h);
    return kDefaultRemindHour;
}

// The single-work read of a recipient's hour. A recipient without a row gets the default hour,
// while a failed read is an error, so a sync does not move reminders to 9 o'clock because of a bad
// request.
std::expected<int, api::http::ApiError> hour_of(const account::remote::Remote& remote, std::string_view recipient) {
    Query q;
    q.param("select", "remind_hour")
        .filter("organization_id", "eq", remote.scope.organization_id)
        .filter("profile_id", "eq", recipient)
        .param("limit", std::uint64_t{1});
    auto row = remote.row(remote.scope.personal ? "work_notify_prefs" : "team_work_notify_prefs", q);
    if (!row) return std::unexpected(std::move(row.error()));
    return *row ? hour_in(**row) : kDefaultRemindHour;
}

// One write of the sync, filtered first by the scope's organisation and team.
std::expected<void, api::http::ApiError> patch(const account::remote::Remote& remote, Query filters, const json& body) {
    // The scope's conditions go in first and the caller's filters are added to them, so an id from
    // elsewhere cannot reach a row outside this organisation and team.
    Query q = remote.in_team();
    for (const auto& [name, value] : filters.params()) q.param(name, value);
    auto done = remote.update("work_reminders", q, body);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace

// A work with no app id still gets reminders, the day before and on the day; a text id not listed
// here gets none. Negative numbers lie after the due day: -1 is the day after.
std::vector<std::int64_t> app_days(const json& app_id) {
    if (!app_id.is_string()) return {1, 0};
    const auto& id = app_id.get_ref<const std::string&>();
    if (id == "bills") return {3, 1, 0, -1};
    if (id == "trips") return {1, 0};
    return {};
}

std::vector<ReminderPlan> plan_reminders(std::string_view work_id, std::int64_t due_ms, const date::time_zone& zone,
                                         int hour, const std::vector<std::int64_t>& days, std::int64_t now) {
    // Off the calendar's range (about ±32,000 years) there is no local date.
    constexpr std::int64_t kRange = 1'000'000'000'000'000;
    if (due_ms < -kRange || due_ms > kRange) return {};
    // Adding the offset lets plain UTC calendar arithmetic yield the local date. 2025-03-10T20:00Z
    // at +8 h becomes 04:00 on the 11th, so the due day, and the date in the key, is the 11th.
    const auto local_ms = due_ms + offset_ms(zone, due_ms);
    const date::sys_days due_day{std::chrono::floor<date::days>(milliseconds(local_ms))};
    const date::year_month_day ymd{due_day};
    const auto due_text = fmt::format("{:04d}-{:02d}-{:02d}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    // Offsets beyond 30 days on either side of the due day are dropped; -30 and 30 themselves are
    // kept.
    std::vector<std::int64_t> kept;
    for (auto d : days)
        if (d >= -30 && d <= 30) kept.push_back(d);
    // `unique` removes only neighbours, so the sort has to come first; a repeated day would give
    // two plans with one key. Descending order puts the earliest reminder first: {0, 1, 3, 1}
    // becomes {3, 1, 0}.
    std::sort(kept.begin(), kept.end(), std::greater<>());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    std::vector<ReminderPlan> plans;
    for (auto d : kept) {
        const auto day = due_day - date::days(d);
        // The wanted wall-clock time, written as if it were UTC; the offset still has to come off.
        const std::int64_t n = std::chrono::duration_cast<milliseconds>(day.time_since_epoch()).count() + hour * 3'600'000LL;
        // The first offset is looked up at the wrong instant, so it only serves to find a closer
        // one for the second lookup. For 03:00 in New York on 2025-03-09, 03:00Z gives -5 h, the
        // corrected 08:00Z gives -4 h, and the reminder falls at 07:00Z, which is 03:00 in summer
        // time.
        const auto first = offset_ms(zone, n);
        const auto second = offset_ms(zone, n - first);
        const auto at = n - second;
        // The key holds the due date but not the time or hour: a new hour keeps the key and moves
        // the row, a new date gives new keys. A reminder falling exactly at `now` counts as past.
        plans.push_back({fmt::format("work:{}:{}:{}", work_id, due_text, d), at, d, at <= now});
    }
    return plans;
}

// Pure matching by dedupe key. Rows in a status other than pending or cancelled are left alone
// even when their plan has moved, so a finished reminder is not queued again.
ReminderDiff compare_reminders(const std::vector<json>& rows, const std::vector<ReminderPlan>& plans) {
    // Rows with a `nudge_no` match no plan and would be cancelled below; leaving them out protects
    // the one-off rows of `notify_assigned`, which carry 0.
    std::vector<const json*> considered;
    for (const auto& r : rows)
        if (api::http::member_or_null(r, "nudge_no").is_null()) considered.push_back(&r);
    std::map<std::string, const json*> by_key;
    for (const auto* r : considered)
        if (const auto* key = api::http::text_member(*r, "dedupe_key")) by_key[*key] = r;
    // A stored time that does not parse counts as equal, so it causes no reschedule.
    auto differs = [](const json& r, const ReminderPlan& p) {
        auto at = instant_ms(api::http::member_or_null(r, "remind_at"));
        return at && *at != p.remind_at;
    };
    ReminderDiff diff;
    std::set<std::string> planned;
    for (const auto& p : plans) {
        // Past plans are recorded too, so a pending row whose time has come but which is still
        // waiting is kept and not cancelled.
        planned.insert(p.dedupe_key);
        auto found = by_key.find(p.dedupe_key);
        const json* r = found == by_key.end() ? nullptr : found->second;
        const auto status = r ? text_or_empty(*r, "status") : std::string();
        const auto id = r ? text_or_empty(*r, "id") : std::string();
        // A past plan may correct the time of a pending row, but it neither inserts nor
        // reactivates: giving a work a due date of today does not produce yesterday's reminder.
        if (p.past) {
            if (r && status == "pending" && differs(*r, p)) diff.reschedule.emplace_back(id, p);
        } else if (!r) {
            diff.insert.push_back(p);
        } else if (status == "cancelled") {
            diff.reactivate.emplace_back(id, p);
        } else if (status == "pending" && differs(*r, p)) {
            diff.reschedule.emplace_back(id, p);
        }
    }
    // This pass goes over the rows, not the plans, so a second pending row with the same key is
    // also sorted into keep or cancel. A row can be in both keep and reschedule: one write sets
    // its recipient, the other its time.
    for (const auto* r : considered) {
        const auto* id = api::http::text_member(*r, "id");
        if (!id || text_or_empty(*r, "status") != "pending") continue;
        const auto* key = api::http::text_member(*r, "dedupe_key");
        if (!key || !planned.contains(*key)) diff.cancel.push_back(*id);
        else diff.keep.push_back(*id);
    }
    return diff;
}

namespace {

// What the plans of many works share, read once for a whole re-plan. A part
// left out could not be read (or not whole), and each work then reads its
// own as a single sync does, so one bad read fails no work by itself.
struct Shared {
    // Null when the zone could not be read.
    const date::time_zone* zone = nullptr;
    std::map<std::string, int> hours;  // by recipient: every recipient asked for, with the default when it has no row
    std::map<std::string, std::vector<json>> rows;  // by work id: every work asked for, with its existing rows
};

// The rows a chunk of a batched read asks for at most; an answer that fills
// it may have left rows out.
constexpr std::uint64_t kBatchRows = 1000;

// Why a re-plan stopped between two of its steps.
constexpr std::string_view kStopped = "重排提醒停下了";

// The path of both a single sync and a re-plan; `shared` and `going` are null for the single one.
// A failed write returns at once and leaves the earlier steps in place; since the diff is worked
// out from the stored rows, running it again picks up what remains.
std::expected<void, api::http::ApiError> sync_with(const core::state::AppState& state,
                                                   const account::remote::Remote& remote, const json& work,
                                                   std::int64_t now, ReminderDays& cache, const Shared* shared,
                                                   const std::function<bool()>* going) {
    const auto work_id = text_or_empty(work, "id");
    const auto* owner = api::http::text_member(work, "owner_profile_id");
    std::optional<std::string> recipient;
    // In the personal space the recipient is the caller, whatever owner the work names; in a team
    // a work without an owner has nobody to remind.
    if (remote.scope.personal) recipient = remote.scope.profile_id;
    else if (owner) recipient = *owner;
    const auto due = instant_ms(api::http::member_or_null(work, "due_at"));
    // When this is false the plans stay empty, and the comparison turns each pending planned row
    // into a cancel. A closed work, a removed due date and a lost owner are thus cleaned up by the
    // same code.
    const bool open = due && api::http::member_or_null(work, "status") == "todo" && recipient;

    std::vector<ReminderPlan> plans;
    if (open) {
        auto days = days_of(state, remote, api::http::member_or_null(work, "app_id"), cache);
        if (!days) return std::unexpected(std::move(days.error()));
        const date::time_zone* zone = shared ? shared->zone : nullptr;
        if (!zone) {
            auto read = space_time_zone(remote);
            if (!read) return std::unexpected(std::move(read.error()));
            zone = *read;
        }
        std::optional<int> hour;
        if (shared)
            if (auto h = shared->hours.find(*recipient); h != shared->hours.end()) hour = h->second;
        if (!hour) {
            auto read = hour_of(remote, *recipient);
            if (!read) return std::unexpected(std::move(read.error()));
            hour = *read;
        }
        plans = plan_reminders(work_id, *due, *zone, *hour, *days, now);
    }
    const std::vector<json>* rows = nullptr;
    if (shared)
        if (auto r = shared->rows.find(work_id); r != shared->rows.end()) rows = &r->second;
    // Declared outside the block because `rows` may point into it until the comparison is done.
    std::vector<json> own;
    if (!rows) {
        Query existing = remote.in_team();
        existing.param("select", "id,dedupe_key,status,remind_at,nudge_no")
            .filter("work_id", "eq", work_id)
            .param("limit", std::uint64_t{500});
        auto read = remote.rows("work_reminders", existing);
        if (!read) return std::unexpected(std::move(read.error()));
        own = std::move(*read);
        rows = &own;
    }
    const auto diff = compare_reminders(*rows, plans);

    // A re-plan told to stop (its account and space changed, or a newer one
    // waits) writes nothing more.
    auto stopped = [&]() -> std::optional<api::http::ApiError> {
        // Asked right before each write, so a stop between two writes leaves the first in place
        // and skips the second.
        if (going && !(*going)()) return api::http::ApiError(409, std::string(kStopped));
        return std::nullopt;
    };
    const auto stamp = core::util::now_iso();
    // Only team rows carry a recipient, and only when the work has an owner.
    const bool addressed = !remote.scope.personal && owner;
    if (!diff.cancel.empty()) {
        // The order decides the text: a work still open had its dates moved; otherwise a missing
        // recipient is named before a closed work or missing due date.
        const auto reason = open ? kReasonMoved : recipient ? kReasonClosed : kReasonNobody;
        Query q;
        // The status is tested again in the write itself, so a row that left "pending" since it
        // was read is not overwritten. The writes below guard themselves the same way.
        q.is_in("id", diff.cancel).filter("status", "eq", "pending");
        if (auto s = stopped()) return std::unexpected(std::move(*s));
        if (auto r = patch(remote, q, {{"status", "cancelled"}, {"last_error", reason}, {"updated_at", stamp}}); !r)
            return r;
    }
    if (addressed && !diff.keep.empty()) {
        Query q;
        q.is_in("id", diff.keep).filter("status", "eq", "pending");
        if (auto s = stopped()) return std::unexpected(std::move(*s));
        if (auto r = patch(remote, q, {{"recipient_profile_id", *owner}, {"updated_at", stamp}}); !r) return r;
    }
    for (const auto& [id, p] : diff.reactivate) {
        // Attempts and the last error are reset so the row starts afresh. The recipient is set
        // here too, because cancelled rows are not in `keep` and the owner may have changed
        // meanwhile.
        json body = {{"status", "pending"}, {"remind_at", iso_of(p.remind_at)}, {"attempts", 0},
                     {"last_error", nullptr}, {"updated_at", stamp}};
        if (addressed) body["recipient_profile_id"] = *owner;
        Query q;
        q.filter("id", "eq", id).filter("status", "eq", "cancelled");
        if (auto s = stopped()) return std::unexpected(std::move(*s));
        if (auto r = patch(remote, q, body); !r) return r;
    }
    for (const auto& [id, p] : diff.reschedule) {
        Query q;
        q.filter("id", "eq", id).filter("status", "eq", "pending");
        if (auto s = stopped()) return std::unexpected(std::move(*s));
        if (auto r = patch(remote, q, {{"remind_at", iso_of(p.remind_at)}, {"updated_at", stamp}}); !r) return r;
    }
    for (const auto& p : diff.insert) {
        json row = {{"work_id", work_id},
                    {"organization_id", remote.scope.organization_id},
                    {"team_id", remote.scope.team_id},
                    {"remind_at", iso_of(p.remind_at)},
                    {"days_before", p.days_before},
                    {"dedupe_key", p.dedupe_key}};
        if (addressed) row["recipient_profile_id"] = *owner;
        if (auto s = stopped()) return std::unexpected(std::move(*s));
        auto inserted = remote.insert("work_reminders", row);
        // A conflict counts as done, so a row that another sync inserted in the meantime does not
        // fail this one.
        if (!inserted && !inserted.error().is_conflict())
            return std::unexpected(account::remote::db_error(std::move(inserted.error())));
    }
    return {};
}

// The rows of `table` whose `column` is one of `values`, read in chunks of
// 100 values at the same time; by value, for the values whose chunk came
// back whole. A chunk that failed, or whose answer filled its limit and may
// have left rows out, leaves its values out (as do empty values and ones
// holding ",", which a list cannot carry).
std::map<std::string, std::vector<json>> rows_by(const account::remote::Remote& remote, std::string_view table,
                                                 const char* column, const std::vector<std::string>& values,
                                                 const Query& query) {
    constexpr std::size_t kValuesPerRead = 100;
    std::vector<std::string> wanted;
    // Holds views into `values`, which outlives it; repeated values are asked for once.
    std::set<std::string_view> seen;
    for (const auto& v : values)
        if (!v.empty() && v.find(',') == std::string::npos && seen.insert(v).second) wanted.push_back(v);
    std::vector<std::vector<std::string>> chunks;
    // 250 values give chunks of 100, 100 and 50.
    for (std::size_t i = 0; i < wanted.size(); i += kValuesPerRead)
        chunks.emplace_back(wanted.begin() + static_cast<std::ptrdiff_t>(i),
                            wanted.begin() + static_cast<std::ptrdiff_t>(std::min(wanted.size(), i + kValuesPerRead)));
    using Part = std::optional<std::vector<json>>;
    std::vector<account::remote::Task<Part>> tasks;
    for (const auto& chunk : chunks)
        tasks.push_back([&, table]() -> std::expected<Part, api::http::ApiError> {
            Query q = query;
            q.is_in(column, chunk).param("limit", kBatchRows);
            auto rows = remote.rows(table, q);
            // A failed read becomes an empty part, not an error, so the other chunks' rows are
            // still used.
            if (!rows || rows->size() >= kBatchRows) return Part();
            return Part(std::move(*rows));
        });
    auto parts = account::remote::parallel(std::move(tasks));
    std::map<std::string, std::vector<json>> out;
    if (!parts) return out;  // (no task fails)
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (!(*parts)[i]) continue;
        // Each value of a whole chunk gets an entry even with no rows. An empty list tells the
        // caller there is nothing, while an absent value means it must read for itself.
        for (const auto& v : chunks[i]) out[v];
        for (auto& row : *(*parts)[i])
            if (const auto* key = api::http::text_member(row, column))
                if (auto at = out.find(*key); at != out.end()) at->second.push_back(std::move(row));
    }
    return out;
}

// Reads what the plans of `works` share, each part in a few requests for
// all of them: the space's zone, the recipients' hours and the works'
// existing rows.
Shared read_shared(const account::remote::Remote& remote, const std::vector<const json*>& works) {
    Shared shared;
    if (auto zone = space_time_zone(remote)) shared.zone = *zone;

    std::vector<std::string> recipients;
    if (remote.scope.personal) recipients.push_back(remote.scope.profile_id);
    else
        for (const auto* w : works)
            if (const auto* owner = api::http::text_member(*w, "owner_profile_id")) recipients.push_back(*owner);
    // The selected columns must include `profile_id`, since `rows_by` groups the answer by it;
    // `work_id` below is there for the same reason.
    Query prefs;
    prefs.param("select", "profile_id,remind_hour").filter("organization_id", "eq", remote.scope.organization_id);
    const auto table = remote.scope.personal ? "work_notify_prefs" : "team_work_notify_prefs";
    // a recipient's first row counts, as a read of its own finds it
    for (const auto& [profile, rows] : rows_by(remote, table, "profile_id", recipients, prefs))
        shared.hours[profile] = rows.empty() ? kDefaultRemindHour : hour_in(rows.front());

    std::vector<std::string> ids;
    for (const auto* w : works)
        if (const auto* id = api::http::text_member(*w, "id")) ids.push_back(*id);
    Query existing = remote.in_team();
    // Nudges are filtered out on the server so that they do not use up the chunk's row limit; the
    // comparison would ignore them anyway.
    existing.param("select", "id,work_id,dedupe_key,status,remind_at,nudge_no").filter("nudge_no", "is", "null");
    shared.rows = rows_by(remote, "work_reminders", "work_id", ids, existing);
    return shared;
}

}  // namespace

std::expected<void, api::http::ApiError> sync_reminders(const core::state::AppState& state,
                                                        const account::remote::Remote& remote, const json& work,
                                                        std::int64_t now, ReminderDays& cache) {
    return sync_with(state, remote, work, now, cache, nullptr, nullptr);
}

// The time in the key lets the same owner be notified again on a later assignment, and `remind_at`
// set to now makes the row due at once. `nudge_no` 0 keeps later syncs from cancelling it.
void notify_assigned(const account::remote::Remote& remote, const json& work, std::string_view owner) {
    const auto now = core::util::now_millis();
    const auto work_id = text_or_empty(work, "id");
    json row = {{"work_id", work_id},
                {"organization_id", remote.scope.organization_id},
                {"team_id", remote.scope.team_id},
                {"remind_at", iso_of(now)},
                {"days_before", 0},
                {"dedupe_key", fmt::format("work-assign:{}:{}:{}", work_id, owner, now)},
                {"recipient_profile_id", owner},
                {"nudge_no", 0}};
    if (auto r = remote.insert("work_reminders", row); !r)
        core::logging::write("[WORKS] 给新负责人发指派通知失败：{}", r.error().text());
}

// With a `going` that answers true each time this run cannot be stopped, and how it ended is
// dropped.
void resync_reminders(const core::state::AppState& state, const account::remote::Remote& remote,
                      const std::optional<std::string>& app_id) {
    (void)resync_reminders(state, remote, app_id, [] { return true; });
}

// Stopping is checked before the shared reads, before each work and, through `sync_with`, before
// each write.
Resynced resync_reminders(const core::state::AppState& state, const account::remote::Remote& remote,
                          const std::optional<std::string>& app_id, const std::function<bool()>& going) {
    Query q = remote.in_team();
    q.param("select", "id,app_id,status,due_at,owner_profile_id").filter("status", "eq", "todo").param("limit", std::uint64_t{5000});
    if (app_id) q.filter("app_id", "eq", *app_id);
    auto rows = remote.rows("works", q);
    if (!rows) {
        core::logging::write("[WORKS] 重排提醒前读工作失败：{}", rows.error().message);
        return Resynced::partly;
    }
    // Works without a due date are skipped here, so their rows stay as they are; `sync_reminders`
    // is what cancels them once a date is removed.
    std::vector<const json*> dated;
    for (const auto& row : *rows)
        if (!api::http::member_or_null(row, "due_at").is_null()) dated.push_back(&row);
    if (dated.empty()) return Resynced::whole;
    if (!going()) return Resynced::stopped;
    const auto shared = read_shared(remote, dated);
    // Read once, so the works of a run are judged past or future against the same moment.
    const auto now = core::util::now_millis();
    ReminderDays cache;
    auto ended = Resynced::whole;
    for (const auto* row : dated) {
        if (!going()) return Resynced::stopped;
        if (auto r = sync_with(state, remote, *row, now, cache, &shared, &going); !r) {
            // A stop inside `sync_with` comes back as an error like any other; asking again tells
            // it from a real failure. This relies on `going` staying false once it has answered
            // false.
            if (!going()) return Resynced::stopped;
            core::logging::write("[WORKS] 重排 {} 的提醒失败：{}", core::util::json_text(api::http::member_or_null(*row, "id")),
                                 r.error().message);
            ended = Resynced::partly;
        }
    }
    return ended;
}

}  // namespace tidepost::works

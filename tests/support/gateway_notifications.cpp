/*
 * Fills the notifications table, limits its rows to their recipient, and delivers work reminders
 * in the background. Notifications come from direct calls, from the control route and from due
 * reminders, and each goes through add_notification(), which completes the row. ReminderDelivery
 * runs one thread that on each tick first turns plans of signed-in users into reminder rows and
 * then sends what is due, so a plan can be placed and delivered in the same tick. `mu_` covers the
 * plans and the stop flag, not the work on the tables.
 */
#include "support/gateway_notifications.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::testsupport {

using nlohmann::json;

void serve_notifications(Gateway& gw, const Accounts& accounts) {
    // Runs per request: the caller is found once from the bearer token, and the returned test then
    // decides on each row. `accounts` is captured by reference and must live as long as the rule
    // is in use.
    gw.row_rule("notifications", [&accounts](const Logged& request) -> Gateway::RowTest {
        Call caller;
        if (auto auth = request.header("Authorization"); auth && auth->starts_with("Bearer "))
            caller.token = auth->substr(7);
        auto member = accounts.member_of(caller);
        // A caller who is no member gets a test that refuses each row, rather than an error.
        if (!member) return [](const json&) { return false; };
        // Holds a copy of the profile id, since `member` ends with this call. A row without a text
        // "profile_id" is shown to nobody.
        return [profile = member->profile_id](const json& row) {
            auto p = row.find("profile_id");
            return p != row.end() && p->is_string() && p->get_ref<const std::string&>() == profile;
        };
    });
}

std::string add_notification(Gateway& gw, json row) {
    if (!row.contains("id")) row["id"] = core::util::new_id();
    if (!row.contains("created_at")) row["created_at"] = core::util::now_iso();
    if (!row.contains("read_at")) row["read_at"] = nullptr;
    // Copied out before the row is moved away. An "id" given by the caller must be text, otherwise
    // get() throws.
    auto id = row["id"].get<std::string>();
    gw.seed("notifications", {std::move(row)});
    return id;
}

}  // namespace tidepost::testsupport

namespace tidepost::testsupport {

void serve_notification_control(Gateway& gw, const Accounts& accounts) {
    // Each check answers 400 before anything is stored, so a refused request leaves no
    // notification behind.
    gw.on_route("POST", "/control/notifications", [&gw, &accounts](const Logged& request) {
        auto body = json::parse(request.body, nullptr, false);
        if (!body.is_object()) return Answer::refused(400, "body is not a JSON object");
        auto user = accounts.user(core::util::to_lower(text_of(body, "email")));
        if (!user) return Answer::refused(400, "no such user");
        const auto title = text_of(body, "title");
        if (title.empty()) return Answer::refused(400, "title missing");
        // Points at the entries of `user`, the personal space first, and is meant for this request
        // only.
        std::vector<const Accounts::Team*> spaces;
        if (user->personal) spaces.push_back(&*user->personal);
        for (const auto& t : user->teams) spaces.push_back(&t);
        if (spaces.empty()) return Answer::refused(400, "the user has no space");
        // the space the user enters by default, as the sign-in picks it
        const Accounts::Team* space = spaces.front();
        // The first team wins unless the user has a personal space and enters it by default. With
        // a personal space, one team and default_personal false the team is taken; without teams
        // it stays the personal space.
        if (!(user->default_personal && user->personal) && !user->teams.empty()) space = &user->teams.front();
        if (auto asked = text_of(body, "spaceId"); !asked.empty()) {
            // Cleared so that an unknown id is refused instead of falling back to the default
            // space.
            space = nullptr;
            for (const auto* t : spaces)
                if (t->id == asked) space = t;
            if (!space) return Answer::refused(400, "the user may not enter that space");
        }
        const auto kind = text_of(body, "kind");
        auto id = add_notification(gw, {{"profile_id", user->profile_id},
                                        {"organization_id", space->organization_id},
                                        {"team_id", space->id},
                                        {"kind", kind.empty() ? "notice" : kind},
                                        {"title", title},
                                        {"body", text_of(body, "body")},
                                        {"link", text_of(body, "link")}});
        return Answer::json({{"id", id}});
    });
}

ReminderDelivery::ReminderDelivery(Gateway& gw, const Accounts& accounts, std::chrono::milliseconds tick)
    : gw_(gw), accounts_(accounts), tick_(tick) {
    // Started in the body, when all members are constructed, because run() uses the mutex and the
    // condition variable at once.
    thread_ = std::thread([this] { run(); });
}

ReminderDelivery::~ReminderDelivery() {
    {
        // Setting the flag under the lock keeps run() from missing it between its check and its
        // sleep. The lock must be released before the join, since run() needs it to wake up and
        // leave. The join waits for a tick in progress.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

// Only notes the plan; the reminder row is made by place_planned() once the user has signed in.
// The delay counts from the sign-in, not from this call: signed in at 10:00:00 with 30 seconds
// gives 10:00:30, even if the tick comes later.
void ReminderDelivery::after_sign_in(std::string email, std::string work_id, std::chrono::seconds after) {
    std::lock_guard lock(mu_);
    planned_.push_back({core::util::to_lower(email), std::move(work_id), after});
}

void ReminderDelivery::run() {
    std::unique_lock lock(mu_);
    // wait_for() gives false when the tick runs out, which leads to the work, and true once
    // stopping, which ends the loop. The first work is done one tick after the start.
    while (!cv_.wait_for(lock, tick_, [this] { return stopping_; })) {
        // place_planned() locks `mu_` itself, so it has to be free here. This also lets
        // after_sign_in() add plans while the tables are worked on.
        lock.unlock();
        place_planned();
        deliver_due();
        lock.lock();
    }
}

namespace {

// The result points into `rows`, so the caller must keep that vector alive and unchanged while
// using it.
const json* find_by_id(const std::vector<json>& rows, const std::string& id) {
    for (const auto& r : rows)
        if (text_of(r, "id") == id) return &r;
    return nullptr;
}

}  // namespace

void ReminderDelivery::place_planned() {
    std::vector<Planned> due;
    {
        std::lock_guard lock(mu_);
        // Moves the plans of signed-in users out under the lock, so each is taken once; the others
        // wait for a later tick.
        std::erase_if(planned_, [&](const Planned& p) {
            if (!accounts_.signed_in_at(p.email)) return false;
            due.push_back(p);
            return true;
        });
    }
    for (const auto& p : due) {
        auto user = accounts_.user(p.email);
        auto works = gw_.rows("works");
        const json* work = find_by_id(works, p.work_id);
        // The plan has already left the list, so one whose work does not exist is dropped and not
        // tried again.
        if (!user || !work) continue;
        auto at = *accounts_.signed_in_at(p.email) + p.after;
        gw_.seed("work_reminders", {{{"id", core::util::new_id()},
                                     {"work_id", p.work_id},
                                     {"organization_id", text_of(*work, "organization_id")},
                                     {"team_id", text_of(*work, "team_id")},
                                     {"remind_at", core::util::iso_millis(at)},
                                     {"days_before", 0},
                                     {"dedupe_key", "sign-in:" + p.work_id + ":" + core::util::new_id()},
                                     {"recipient_profile_id", user->profile_id},
                                     {"status", "pending"},
                                     {"attempts", 0},
                                     {"created_at", core::util::now_iso()},
                                     {"updated_at", core::util::now_iso()}}});
    }
}

std::size_t ReminderDelivery::deliver_due() { return deliver_due(std::chrono::system_clock::now()); }

// Returns how many reminders were sent; those marked as failed are not counted. Passing `now` lets
// a caller deliver as of a chosen time.
std::size_t ReminderDelivery::deliver_due(std::chrono::system_clock::time_point now) {
    auto is_due = [&](const json& r) {
        if (text_of(r, "status") != "pending") return false;
        auto at = core::util::parse_rfc3339(text_of(r, "remind_at"));
        // A reminder due exactly now counts. One whose time cannot be parsed is not due and stays
        // pending.
        return at && *at <= now;
    };
    // a look without the write lock first: most ticks find nothing due
    auto current = gw_.rows("work_reminders");
    if (std::none_of(current.begin(), current.end(), is_due)) return 0;

    const auto works = gw_.rows("works");
    const auto stamp = core::util::now_iso();
    std::vector<json> notices;
    gw_.update("work_reminders", [&](std::vector<json>& rows) {
        for (auto& r : rows) {
            // Tested again inside the update, because the rows may have changed since the first
            // look; one that another call has sent is no longer pending and is skipped.
            if (!is_due(r)) continue;
            const json* work = find_by_id(works, text_of(r, "work_id"));
            const auto recipient = text_of(r, "recipient_profile_id");
            r["updated_at"] = stamp;
            auto tries = r.find("attempts");
            // A missing or non-integer count is taken as 0, so the first try stores 1.
            r["attempts"] = (tries != r.end() && tries->is_number_integer() ? tries->get<std::int64_t>() : 0) + 1;
            // Failing is final, as only pending rows are ever due. The error text tells a missing
            // recipient from a missing work.
            if (!work || recipient.empty()) {
                r["status"] = "failed";
                r["last_error"] = work ? "没有收件人" : "工作不存在";
                continue;
            }
            r["status"] = "sent";
            const auto team = text_of(r, "team_id");
            notices.push_back({{"profile_id", recipient},
                               {"organization_id", text_of(r, "organization_id")},
                               {"team_id", team.empty() ? json() : json(team)},
                               {"kind", "work_reminder"},
                               {"title", text_of(*work, "title")},
                               {"body", text_of(*work, "next_step")},
                               {"link", "/dashboard?work=" + text_of(*work, "id")}});
        }
    });
    // Added after the update has returned, because add_notification() writes to the same gateway.
    // By then the reminders are already marked as sent.
    for (auto& n : notices) add_notification(gw_, std::move(n));
    return notices.size();
}

}  // namespace tidepost::testsupport

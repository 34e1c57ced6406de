// The stand-in's in-app notifications as the server keeps them: the table
// `notifications`, whose rows a caller reads, counts and marks read only
// when they are addressed to the caller's own profile (the server's row
// rule); a helper that writes one row as the server's jobs do; the
// server's delivery of due work reminders as "work_reminder"
// notifications; and the stand-alone stand-in's loopback control that adds
// a notification now.
#pragma once

#include "support/accounts.hpp"
#include "support/gateway.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tidepost::testsupport {

void serve_notifications(Gateway& gw, const Accounts& accounts);

// One notification row with a new id, unread, created now unless `row`
// says otherwise; `row` gives the rest (profile_id, organization_id,
// team_id, kind, title, body, link). Its id.
std::string add_notification(Gateway& gw, nlohmann::json row);

// "POST /control/notifications" with {"email", "spaceId" (optional: the
// user's default space), "kind" (optional: "notice"), "title", "body",
// "link"} adds a notification of that user in that space now and answers
// {"id"}; 400 {"error"} for an unknown user, a space the user may not
// enter, or a missing title.
void serve_notification_control(Gateway& gw, const Accounts& accounts);

// The server's reminder job: a `work_reminders` row that is "pending" and
// whose `remind_at` has come becomes a "work_reminder" notification of its
// `recipient_profile_id` in its space (title: the work's title; body: the
// work's next step; link "/dashboard?work=" and the work's id), and the row
// is settled "sent"; a row without recipient or work is settled "failed"
// with the reason in `last_error`. It looks every `tick` on a thread of its
// own, and places the reminders asked for after a sign-in once their user
// has signed in.
class ReminderDelivery {
public:
    ReminderDelivery(Gateway& gw, const Accounts& accounts,
                     std::chrono::milliseconds tick = std::chrono::milliseconds(500));
    ~ReminderDelivery();
    ReminderDelivery(const ReminderDelivery&) = delete;
    ReminderDelivery& operator=(const ReminderDelivery&) = delete;

    // Delivers the reminders due now; how many became notifications.
    std::size_t deliver_due();
    // The same with the server's clock at `now` (a test's injected clock).
    std::size_t deliver_due(std::chrono::system_clock::time_point now);
    // A reminder of `work_id` for `email`, due `after` the user's sign-in
    // with a code (the last one before the reminder is placed).
    void after_sign_in(std::string email, std::string work_id, std::chrono::seconds after);

private:
    struct Planned {
        std::string email;
        std::string work_id;
        std::chrono::seconds after;
    };
    void place_planned();
    void run();

    Gateway& gw_;
    const Accounts& accounts_;
    std::chrono::milliseconds tick_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<Planned> planned_;
    std::thread thread_;
};

}  // namespace tidepost::testsupport

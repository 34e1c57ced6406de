/*
 * Plays a job queue on the rows of a gateway's tables. Jobs enter through `enqueue_job`, which
 * both the server function and the e-mail trigger call, so the two share one rule for repeated
 * dedupe keys. A worker ends or returns its job through a settle function, and each of those
 * passes the same lease check before it changes the row. The state lies in the rows themselves:
 * `status` with `locked_by` decides who may settle, and `dedupe_key` with `status` decides whether
 * a new request reuses a row.
 */
#include "support/gateway_work_jobs.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace tidepost::testsupport {

using nlohmann::json;

namespace {

// Answers an empty string for a field that is absent, null or not a string, so callers can compare
// without checking first. Where an empty value must not match, the caller has to test for it.
std::string text_at(const json& row, const char* name) {
    auto it = row.find(name);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A server timestamp `seconds` from now (microseconds, as the database writes them).
std::string stamp_in(std::int64_t seconds) {
    const auto t = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
    return core::util::iso_millis(t);
}

// The statuses from which `enqueue_job` may start a row again; any other status counts as a job
// still under way.
bool final_status(const std::string& s) { return s == "completed" || s == "failed" || s == "cancelled"; }

// The leased row of a settle call, or none when `args` name no row this worker holds.
json* leased(std::vector<json>& rows, const json& args) {
    // The first row with the id decides: it must be "running" and locked by this very worker. A
    // call from "w1" on a row now locked by "w2" gets none. The integer test on the id keeps a
    // call without an id from matching a row without one, since both read as null, and an empty
    // worker name never holds a lease. The pointer goes into `rows`, so use it before rows are
    // added or removed.
    const auto id = args.value("p_job_id", json());
    const auto worker = text_at(args, "p_worker_id");
    for (auto& r : rows)
        if (r.value("id", json()) == id && id.is_number_integer())
            return text_at(r, "status") == "running" && !worker.empty() && text_at(r, "locked_by") == worker ? &r
                                                                                                            : nullptr;
    return nullptr;
}

// Ends the lease along with the status change. As the row is then no longer "running", a second
// settle call for the same lease finds nothing and answers false.
void release(json& r, std::string status) {
    r["status"] = std::move(status);
    r["locked_by"] = nullptr;
    r["locked_until"] = nullptr;
    r["updated_at"] = core::util::now_iso();
}

// What the server queues when screening first finishes an e-mail: a claim
// for mail that needs doing (a work item in a personal space, a reply or an
// action in a team space), never for a platform notice.
void queue_screened(const json& before, const json& after, Gateway::Tables& tables) {
    // Goes on only when `ai_processed_at` turns from null (or absent) to a value, so later updates
    // of a screened e-mail queue nothing more.
    if (!before.value("ai_processed_at", json()).is_null() || after.value("ai_processed_at", json()).is_null()) return;
    if (after.value("platform_notification", json()) == true || !after.value("deleted_at", json()).is_null()) return;
    const auto team = text_at(after, "team_id");
    // Stays empty when the e-mail's team has no row in `teams`, and then nothing is queued.
    std::string kind;
    for (const auto& t : tables["teams"])
        if (text_at(t, "id") == team) kind = text_at(t, "space_kind");
    const auto action = text_at(after, "action_type");
    const bool needs = kind == "personal" ? after.value("ai_work", json()).is_object()
                       : kind == "team"   ? action == "reply_required" || action == "action_required"
                                          : false;
    if (!needs) return;
    const auto id = text_at(after, "id");
    // The rows are already in hand here, so the queue function is called on them directly. The
    // e-mail's id is part of the dedupe key, which gives each e-mail one claim row: a claim still
    // under way is left as it is.
    enqueue_job(tables["worker_jobs"], {{"p_job_type", "work_claim"},
                                        {"p_dedupe_key", "work-claim:" + id},
                                        {"p_organization_id", after.value("organization_id", json())},
                                        {"p_team_id", after.value("team_id", json())},
                                        {"p_mailbox_id", after.value("mailbox_id", json())},
                                        {"p_email_message_id", id},
                                        {"p_related_id", nullptr},
                                        {"p_priority", 5},
                                        {"p_available_at", core::util::now_iso()},
                                        {"p_max_attempts", 5},
                                        {"p_payload", {{"reason", "screened"}}}});
}

}  // namespace

// Three outcomes for a key: an unsettled row answers its id unchanged, a settled row is filled
// anew under its old id, and an unknown key adds a row.
std::int64_t enqueue_job(std::vector<json>& rows, const json& args) {
    const auto key = text_at(args, "p_dedupe_key");
    const auto now = core::util::now_iso();
    auto available = args.value("p_available_at", json());
    // A start time that is missing or does not parse becomes now, so the row always holds a
    // readable time.
    if (!available.is_string() || !core::util::parse_rfc3339(available.get<std::string>())) available = now;
    // Shared by new and reused rows. It leaves `id`, `dedupe_key` and `created_at` alone, so a
    // reused row keeps its identity while its attempts, lease and last error start afresh.
    auto fill = [&](json& r) {
        r["job_type"] = args.value("p_job_type", json());
        r["organization_id"] = args.value("p_organization_id", json());
        r["team_id"] = args.value("p_team_id", json());
        r["mailbox_id"] = args.value("p_mailbox_id", json());
        r["email_message_id"] = args.value("p_email_message_id", json());
        r["related_id"] = args.value("p_related_id", json());
        r["priority"] = args.value("p_priority", json(0)).is_number_integer() ? args["p_priority"] : json(0);
        r["max_attempts"] = args.value("p_max_attempts", json(5)).is_number_integer() ? args["p_max_attempts"] : json(5);
        r["payload"] = args.value("p_payload", json::object());
        r["status"] = "queued";
        r["attempts"] = 0;
        r["available_at"] = available;
        r["locked_by"] = nullptr;
        r["locked_until"] = nullptr;
        r["last_error"] = nullptr;
        r["updated_at"] = now;
    };
    // Jobs without a key are never matched with each other; each call adds its own row.
    if (!key.empty())
        for (auto& r : rows)
            if (text_at(r, "dedupe_key") == key) {
                // a job still under way keeps its row as it is; a settled one is queued again
                if (final_status(text_at(r, "status"))) fill(r);
                return r.value("id", std::int64_t{0});
            }
    // One above the highest integer id: rows 3 and 7 give 8, an empty table gives 1.
    std::int64_t next = 1;
    for (const auto& r : rows)
        if (r.value("id", json()).is_number_integer()) next = std::max(next, r["id"].get<std::int64_t>() + 1);
    json row = {{"id", next}, {"dedupe_key", key.empty() ? json() : json(key)}, {"created_at", now}};
    fill(row);
    rows.push_back(std::move(row));
    return next;
}

void serve_work_jobs(Gateway& gw) {
    gw.unique("worker_jobs", {"dedupe_key"});
    gw.unique("work_reminders", {"dedupe_key"});
    gw.defaults("work_reminders", {{"status", "pending"}, {"attempts", 0}});
    gw.unique("work_emails", {"email_id"});

    gw.on_rpc("enqueue_worker_job", [&gw](const json& args) {
        std::int64_t id = 0;
        gw.update("worker_jobs", [&](std::vector<json>& rows) { id = enqueue_job(rows, args); });
        return json(id);
    });
    // Registers one settle function: `change` runs only on a row the caller has leased, and the
    // answer tells whether it ran. The handler keeps its own copy of `change`, because it is
    // called long after this helper has returned.
    auto settle = [&gw](std::string name, std::function<void(json& row, const json& args)> change) {
        gw.on_rpc(std::move(name), [&gw, change](const json& args) {
            bool done = false;
            gw.update("worker_jobs", [&](std::vector<json>& rows) {
                if (auto* r = leased(rows, args)) {
                    change(*r, args);
                    done = true;
                }
            });
            return json(done);
        });
    };
    settle("complete_worker_job", [](json& r, const json& args) {
        release(r, "completed");
        r["result"] = args.value("p_result", json());
        r["completed_at"] = core::util::now_iso();
    });
    settle("postpone_worker_job", [](json& r, const json& args) {
        // A missing or non-numeric delay counts as 60 seconds, a fraction is cut off, and the
        // result is held between 15 and 3600: 5 becomes 15, 90.7 becomes 90, 7200 becomes 3600.
        auto delay = args.value("p_delay_seconds", json(60));
        std::int64_t seconds = delay.is_number() ? static_cast<std::int64_t>(delay.get<double>()) : 60;
        seconds = std::clamp<std::int64_t>(seconds, 15, 3600);
        release(r, "queued");
        r["available_at"] = stamp_in(seconds);
        r["last_error"] = args.value("p_error", json());
    });
    // Puts the job back for another scope, available at once. A scope argument left out is written
    // as null; it does not keep the old value. `attempts` is not touched.
    settle("requeue_worker_job_scope", [](json& r, const json& args) {
        release(r, "queued");
        r["organization_id"] = args.value("p_organization_id", json());
        r["team_id"] = args.value("p_team_id", json());
        r["mailbox_id"] = args.value("p_mailbox_id", json());
        r["available_at"] = core::util::now_iso();
    });
    // "failed" is a final status, so a later enqueue with the same key starts the row again.
    settle("fail_worker_job", [](json& r, const json& args) {
        release(r, "failed");
        r["last_error"] = args.value("p_error", json());
    });
    gw.on_update("email_messages", queue_screened);
}

}  // namespace tidepost::testsupport

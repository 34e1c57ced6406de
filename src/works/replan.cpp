#include "works/replan.hpp"

#include "core/logging.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"
#include "works/reminders.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace tidepost::works::replan {

namespace {

// One re-plan: the account and space it writes for, and the mark it takes
// away once it has gone through every work (none when the mark could not
// be kept).
struct Job {
    mail::sync::Bound bound;
    std::optional<Mark> mark;
};

// The re-plans running, by account and space; `next` is the job of a start
// that came while one ran. `looking` counts the resumes still reading
// their space and mark.
struct Running {
    std::mutex mu;
    std::condition_variable ended;
    std::map<std::string, std::optional<Job>> next;
    std::size_t looking = 0;
};

Running& running() {
    static auto* r = new Running();  // used by detached threads until the process ends
    return *r;
}

std::string key_of(const account::remote::Scope& s) {
    return s.organization_id + "\n" + s.team_id + "\n" + s.profile_id;
}

std::expected<Mark, core::db::Error> keep_mark(const core::db::Db& db, const account::remote::Scope& scope, int hour) {
    auto conn = db.conn();
    if (!conn) return std::unexpected(conn.error());
    Mark mark{core::util::new_id(), hour};
    auto done = conn->execute(
        "INSERT INTO work_replan_pending (profile_id, organization_id, team_id, mark_id, remind_hour, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (profile_id, organization_id, team_id) DO UPDATE SET "
        "mark_id = excluded.mark_id, remind_hour = excluded.remind_hour, created_at = excluded.created_at",
        scope.profile_id, scope.organization_id, scope.team_id, mark.id, hour, core::util::now_iso());
    if (!done) return std::unexpected(done.error());
    return mark;
}

// Takes `mark` away, unless a later save has put another in its place.
std::expected<void, core::db::Error> clear_mark(const core::db::Db& db, const account::remote::Scope& scope,
                                                const Mark& mark) {
    auto conn = db.conn();
    if (!conn) return std::unexpected(conn.error());
    auto done = conn->execute(
        "DELETE FROM work_replan_pending WHERE profile_id = ?1 AND organization_id = ?2 AND team_id = ?3 "
        "AND mark_id = ?4",
        scope.profile_id, scope.organization_id, scope.team_id, mark.id);
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<bool, core::db::Error> any_mark(const core::db::Db& db) {
    auto conn = db.conn();
    if (!conn) return std::unexpected(conn.error());
    auto found = conn->scalar("SELECT EXISTS (SELECT 1 FROM work_replan_pending)");
    if (!found) return std::unexpected(found.error());
    return found->value_or(0) != 0;
}

// Runs re-plans of one account and space until no newer job waits.
void run(const core::state::AppState& state, Job job, const std::string& key) {
    auto& r = running();
    // the entry goes whatever ends the thread, so later starts run again
    struct Leave {
        Running& r;
        const std::string& key;
        ~Leave() {
            {
                std::lock_guard lock(r.mu);
                r.next.erase(key);
            }
            r.ended.notify_all();
        }
    } leave{r, key};
    for (;;) {
        const auto& bound = job.bound;
        const auto going = [&] {
            if (!bound.current()) return false;
            std::lock_guard lock(r.mu);
            auto it = r.next.find(key);
            return it == r.next.end() || !it->second;
        };
        const auto ended = resync_reminders(state, bound.remote, std::nullopt, going);
        if (ended == Resynced::stopped && !bound.current())
            core::logging::write("[WORKS] 已切换空间或退出登录，重排提醒停下");
        if (ended == Resynced::whole && job.mark)
            if (auto cleared = clear_mark(state.db, bound.remote.scope, *job.mark); !cleared)
                core::logging::write("[WORKS] 去掉重排提醒的记号失败：{}", cleared.error().text());
        std::lock_guard lock(r.mu);
        auto& newer = r.next[key];
        if (!newer) return;
        job = std::move(*newer);
        newer.reset();
    }
}

// Hands `job` to the running re-plan of its account and space, which takes
// it up next; true when none runs and the caller is to run it. Called
// holding the lock.
bool enqueue(Running& r, const std::string& key, Job& job) {
    if (auto it = r.next.find(key); it != r.next.end()) {
        it->second = std::move(job);
        return false;
    }
    r.next.emplace(key, std::nullopt);
    return true;
}

void launch(const core::state::AppState& state, Job job) {
    auto& r = running();
    const auto key = key_of(job.bound.remote.scope);
    {
        std::lock_guard lock(r.mu);
        if (!enqueue(r, key, job)) return;
    }
    try {
        core::rt::spawn_named("work-replan", [state = state.clone(), job, key]() mutable {
            run(state, std::move(job), key);
        });
    } catch (const std::system_error&) {
        core::logging::write("[WORKS] 开重排提醒的线程失败");
        run(state, std::move(job), key);
    }
}

// Re-plans the active space when it has a mark (on the resume's thread).
void take_up(const core::state::AppState& state) {
    auto marked = any_mark(state.db);
    if (!marked) {
        core::logging::write("[WORKS] 读待重排的提醒失败：{}", marked.error().text());
        return;
    }
    if (!*marked) return;
    auto bound = mail::sync::bind(state);
    if (!bound) return;  // signed out, or no space to be in
    auto& r = running();
    const auto key = key_of(bound->remote.scope);
    std::optional<Job> job;
    {
        // read and handed over under the lock, so a start saving a newer
        // mark meanwhile comes after this job and replaces it; a binding
        // gone stale is dropped, as the change that staled it resumes anew
        std::lock_guard lock(r.mu);
        if (!bound->current()) return;
        auto mark = pending(state.db, bound->remote.scope);
        if (!mark) {
            core::logging::write("[WORKS] 读待重排的提醒失败：{}", mark.error().text());
            return;
        }
        if (!*mark) return;
        core::logging::write("[WORKS] 接着重排提醒（{} 点）", (*mark)->hour);
        job = Job{std::move(*bound), std::move(**mark)};
        if (!enqueue(r, key, *job)) return;
    }
    run(state, std::move(*job), key);
}

}  // namespace

void start(const core::state::AppState& state, mail::sync::Bound bound, int hour) {
    std::optional<Mark> mark;
    if (auto kept = keep_mark(state.db, bound.remote.scope, hour)) mark = std::move(*kept);
    else core::logging::write("[WORKS] 记下待重排的提醒失败：{}", kept.error().text());
    launch(state, Job{std::move(bound), std::move(mark)});
}

void resume(const core::state::AppState& state) {
    auto& r = running();
    {
        std::lock_guard lock(r.mu);
        ++r.looking;
    }
    struct Looked {
        Running& r;
        ~Looked() {
            {
                std::lock_guard lock(r.mu);
                --r.looking;
            }
            r.ended.notify_all();
        }
    };
    try {
        core::rt::spawn_named("work-resume", [state = state.clone(), &r] {
            Looked looked{r};
            take_up(state);
        });
    } catch (const std::system_error&) {
        Looked looked{r};
        core::logging::write("[WORKS] 开接着重排提醒的线程失败");
    }
}

std::expected<std::optional<Mark>, core::db::Error> pending(const core::db::Db& db,
                                                            const account::remote::Scope& scope) {
    auto conn = db.conn();
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->query(
        "SELECT mark_id, remind_hour FROM work_replan_pending "
        "WHERE profile_id = ?1 AND organization_id = ?2 AND team_id = ?3",
        scope.profile_id, scope.organization_id, scope.team_id);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Mark>();
    return std::optional<Mark>(Mark{st->text(0), static_cast<int>(st->int64(1))});
}

bool wait_idle(std::chrono::milliseconds limit) {
    auto& r = running();
    std::unique_lock lock(r.mu);
    return r.ended.wait_for(lock, limit, [&] { return r.next.empty() && r.looking == 0; });
}

}  // namespace tidepost::works::replan

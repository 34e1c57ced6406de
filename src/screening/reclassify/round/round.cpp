/*
 * Works off a team's stored reclassification job page by page, so that labels follow a changed
 * catalogue. `install` hands `run` to the mail sync steps; `run` loads the job once it is old
 * enough and then loops: next_page gathers e-mails after the cursor, reclassify_rows passes them
 * to the worker pool, and reclassify_one decides and writes each. The cursor is saved only after a
 * page is through, so a pause leaves that page for the next round. Job and cursor live in the
 * local database, e-mails and labels on the server.
 */
#include "screening/reclassify/round/round.hpp"

#include "account/mail_tidy.hpp"
#include "api/http.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "core/words.hpp"
#include "mail/sync.hpp"
#include "screening/reclassify/round/decide.hpp"
#include "screening/reclassify/round/pool.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

namespace tidepost::screening::reclassify::round {

using nlohmann::json;
using server::serverdb::Query;
using Rows = std::vector<json>;

namespace {

// A stored JSON list of texts; anything else reads as empty.
std::vector<std::string> stored_list(const std::string& text) {
    auto parsed = api::http::read_json(text).value_or(json());
    std::vector<std::string> out;
    if (!parsed.is_array()) return out;
    for (const auto& v : parsed) {
        // One entry that is not a text discards the whole list: ["a", 1] reads as empty, not as
        // "a".
        if (!v.is_string()) return {};
        out.push_back(v.get<std::string>());
    }
    return out;
}

// The id order and the exclusive lower bound make an id a position to resume from: with cursor "m"
// the next query starts after "m". The filters leave out deleted e-mails and those whose
// labels_edited_at is set.
Query base_query(const account::remote::Remote& remote, const std::optional<std::string>& cursor) {
    Query q;
    q.filter("organization_id", "eq", remote.scope.organization_id)
        .filter("team_id", "eq", remote.scope.team_id)
        .filter("deleted_at", "is", "null")
        .filter("labels_edited_at", "is", "null")
        .param("select", kRowColumns)
        .order("id.asc")
        .param("limit", kPageSize);
    if (cursor) q.filter("id", "gt", *cursor);
    return q;
}

// A label key as a "like" pattern of the feed's ",k1,k2," text.
std::string label_pattern(std::string_view key) {
    std::string cleaned;
    for (char c : key)
        if (c != '%' && c != '\\' && c != ',') cleaned += c;
    // The commas on both sides make the key match as a whole entry: "work" becomes "%,work,%",
    // which finds ",home,work," but not ",homework,".
    return "%," + cleaned + ",%";
}

// A whole subject, case ignored, with "%", "\" and "_" each standing for
// any one character.
std::string subject_pattern(std::string_view subject) {
    auto out = core::words::join_words(subject);
    // "50% off" becomes "50_ off", which also finds "50x off"; an extra hit only means that one
    // more e-mail is decided again.
    for (auto& c : out)
        if (c == '%' || c == '\\' || c == '_') c = '_';
    return out;
}

// Saving leaves updated_at as it is, so one guard serves all pages of a round. A request merged
// meanwhile renews updated_at and clears the cursor; this update then matches no row, and the new
// walk still starts from the beginning.
void save_cursor(const core::state::AppState& state, std::string_view team, std::string_view cursor,
                 std::string_view guard) {
    // Best effort: a lost save only repeats a page next round.
    auto conn = state.db.conn();
    if (!conn) return;
    (void)conn->execute("UPDATE zul_reclassify_jobs SET cursor = ?2 WHERE team_id = ?1 AND updated_at = ?3", team, cursor,
                        guard);
}

// Deletes the job only while updated_at still equals the guard. A request merged during the round
// has renewed it, so the row stays for a later round.
void finish(const core::state::AppState& state, std::string_view team, std::string_view guard) {
    auto conn = state.db.conn();
    if (!conn) return;
    (void)conn->execute("DELETE FROM zul_reclassify_jobs WHERE team_id = ?1 AND updated_at = ?2", team, guard);
}

void round_failed(const api::http::ApiError& e) { core::logging::write("[ZUL] 重分类这一轮没跑成：{}", e.message); }

}  // namespace

std::optional<Job> due_job(core::db::Conn& conn, std::string_view team_id, std::string_view cutoff) {
    auto st = conn.query(
        "SELECT label_keys, subjects, include_untagged, cursor FROM zul_reclassify_jobs WHERE team_id = ?1 AND updated_at <= ?2",
        team_id, cutoff);
    if (!st) return std::nullopt;
    auto found = st->step();
    if (!found || !*found) return std::nullopt;
    // A NULL cursor stays absent, which makes the first page start at the lowest id.
    return Job{stored_list(st->text(0)), stored_list(st->text(1)), st->int64(2) != 0, st->text_opt(3)};
}

std::optional<std::string> updated_at(core::db::Conn& conn, std::string_view team_id) {
    auto st = conn.query("SELECT updated_at FROM zul_reclassify_jobs WHERE team_id = ?1", team_id);
    if (!st) return std::nullopt;
    auto found = st->step();
    if (!found || !*found) return std::nullopt;
    return st->text(0);
}

// Asks each of the job's sources from the same cursor, then merges, sorts and cuts the rows to one
// page. The first request that fails discards what earlier ones brought, so the caller gets either
// a page or an error.
std::expected<Rows, api::http::ApiError> next_page(const account::remote::Remote& remote, const Job& job,
                                                   const std::optional<std::string>& cursor) {
    Rows all;
    auto take = [&all](std::expected<Rows, api::http::ApiError> rows) -> std::expected<void, api::http::ApiError> {
        if (!rows) return std::unexpected(std::move(rows.error()));
        for (auto& r : *rows) all.push_back(std::move(r));
        return {};
    };
    if (job.include_untagged) {
        auto q = base_query(remote, cursor);
        q.filter("ai_labels", "eq", "[]").filter("processing_status", "eq", "completed");
        if (auto ok = take(remote.rows("email_messages", q)); !ok) return std::unexpected(ok.error());
    }
    for (const auto& key : job.label_keys) {
        if (key.empty()) continue;
        // The feed is searched by label but gives only e-mail ids; a second request loads the rows
        // themselves, under base_query's filters.
        Query feed;
        feed.filter("organization_id", "eq", remote.scope.organization_id)
            .filter("team_id", "eq", remote.scope.team_id)
            .param("select", "email_id")
            .filter("labels_text", "like", label_pattern(key))
            .order("email_id.asc")
            .param("limit", kPageSize);
        if (cursor) feed.filter("email_id", "gt", *cursor);
        auto ids_rows = remote.rows("inbox_mail_workflow_feed", feed);
        if (!ids_rows) return std::unexpected(std::move(ids_rows.error()));
        std::vector<std::string> ids;
        for (const auto& r : *ids_rows)
            if (const auto* id = api::http::text_member(r, "email_id")) ids.push_back(*id);
        // Without ids the second request is left out, so no empty id list is sent.
        if (ids.empty()) continue;
        auto q = base_query(remote, cursor);
        q.is_in("id", ids);
        if (auto ok = take(remote.rows("email_messages", q)); !ok) return std::unexpected(ok.error());
    }
    for (const auto& subject : job.subjects) {
        if (subject.empty()) continue;
        auto q = base_query(remote, cursor);
        q.filter("subject", "ilike", subject_pattern(subject));
        if (auto ok = take(remote.rows("email_messages", q)); !ok) return std::unexpected(ok.error());
    }
    // Rows whose id is not a text sort first.
    std::stable_sort(all.begin(), all.end(), [](const json& a, const json& b) {
        const auto* x = api::http::text_member(a, "id");
        const auto* y = api::http::text_member(b, "id");
        // If just one id is missing, that row goes first; if both are, neither precedes the other,
        // as the sort's strict ordering demands.
        if (!x || !y) return !x && y;
        return *x < *y;
    });
    Rows page;
    for (auto& row : all) {
        // One e-mail can come from several sources. Sorting has put its copies side by side, so
        // comparing with the last kept row is enough: untagged ids a and c with label ids b and c
        // give a, b, c.
        if (!page.empty() && api::http::member_or_null(page.back(), "id") == api::http::member_or_null(row, "id")) continue;
        page.push_back(std::move(row));
        if (page.size() == kPageSize) break;
    }
    return page;
}

std::expected<bool, Pause> reclassify_one(const core::state::AppState& state, const account::remote::Remote& remote,
                                          const labels::catalog::Catalog& catalog, const json& row) {
    if (!api::http::member_or_null(row, "labels_edited_at").is_null()) return false;
    auto decided = decide_keys_with_cause(state, remote, catalog, row);
    if (!decided) {
        // Only an unreachable classifier becomes a pause. An e-mail without a usable answer keeps
        // its labels and counts as done, so it cannot hold up the job.
        if (decided.error().cause == Cause::Unavailable) return std::unexpected(Pause{decided.error().text});
        return false;
    }
    // Equal lists cost no request, so a page taken again after a pause writes only where the
    // decision differs from the stored labels.
    if (*decided == labels::catalog::string_list(api::http::member_or_null(row, "ai_labels"))) return false;
    // The edited and deleted checks are repeated in the update itself, because the e-mail may have
    // changed on the server since its page was read. Then no row matches, written is empty and the
    // answer is false, not a pause.
    Query q;
    q.filter("organization_id", "eq", remote.scope.organization_id)
        .filter("team_id", "eq", remote.scope.team_id)
        .param("select", "id")
        .filter("id", "eq", api::http::text_or_empty(row, "id"))
        .filter("labels_edited_at", "is", "null")
        .filter("deleted_at", "is", "null");
    auto written = remote.update("email_messages", q, json{{"ai_labels", *decided}});
    if (!written) return std::unexpected(Pause{written.error().message});
    return !written->empty();
}

PageResult reclassify_rows(const core::state::AppState& state, const account::remote::Remote& remote,
                           const labels::catalog::Catalog& catalog, const Rows& rows) {
    std::atomic<std::size_t> changed{0};
    std::atomic<bool> paused{false};
    bounded_pool(rows.size(), kWorkers, [&](std::size_t at) {
        auto one = reclassify_one(state, remote, catalog, rows[at]);
        if (one) {
            if (*one) changed.fetch_add(1);
            return true;
        }
        // Several workers can fail at about the same time; exchange answers false only to the
        // first, so the pause is logged once.
        if (!paused.exchange(true)) core::logging::write("[ZUL] 重分类暂停到下一轮：{}", one.error().message);
        return false;
    });
    return {changed.load(), paused.load()};
}

void run(const core::state::AppState& state) {
    if (!state.gateway) return;
    auto remote = account::remote::connect(state);
    if (!remote) return round_failed(remote.error());
    const std::string team = remote->scope.team_id;
    auto conn = state.db.conn();
    if (!conn) return;
    // At 12:00:10 the cutoff is 12:00:05, so a job updated at 12:00:07 has to wait. The database
    // compares it with the time text that trigger stored, so both formats must sort alike.
    const auto cutoff = core::util::iso_millis(std::chrono::system_clock::now() - kQuiet);
    auto job = due_job(*conn, team, cutoff);
    if (!job) return;
    // Leaving here does not touch the job row, so a later round can still take it.
    if (account::mail_tidy::relabeling(state, team)) return;
    const auto guard = updated_at(*conn, team);
    if (!guard) return;
    auto catalog = labels::catalog::load_catalog(*remote);
    if (!catalog) return round_failed(catalog.error());
    // With no enabled label the pages are still walked but no e-mail is decided, so the job runs
    // to its end and is deleted with all labels left as they were.
    const bool any_enabled = std::any_of(catalog->begin(), catalog->end(), [](const auto& l) { return l.enabled; });

    std::size_t processed = 0, changed = 0;
    auto cursor = job->cursor;
    bool finished = false;
    for (;;) {
        auto page = next_page(*remote, *job, cursor);
        if (!page) {
            round_failed(page.error());
            break;
        }
        if (page->empty()) {
            finished = true;
            break;
        }
        processed += page->size();
        if (any_enabled) {
            auto result = reclassify_rows(state, *remote, *catalog, *page);
            changed += result.changed;
            // The page is not done: its cursor is not saved, so the next
            // round takes it again.
            if (result.paused) break;
        }
        cursor = api::http::text_or_empty(page->back(), "id");
        save_cursor(state, team, *cursor, *guard);
        if (page->size() < kPageSize) {
            finished = true;
            break;
        }
        // Checked only between pages, after the cursor is saved: with full pages of 15, the 20th
        // brings processed to 300 and ends the loop, and the next round resumes behind it.
        if (processed >= kRoundLimit) break;
    }
    if (finished) finish(state, team, *guard);
    if (changed > 0)
        core::logging::write("[ZUL] 重分类 {} 封（{} 封过了 ZUL）{}", changed, processed, finished ? "" : "，还有，下一轮接着跑");
}

void install() {
    mail::sync::install_steps([](mail::sync::Steps& steps) { steps.zul_reclassify = run; });
}

}  // namespace tidepost::screening::reclassify::round

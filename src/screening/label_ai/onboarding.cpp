/*
 * Counts what a team's stored mail offers for sorting into labels, then sorts the analysed part of
 * it batch by batch. relabel_overview only reads: four counts side by side, then the catalogue,
 * the app switch and recent subjects. relabel does one batch per request and keeps no progress of
 * its own; the caller passes the returned "processed" back as the next "offset" until it reaches
 * "total". Both stop at the first failed read and return its error.
 */
#include "screening/label_ai/onboarding.hpp"

#include "account/remote.hpp"
#include "core/util.hpp"
#include "core/words.hpp"
#include "labels/catalog/catalog.hpp"
#include "screening/records.hpp"
#include "screening/label_ai/access.hpp"
#include "screening/label_ai/classify.hpp"
#include "screening/label_ai/helpers.hpp"

#include <nlohmann/json.hpp>


namespace tidepost::screening::label_ai {

using nlohmann::json;
using server::serverdb::Query;

namespace {

constexpr std::size_t kSubjectLimit = 120;

std::expected<std::uint64_t, api::http::ApiError> count(const account::remote::Remote& remote, Query q) {
    q.param("select", "id");
    auto n = remote.db->count(remote.token, "email_messages", q);
    if (!n) return std::unexpected(account::remote::db_error(std::move(n.error())));
    return *n;
}

Query completed(const account::remote::Remote& remote) {
    auto q = team_emails(remote);
    q.filter("processing_status", "eq", "completed");
    return q;
}

// An empty label list is not enough: with labels_edited_at set, a person has already decided on
// the e-mail, so it is left out of the untagged counts.
Query untagged(const account::remote::Remote& remote) {
    auto q = team_emails(remote);
    q.filter("ai_labels", "eq", "[]").filter("labels_edited_at", "is", "null");
    return q;
}

}  // namespace

std::uint64_t relabel_offset(const json& body) { return whole_number(api::http::member_or_null(body, "offset")); }

api::http::Result relabel_overview(const core::state::AppState& state) {
    auto remote = manager(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    const auto& r = *remote;
    auto without_analysis = untagged(r);
    without_analysis.filter("ai_processed_at", "is", "null").is_in("processing_status", {"failed", "ignored"});
    // The tasks hold r and without_analysis by reference, so both must stay alive until parallel
    // has returned. Their order fixes the indexes used in the answer: 0 all live mail, 1
    // completed, 2 untagged, 3 untagged without analysis.
    std::vector<account::remote::Task<std::uint64_t>> tasks = {
        [&] { return count(r, team_emails(r)); },
        [&] { return count(r, completed(r)); },
        [&] { return count(r, untagged(r)); },
        [&] { return count(r, without_analysis); },
    };
    auto counts = account::remote::parallel(std::move(tasks));
    if (!counts) return std::unexpected(std::move(counts.error()));
    auto catalog = labels::catalog::load_catalog(r);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    auto on = records::app_enabled(r);
    if (!on) return std::unexpected(std::move(on.error()));

    auto q = team_emails(r);
    q.param("select", "subject").order("received_at.desc").param("limit", kSampleSubjects);
    auto rows = r.rows("email_messages", q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    json subjects = json::array();
    for (const auto& row : *rows) {
        auto subject = core::util::char_prefix(core::words::join_words(api::http::text_or_empty(row, "subject")), kSubjectLimit);
        // Blank subjects are dropped after the whitespace is joined, so "sampleSubjects" can be
        // shorter than "sample", which is the smaller of the live count and 60.
        if (!subject.empty()) subjects.push_back(std::move(subject));
    }
    json labels = json::array();
    for (const auto& l : *catalog)
        if (l.enabled) labels.push_back({{"key", l.key}, {"name", l.name}, {"color", l.color}});

    const auto synced = (*counts)[0];
    return api::http::Resp::json({{"synced", synced},
                                  {"sample", std::min(synced, kSampleSubjects)},
                                  {"sampleSubjects", std::move(subjects)},
                                  {"relabelTotal", std::min((*counts)[1], kRunLimit)},
                                  {"untaggedTotal", (*counts)[2]},
                                  {"untaggedAnalyzeTotal", (*counts)[3]},
                                  {"sortingEnabled", *on},
                                  {"labels", std::move(labels)}});
}

// The total is counted afresh on each request, so it can move between steps when mail arrives or
// is deleted. An offset at or past it classifies nothing and reports processed equal to total,
// which ends the run; the same test keeps total - offset from wrapping below zero.
api::http::Result relabel(const core::state::AppState& state, const api::http::Req& req) {
    const auto offset = relabel_offset(req.json().value_or(json(nullptr)));
    auto remote = manager_with_app(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto analysed = count(*remote, completed(*remote));
    if (!analysed) return std::unexpected(std::move(analysed.error()));
    const auto total = std::min(*analysed, kRunLimit);

    std::uint64_t processed = total, updated = 0;
    json counts = json::object();
    if (offset < total) {
        auto q = completed(*remote);
        // The id breaks ties between equal received_at values; without it a row could appear in
        // two pages or in none. With 40 analysed e-mails, offset 30 gives a limit of min(40 - 30,
        // 15) = 10 and processed becomes 40.
        q.param("select", std::string(kLabelRowColumns) + ",received_at")
            .order("received_at.desc,id.desc")
            .param("limit", std::min(total - offset, kBatch))
            .param("offset", offset);
        auto rows = remote->rows("email_messages", q);
        if (!rows) return std::unexpected(std::move(rows.error()));
        const auto key = remote->scope.team_id + ":" + std::to_string(offset);
        auto result = classify_rows(state, *remote, *rows, key, true, false);
        if (!result) return std::unexpected(std::move(result.error()));
        // Counts the rows read, not the ones written, so e-mails that classification skips still
        // move the offset forward.
        processed = offset + rows->size();
        updated = result->updated;
        counts = std::move(result->label_counts);
    }
    // One audit entry per run: only the first step writes it, and only once its batch has
    // succeeded.
    if (offset == 0) remote->audit("onboarding.relabel", "team", remote->scope.team_id, {{"total", total}});
    return api::http::Resp::json({{"total", total}, {"processed", processed}, {"updated", updated}, {"counts", counts}});
}

}  // namespace tidepost::screening::label_ai

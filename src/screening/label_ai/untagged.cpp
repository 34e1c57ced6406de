/*
 * Gives labels to e-mails that have none, one batch per request, and reports how those sent for
 * analysis are getting on. relabel_untagged picks the ids, from the inbox filters or in id order
 * over the team; relabel_untagged_ids reads them again, splits them with partition, classifies the
 * analysed ones and requeues those never analysed. Progress lives with the caller: "nextCursor"
 * starts the next batch, and "waitIds" are ids to ask relabel_status about.
 */
#include "screening/label_ai/untagged.hpp"

#include "account/ai.hpp"
#include "core/util.hpp"
#include "inbox/untagged.hpp"
#include "screening/label_ai/access.hpp"
#include "screening/label_ai/classify.hpp"
#include "screening/label_ai/helpers.hpp"
#include "screening/label_ai/onboarding.hpp"
#include "screening/queue.hpp"

#include <algorithm>
#include <optional>

namespace tidepost::screening::label_ai {

using nlohmann::json;
using server::serverdb::Query;

namespace {

constexpr std::string_view kRequeueTitle = "批量补分类：之前没分析成功，交给 AI 分析";

// Has the same fields as the full result of relabel_untagged_ids, so callers can read the counts
// for the audit entry without checking whether a batch was empty.
json zero_result() {
    return {{"processed", 0}, {"updated", 0},  {"unmatched", 0},         {"queued", 0},
            {"analyzing", 0}, {"skipped", 0},  {"waitIds", json::array()}, {"counts", json::object()}};
}

Query untagged_emails(const account::remote::Remote& remote) {
    auto q = team_emails(remote);
    q.filter("ai_labels", "eq", "[]").filter("labels_edited_at", "is", "null");
    return q;
}

// The untagged e-mails after `cursor`, ascending by id.
Query batch_query(const account::remote::Remote& remote, const std::optional<std::string>& cursor, std::uint64_t limit) {
    // Paging goes by id and not by offset because labelled e-mails drop out of this very filter:
    // an offset would then jump over rows still waiting. It also lets the run pass e-mails that
    // stay untagged because no label matched.
    auto q = untagged_emails(remote);
    q.param("select", "id").order("id.asc");
    if (cursor) q.filter("id", "gt", *cursor);
    q.param("limit", limit);
    return q;
}

// The groups hold pointers while classify_rows takes rows by value in a vector, hence the copies.
std::vector<json> as_rows(const std::vector<const json*>& rows) {
    std::vector<json> out;
    out.reserve(rows.size());
    for (const auto* r : rows) out.push_back(*r);
    return out;
}

}  // namespace

// The groups point into rows, so the vector must outlive the result and must not be changed. The
// order of the tests matters: a pending e-mail with an earlier analysis counts as analysing, since
// a new one is on its way. A failed e-mail with ai_processed_at set is classifiable, while one
// without it is unanalysed.
Partition partition(const std::vector<json>& rows) {
    Partition p;
    for (const auto& row : rows) {
        const auto& status = api::http::member_or_null(row, "processing_status");
        if (status == "pending" || status == "processing") {
            p.analysing.push_back(&row);
        } else if (!api::http::member_or_null(row, "ai_processed_at").is_null() || status == "completed") {
            p.classifiable.push_back(&row);
        } else {
            p.unanalysed.push_back(&row);
        }
    }
    return p;
}

std::vector<std::string> status_ids(const json& body) {
    std::vector<std::string> ids;
    const auto& given = api::http::member_or_null(body, "ids");
    if (!given.is_array()) return ids;
    for (const auto& v : given) {
        if (!v.is_string()) continue;
        std::string id(core::util::trim(v.get_ref<const std::string&>()));
        // Ids go into a list filter, whose syntax has no quoting: only the
        // shape of an e-mail id is taken.
        if (id.empty() || !core::util::is_uuid(id) || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        ids.push_back(std::move(id));
        // Only accepted ids count towards the limit, so junk and repeats in the list do not use it
        // up.
        if (ids.size() == kStatusLimit) break;
    }
    return ids;
}

// The steps run in a fixed order: read, check the balance, classify, requeue. A failure while
// requeuing returns an error although labels from the classify step are already written; those
// e-mails are no longer untagged, so repeating the same ids passes over them.
std::expected<json, api::http::ApiError> relabel_untagged_ids(const core::state::AppState& state,
                                                              const account::remote::Remote& remote,
                                                              const std::vector<std::string>& ids) {
    if (ids.empty()) return zero_result();
    // The ids were listed earlier, so the untagged filter is applied again: mail that was
    // labelled, edited or deleted since then drops out here and is counted as skipped.
    auto q = untagged_emails(remote);
    q.param("select", kLabelRowColumns).order("id.asc").param("limit", ids.size());
    auto rows = remote.rows_in("email_messages", "id", ids, q);  // in chunks of ids
    if (!rows) return std::unexpected(std::move(rows.error()));
    const auto groups = partition(*rows);

    if (!groups.unanalysed.empty()) {
        // Nothing of the batch is written unless its unanalysed mail can be paid for.
        auto tenant = account::ai::billing_organization(remote, remote.scope.team_id);
        if (!tenant) return std::unexpected(std::move(tenant.error()));
        auto credit = account::ai::has_balance(remote, *tenant);
        if (!credit) return std::unexpected(std::move(credit.error()));
        if (!*credit) return std::unexpected(account::ai::error("AI_TOKEN_EXHAUSTED", "AI 额度已用完，没有把未分析的邮件交给 AI"));
    }
    Classified classified;
    if (!groups.classifiable.empty()) {
        // The last argument limits each write to e-mails still without a label, which protects
        // labels set while the classifier was working. Unmatched mail has nothing to clear, hence
        // the false before it.
        auto result = classify_rows(state, remote, as_rows(groups.classifiable),
                                    remote.scope.team_id + ":untagged:" + ids.front(), false, true);
        if (!result) return std::unexpected(std::move(result.error()));
        classified = std::move(*result);
    }
    std::size_t queued = 0;
    if (!groups.unanalysed.empty()) {
        std::vector<std::string> requeue_ids;
        for (const auto* row : groups.unanalysed) requeue_ids.push_back(api::http::text_or_empty(*row, "id"));
        auto done = queue::requeue(state, remote, requeue_ids, kRequeueTitle, std::nullopt, {});
        if (!done) return std::unexpected(std::move(done.error()));
        queued = *done;
    }
    json wait = json::array();
    // Both groups get their labels from an analysis that finishes after this request, so the
    // caller has to wait for them.
    for (const auto* group : {&groups.unanalysed, &groups.analysing})
        for (const auto* row : *group) wait.push_back(api::http::member_or_null(*row, "id"));
    // With 15 ids and 12 rows read back, processed is 15 and skipped is 3. The comparison guards
    // the unsigned subtraction from wrapping.
    const auto seen = groups.analysing.size() + groups.classifiable.size() + groups.unanalysed.size();
    return json{{"processed", ids.size()},
                {"updated", classified.updated},
                {"unmatched", classified.unmatched},
                {"queued", queued},
                {"analyzing", groups.analysing.size()},
                {"skipped", ids.size() > seen ? ids.size() - seen : 0},
                {"waitIds", std::move(wait)},
                {"counts", std::move(classified.label_counts)}};
}

api::http::Result relabel_untagged(const core::state::AppState& state, const api::http::Req& req) {
    const auto body = req.json().value_or(json(nullptr));
    std::optional<std::string> cursor;
    if (const auto* c = api::http::text_member(body, "cursor")) {
        auto trimmed = core::util::trim(*c);
        if (!trimmed.empty()) cursor = std::string(trimmed);
    }
    // A missing or blank cursor marks the start of a run, and only that request writes the audit
    // entry.
    const bool first = !cursor;
    auto remote = manager_with_app(state);
    if (!remote) return std::unexpected(std::move(remote.error()));

    json result;
    json audit = json::object();
    if (const auto* inbox = api::http::text_member(body, "inbox")) {
        const auto filters = core::util::char_prefix(*inbox, kFilterLimit);
        auto batch = inbox::untagged::untagged_ids(*remote, filters, cursor, kBatch);
        if (!batch) return std::unexpected(std::move(batch.error()));
        auto done = relabel_untagged_ids(state, *remote, batch->ids);
        if (!done) return std::unexpected(std::move(done.error()));
        result = std::move(*done);
        // An empty batch has no last id, so the caller's own cursor is handed back, or null at the
        // start, and the position is not lost.
        result["nextCursor"] = batch->ids.empty() ? (cursor ? json(*cursor) : json(nullptr)) : json(batch->ids.back());
        result["done"] = batch->done;
        audit = {{"mode", "untagged_inbox"}, {"filters", core::util::char_prefix(filters, kAuditFilterLimit)}};
    } else {
        auto listed = remote->rows("email_messages", batch_query(*remote, cursor, kBatch));
        if (!listed) return std::unexpected(std::move(listed.error()));
        std::vector<std::string> ids;
        for (const auto& row : *listed)
            if (const auto* id = api::http::text_member(row, "id")) ids.push_back(*id);
        if (ids.empty()) {
            result = zero_result();
            result["nextCursor"] = cursor ? json(*cursor) : json(nullptr);
            result["done"] = true;
            // Returning here also skips the audit entry, so a team without untagged mail leaves
            // none; an empty inbox batch does not take this path and is still audited on the first
            // request.
            return api::http::Resp::json(std::move(result));
        }
        auto done = relabel_untagged_ids(state, *remote, ids);
        if (!done) return std::unexpected(std::move(done.error()));
        // Looks for one more untagged e-mail beyond the last id. This tells a full final batch
        // from one with more to follow, and saves the caller an extra empty request.
        auto more = remote->row("email_messages", batch_query(*remote, ids.back(), 1));
        if (!more) return std::unexpected(std::move(more.error()));
        result = std::move(*done);
        result["nextCursor"] = ids.back();
        result["done"] = !more->has_value();
        audit = {{"mode", "untagged"}};
    }
    if (first) {
        audit["first_batch"] = {{"processed", result["processed"]}, {"updated", result["updated"]},
                                {"unmatched", result["unmatched"]}, {"queued_analysis", result["queued"]},
                                {"counts", result["counts"]}};
        remote->audit("onboarding.relabel", "team", remote->scope.team_id, std::move(audit));
    }
    return api::http::Resp::json(std::move(result));
}

// Access is checked even when no usable id was sent. Ids that are in the trash or not found for
// the team are counted nowhere, so the four results can add up to less than the number of ids
// asked for.
api::http::Result relabel_status(const core::state::AppState& state, const api::http::Req& req) {
    const auto ids = status_ids(req.json().value_or(json(nullptr)));
    auto remote = manager_with_app(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    json out = {{"pendingIds", json::array()}, {"labeled", 0}, {"unmatched", 0}, {"failed", 0}};
    if (ids.empty()) return api::http::Resp::json(std::move(out));
    auto q = team_emails(*remote);
    q.param("select", "id,processing_status,ai_labels").param("limit", 100);
    auto rows = remote->rows_in("email_messages", "id", ids, q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::uint64_t labeled = 0, unmatched = 0, failed = 0;
    for (const auto& row : *rows) {
        const auto& status = api::http::member_or_null(row, "processing_status");
        // Failure is tested before the labels, so a failed e-mail counts as failed even if it
        // carries some. Whatever is neither failed nor waiting counts as finished, and an empty or
        // missing label list then makes it unmatched.
        if (status == "failed") {
            ++failed;
        } else if (status == "pending" || status == "processing") {
            out["pendingIds"].push_back(api::http::member_or_null(row, "id"));
        } else {
            const auto& labels = api::http::member_or_null(row, "ai_labels");
            ++(labels.is_array() && !labels.empty() ? labeled : unmatched);
        }
    }
    out["labeled"] = labeled;
    out["unmatched"] = unmatched;
    out["failed"] = failed;
    return api::http::Resp::json(std::move(out));
}

}  // namespace tidepost::screening::label_ai

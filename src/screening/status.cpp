/*
 * Reports how far an e-mail's screening has come and sends an e-mail without a result back to the
 * queue. Both functions connect to the remote side and load the e-mail row first, so a failure
 * there ends them early. The second one then passes its gates in order: the row's state, the
 * team's credit, the queue writes and, last, the wake-up of the screening.
 */
#include "screening/status.hpp"

#include "account/ai.hpp"
#include "account/remote.hpp"
#include "core/util.hpp"
#include "screening/queue.hpp"
#include "screening/records.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::screening::status {

using nlohmann::json;

api::http::Result status(const core::state::AppState& state, std::string_view email_id) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto row = records::find_email(*remote, email_id);
    if (!row) return std::unexpected(std::move(row.error()));
    return api::http::Resp::json(json{{"processingStatus", api::http::member_or_null(*row, "processing_status")},
                                {"handlingState", api::http::member_or_null(*row, "handling_state")},
                                {"aiError", api::http::member_or_null(*row, "ai_error")}});
}

api::http::Result reanalyze(const core::state::AppState& state, std::string_view email_id) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto row = records::find_email(*remote, email_id);
    if (!row) return std::unexpected(std::move(row.error()));
    const auto& processing = api::http::member_or_null(*row, "processing_status");
    if (processing == "pending" || processing == "processing")
        return std::unexpected(api::http::ApiError(409, "AI 正在分析这封邮件，稍等一下就有结果"));
    // No result means still "triaging" with a null action_type. A row with status "done", state
    // "triaging" and no action_type may be sent again; once action_type is set, only "failed" lets
    // it through.
    const bool no_result =
        api::http::member_or_null(*row, "handling_state") == "triaging" && api::http::member_or_null(*row, "action_type").is_null();
    if (processing != "failed" && !no_result)
        return std::unexpected(api::http::ApiError(409, "这封邮件已经有 AI 的结果，不用重新分析"));

    // Credit is checked before the first write, so a refusal here leaves job and e-mail as they
    // were.
    auto tenant = account::ai::billing_organization(*remote, remote->scope.team_id);
    if (!tenant) return std::unexpected(std::move(tenant.error()));
    auto credit = account::ai::has_balance(*remote, *tenant);
    if (!credit) return std::unexpected(std::move(credit.error()));
    if (!*credit) return std::unexpected(account::ai::error("AI_TOKEN_EXHAUSTED"));

    server::serverdb::Query q;
    q.param("select", "id,status").filter("email_message_id", "eq", email_id);
    auto job = remote->row("email_ai_jobs", q);
    if (!job) return std::unexpected(std::move(job.error()));
    // Stays null in the answer when the e-mail had no job row.
    json previous = nullptr;
    const std::vector<std::string> ids{std::string(email_id)};
    std::expected<void, api::http::ApiError> put;
    if (*job) {
        previous = api::http::member_or_null(**job, "status");
        auto id = core::util::json_int64(api::http::member_or_null(**job, "id"));
        // An existing job is reset by its id; a row whose id doesn't read as an integer takes the
        // same path as a missing job.
        put = id ? queue::reset_jobs(*remote, {std::to_string(*id)}) : queue::add_jobs(*remote, ids);
    } else {
        put = queue::add_jobs(*remote, ids);
    }
    if (!put) return std::unexpected(std::move(put.error()));
    // The job is put before the e-mail is marked. If marking fails, the job change has already
    // been made, but the caller gets the error and the wake-up below is skipped.
    if (auto marked = queue::mark_pending(*remote, ids); !marked) return std::unexpected(std::move(marked.error()));
    queue::wake_screening(state);
    return api::http::Resp::json(json{{"success", true}, {"status", "pending"}, {"previousStatus", previous}});
}

}  // namespace tidepost::screening::status

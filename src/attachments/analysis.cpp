/*
 * Sends an attachment's text to the AI workflow with its mail, team type and guidance, then writes
 * the outcome to the shared server row and after that to the local row. analyze_and_save drives
 * this: ask gathers the context and makes the call, record_failure settles a failed one, and
 * rescreen_after_analysis comes last. work.current() is asked again after the AI call, because the
 * work may have gone stale in the meantime.
 */
#include "attachments/analysis.hpp"

#include "account/ai.hpp"
#include "attachments/rows/server_rows.hpp"
#include "attachments/texts/texts.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "guidance/content/compose.hpp"
#include "screening/queue.hpp"
#include "screening/records.hpp"
#include "server/serverdb.hpp"

namespace tidepost::attachments {

namespace {

using nlohmann::json;

// The team's "team_type" when text, else "general" (also without a team row).
std::expected<std::string, api::http::ApiError> team_type(const account::remote::Remote& remote, std::string_view team_id) {
    server::serverdb::Query q;
    q.param("select", "team_type").filter("id", "eq", team_id);
    auto team = remote.row("teams", q);
    if (!team) return std::unexpected(std::move(team.error()));
    if (*team)
        if (const auto* t = api::http::text_member(**team, "team_type")) return *t;
    return std::string("general");
}

// Any error returned here, a failed read of the team or the guidance included, is handled by
// record_failure as a failed analysis unless its code is AI_RATE_LIMITED.
std::expected<json, api::http::ApiError> ask(const Work& work, std::string_view server_id, const Local& local,
                                             std::string_view text) {
    auto type = team_type(work.remote, work.email.team_id);
    if (!type) return std::unexpected(std::move(type.error()));
    auto guidance = guidance::content::load_for_email(work.remote, work.email.team_id, work.email.sender_address, true,
                                                      std::nullopt);
    if (!guidance) return std::unexpected(std::move(guidance.error()));
    if (!work.gateway) return std::unexpected(account::ai::error("AI_SERVICE_UNAVAILABLE"));
    const json input = {
        {"attachment", {{"filename", local.filename}, {"extracted_text", text}}},
        {"email", {{"subject", work.email.subject}, {"sender_address", work.email.sender_address}}},
        {"team_type", *type},
        {"guidanceText", std::string(core::util::trim(guidance->text))},
    };
    const account::ai::Invocation inv{std::string(server_id), work.email.team_id, "execute", "email_attachment", std::nullopt};
    return account::ai::invoke_with(*work.gateway, work.remote, account::ai::ATTACHMENT_ANALYSIS, inv, input, std::nullopt);
}

// A failed analysis: the row "failed" (or "pending" on a rate limit), the
// local count and retry time.
std::expected<void, api::http::ApiError> record_failure(const Work& work, const Local& local, std::string_view server_id,
                                                        api::http::ApiError error) {
    if (!work.current()) return std::unexpected(Work::stale());
    // A rate limit is not counted against the attachment: the local attempts and retry time stay
    // as they were, and the caller gets the error.
    if (error.code == "AI_RATE_LIMITED") {
        auto back = Work::patch(work.remote, server_id, {{"analysis_status", "pending"}, {"updated_at", core::util::now_iso()}});
        if (!back) return std::unexpected(std::move(back.error()));
        return std::unexpected(std::move(error));
    }
    const auto n = local.attempts + 1;
    core::logging::write("[附件] {} 分析失败（第 {} 次）：{}", server_id, n, error.message);
    // The server row is written first; if that fails, the function returns before the local row
    // changes, so the attempt is not counted.
    auto failed = Work::patch(work.remote, server_id,
                              {{"analysis_status", "failed"},
                               {"analysis_reason", core::util::char_prefix(error.message, 2000)},
                               {"updated_at", core::util::now_iso()}});
    if (!failed) return std::unexpected(std::move(failed.error()));
    // With kMaxAnalyses at 3, a row with 2 attempts makes n 3 and is marked processed.
    // AI_TOKEN_EXHAUSTED gives up at once, even on the first failure.
    const bool give_up = n >= kMaxAnalyses || error.code == "AI_TOKEN_EXHAUSTED";
    const auto retry = core::util::iso_millis(std::chrono::system_clock::now() + kRetryAfter);
    return work.write_local([&](core::db::Conn& conn) -> core::db::Result<void> {
        auto wrote = conn.execute("UPDATE email_attachments SET attempts = ?2, retry_at = ?3, processed = ?4 WHERE id = ?1",
                                  local.id, n, retry, give_up);
        if (!wrote) return std::unexpected(std::move(wrote.error()));
        return {};
    });
}

}  // namespace

std::expected<void, api::http::ApiError> analyze_and_save(const Work& work, const Local& local, std::string_view server_id,
                                                          std::string_view text) {
    if (!work.current()) return std::unexpected(Work::stale());
    auto answer = ask(work, server_id, local, text);
    if (!answer) return record_failure(work, local, server_id, std::move(answer.error()));

    const auto now = core::util::now_iso();
    auto body = analysis_columns(*answer);
    // One update settles the whole row: besides the analysis it clears an earlier extraction error
    // and the password columns.
    body.update(json{{"extraction_status", "completed"},
                     {"extraction_error", nullptr},
                     {"analysis_status", "completed"},
                     {"encrypted_password", nullptr},
                     {"password_required", false},
                     {"processed_at", now},
                     {"updated_at", now}});
    if (!work.current()) return std::unexpected(Work::stale());
    // The server row goes first, so the local row is not marked done for a result the server did
    // not take.
    if (auto saved = Work::patch(work.remote, server_id, body); !saved) return saved;
    if (auto done = work.write_local([&](core::db::Conn& conn) { return set_processed(conn, local.id); }); !done)
        return done;
    // Both rows are written by now, so work that went stale skips the re-screen and still counts
    // as a success.
    if (!work.current()) return {};
    rescreen_after_analysis(work.state, work.remote, work.email.id);
    return {};
}

void rescreen_after_analysis(const core::state::AppState& state, const account::remote::Remote& remote,
                             std::string_view email_id) {
    // Returns void, so each failing step below can log and leave in one statement.
    const auto failed = [](const api::http::ApiError& e) {
        core::logging::write("[附件] 附件读完后重排初筛失败：{}", e.message);
    };
    auto enabled = screening::records::app_enabled(remote);
    if (!enabled) return failed(enabled.error());
    if (!*enabled) return;
    auto facts = texts::RescreenState::load(remote, email_id);
    if (!facts) return failed(facts.error());
    // Two levels: an error above is logged, while an empty result means there is nothing to
    // re-screen and ends quietly.
    if (!*facts) return;
    const auto check = (*facts)->check();
    if (texts::should_rescreen(check) != "ok") return;
    // The claim passes on the re-screen count read above and comes before the queueing, so a run
    // whose claim is refused does not put the mail in the queue.
    auto claimed = texts::claim_rescreen(remote, email_id, check.rescreens);
    if (!claimed) return failed(claimed.error());
    if (!*claimed) return;
    if (auto queued = screening::queue::requeue_email(state, remote, email_id); !queued) return failed(queued.error());
    core::logging::write("[附件] 邮件 {} 的附件读完了，重新初筛", email_id);
}

}  // namespace tidepost::attachments

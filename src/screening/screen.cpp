/*
 * Settles one leased e-mail by the first route that fits: a proved platform notice, the finished
 * analysis of another copy, or a full AI analysis. In the full route screen_once fixes the labels
 * first, by apply_zul or else propose, because the policy decision reads them, and then saves. If
 * attachments finished reading in the meantime, screen runs that step a second time. The job row
 * is left to the caller, which learns the outcome from the returned value or error.
 */
#include "screening/screen.hpp"

#include "attachments/texts/texts.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "labels/ai_map.hpp"
#include "mail/emails.hpp"
#include "screening/examples.hpp"
#include "screening/origin.hpp"
#include "screening/reclassify/trigger.hpp"
#include "screening/save.hpp"
#include "screening/workflow.hpp"
#include "screening/zul.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::screening::screen {

namespace {

using nlohmann::json;
using server::serverdb::Query;

// The first four columns identify and compare the copy; the others are what take_over carries
// across.
constexpr std::string_view kCopySelect =
    "id,mail_id,subject,sender_address,ai_labels,importance,importance_score,ai_summary,ai_reason,action_type,"
    "ai_enforcement,ai_enforce_deadline,ai_work,ai_guidance_version_id";

// Labels already on the e-mail win over the AI's. The result refers into one of the two arguments,
// so both must outlive it.
const std::vector<std::string>& decision_labels(const email::Email& email, const analysis::Analysis& a) {
    return email.labels ? *email.labels : a.labels;
}

// The finished analysis of another copy of the same message in the team,
// when there is one.
std::expected<std::optional<json>, api::http::ApiError> screened_copy(const records::Round& round,
                                                                      const email::Email& email) {
    // The caller must have checked that mail_id is set; it is dereferenced here without a test.
    Query q;
    q.param("select", kCopySelect)
        .filter("team_id", "eq", email.team_id)
        .filter("mail_id", "eq", *email.mail_id)
        .filter("id", "neq", email.id)
        .filter("processing_status", "eq", "completed")
        .filter("action_type", "is", "not.null")
        .order("ai_processed_at.desc")
        .param("limit", std::uint64_t{5});
    auto rows = round.remote.rows("email_messages", q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // A shared mail_id is not enough: the subject must be identical and the sender equal apart
    // from ASCII case. Rows come newest analysis first, so the latest of up to five that passes is
    // used.
    for (auto& row : *rows) {
        const auto* mail_id = api::http::text_member(row, "mail_id");
        const auto* subject = api::http::text_member(row, "subject");
        const auto* sender = api::http::text_member(row, "sender_address");
        if (mail_id && *mail_id == *email.mail_id && subject && *subject == email.subject && sender &&
            core::util::ascii_iequal(*sender, email.sender_address))
            return std::optional<json>(std::move(row));
    }
    return std::optional<json>{};
}

std::expected<void, api::http::ApiError> take_over(const records::Round& round, const email::Email& email, const json& copy) {
    auto m = [&](const char* name) { return api::http::member_or_null(copy, name); };
    const json answer = {{"labels", m("ai_labels")},         {"importance", m("importance")},
                         {"importance_score", m("importance_score")}, {"summary", m("ai_summary")},
                         {"reason", m("ai_reason")},         {"action_type", m("action_type")},
                         {"enforcement", m("ai_enforcement")}, {"enforce_deadline", m("ai_enforce_deadline")},
                         {"work", m("ai_work")}};
    // The stored columns are put back into the form of an AI answer and normalised against this
    // round's catalogue, not copied over raw.
    auto analysis = analysis::normalize_analysis(answer, "", round.catalog);
    if (!analysis) return std::unexpected(std::move(analysis.error()));
    std::optional<std::string> version;
    if (const auto* v = api::http::text_member(copy, "ai_guidance_version_id")) version = *v;
    const auto* copy_id = api::http::text_member(copy, "id");
    core::logging::write("[AI] 邮件 {} 和 {} 是同一封信，沿用初筛结果，不再调 AI", email.id, copy_id ? *copy_id : "");
    // The copy lends its analysis and guidance version but not its handling: the policy decides
    // anew for this e-mail.
    const auto decision = round.policy.decide(email, *analysis, decision_labels(email, *analysis));
    return save::save_analysis(round.remote, email, *analysis, decision, version, round.personal);
}

// The classifier reads the same local body as the workflow; an unreadable
// body is sent as the empty text.
std::string classifier_body(const core::state::AppState& state, std::string_view email_id) {
    auto body = workflow::local_body(state, email_id);
    return body ? std::move(body->text) : std::string();
}

// Labels decided without the AI's own pick: exact example lines, else one
// answer of the label classifier. True when the labels were settled here.
bool apply_zul(const records::Round& round, const core::state::AppState& state, const email::Email& email,
               analysis::Analysis& a) {
    // With labels already on the e-mail, or no gateway, there is nothing to settle here.
    if (email.labels || !state.gateway) return false;
    labels::catalog::Catalog candidates;
    // Disabled labels are left out, so neither the example match nor the classifier is offered
    // one.
    for (const auto& l : round.catalog)
        if (l.enabled) candidates.push_back(l);
    if (candidates.empty()) return false;
    if (auto exact = examples::exact_example_keys(email.subject, candidates); !exact.empty()) {
        a.labels = std::move(exact);
        // The labels are settled, so the AI's proposal for a new one is dropped; the classifier's
        // answer below does the same.
        a.new_label.reset();
        return true;
    }
    const auto body = classifier_body(state, email.id);
    std::string summary;
    for (const auto& item : attachments::texts::screening_texts(state, round.remote, email.id)) {
        const auto* s = api::http::text_member(item, "analysis_summary");
        if (!s || core::util::trim(*s).empty()) continue;
        // The line break goes in only between summaries: "A", a blank one and "B" give two lines,
        // A and B.
        if (!summary.empty()) summary += '\n';
        summary += *s;
    }
    const auto request_id = zul::request_id(email.id, candidates);
    auto result = zul::classify(state, {request_id, email.sender_address, email.subject, body, summary}, candidates,
                                round.remote.scope.profile_id);
    // A classifier failure does not fail the screening. The AI's labels stay, and false gives
    // propose its turn.
    if (!result) {
        core::logging::write("[ZUL] 邮件 {} 没有可用结果，沿用 AI 的分类：{}", email.id, result.error());
        return false;
    }
    a.labels = {result->key};
    a.new_label.reset();
    return true;
}

// Compares names without regard to case, so a proposal that differs from an existing label only in
// case does not count as new.
bool in_catalog(const labels::catalog::Catalog& catalog, std::string_view name) {
    const auto lower = core::util::to_lower(name);
    for (const auto& l : catalog)
        if (core::util::to_lower(l.name) == lower) return true;
    return false;
}

// The label the AI proposed, found or created; true when it was taken.
bool propose(const records::Round& round, const email::Email& email, analysis::Analysis& a) {
    // A proposal matters only when the AI picked none of the existing labels.
    if (!a.labels.empty() || !a.new_label) return false;
    const auto& proposal = *a.new_label;
    // The catalogue is asked first, so a proposal that names an existing label does not use up the
    // round's one place. If two e-mails propose "Travel" and "Invoices", both new, the first to
    // ask is admitted and the other stays without a label.
    if (!in_catalog(round.catalog, proposal.name) && !round.proposals->admit(proposal.name)) {
        core::logging::write("[AI] 这一轮已经新建过分类，邮件 {} 提议的「{}」先不建", email.id, proposal.name);
        return false;
    }
    auto key = labels::ai_map::ensure_proposed(round.remote, email.team_id, proposal.name, proposal.description);
    // Neither a failure nor a missing key stops the screening; the e-mail is saved without a
    // label.
    if (!key) {
        core::logging::write("[AI] 初筛新建分类失败，这封先保持未分类：{}", key.error().message);
        return false;
    }
    if (!*key) return false;
    a.labels = {**key};
    return true;
}

}  // namespace

std::expected<void, api::http::ApiError> screen_once(const records::Round& round, const core::state::AppState& state,
                                                     const email::Email& email,
                                                     const guidance::content::Loaded& guidance) {
    const auto resource_id = "email:" + email.id;
    auto analysis = workflow::analyze(round, state, email, guidance.text, "execute", resource_id);
    if (!analysis) return std::unexpected(std::move(analysis.error()));
    bool taken = false;
    // propose runs only when apply_zul settled nothing, so a label is not created for an e-mail
    // that already got one there.
    if (!apply_zul(round, state, email, *analysis)) taken = propose(round, email, *analysis);
    const auto decision = round.policy.decide(email, *analysis, decision_labels(email, *analysis));
    if (auto saved = save::save_analysis(round.remote, email, *analysis, decision, guidance.version_id, round.personal);
        !saved)
        return saved;
    // Started after the save has succeeded, and only when a proposed label was taken.
    if (taken) reclassify::trigger(state, round.remote, reclassify::Scope{{}, {}, true});
    return {};
}

std::expected<void, api::http::ApiError> screen(const records::Round& round, const core::state::AppState& state,
                                                std::string_view email_id, std::string_view started_at) {
    Query q;
    q.param("select", email::kSelect).filter("id", "eq", email_id).filter("deleted_at", "is", "null");
    auto row = round.remote.row("email_messages", q);
    if (!row) return std::unexpected(std::move(row.error()));
    // Deleted e-mails are filtered out by the query, so they end here as well.
    if (!*row) return std::unexpected(api::http::ApiError(404, "邮件不存在"));
    auto email = email::Email::from_row(**row);

    // Must come before the platform checks below, and a failure here ends the screening instead of
    // letting the claim go undecided.
    if (auto proved = origin::prove_claim(state, round.policy, email); !proved) return proved;
    if (round.policy.is_platform_notification(email)) return save::save_platform_notice(round.remote, email.id);
    if (round.policy.claims_platform(email))
        core::logging::write("[AI] 邮件 {} 自称平台通知，但收信服务器没有验证平台域名的 DKIM 签名，照常初筛", email.id);

    // An e-mail already processed skips the copy and gets an analysis of its own; taking over a
    // copy would only repeat a stored answer.
    if (email.mail_id && !email.processed) {
        auto copy = screened_copy(round, email);
        if (!copy) return std::unexpected(std::move(copy.error()));
        if (*copy) return take_over(round, email, **copy);
    }

    // Needed before the analysis, since the classifier takes its text from the local body.
    if (auto local = mail::emails::ensure_local(state, email.id); !local) return local;
    const auto example_keys = examples::rescreen_example_keys(round.remote, email.id);
    auto guidance =
        guidance::content::load_for_email(round.remote, email.team_id, email.sender_address, false, example_keys);
    if (!guidance) return std::unexpected(std::move(guidance.error()));
    if (auto once = screen_once(round, state, email, *guidance); !once) return once;

    // started_at is the lease time from run_job, so the question covers the whole time this job
    // has been running.
    auto late = attachments::texts::arrived_during_screening(round.remote, email.id, started_at);
    // The first result is saved by now, so failing to look for late attachments is logged and
    // still counts as success.
    if (!late) {
        core::logging::write("[AI] 初筛后查新读完的附件失败：{}", late.error().message);
        return {};
    }
    if (!*late) return {};
    core::logging::write("[AI] 邮件 {} 初筛期间又读完了附件，带上再判一次", email.id);
    // Runs once more with the same e-mail row and guidance. Attachments that finish during this
    // second pass are not looked for again, which bounds a job to two analyses.
    return screen_once(round, state, email, *guidance);
}

}  // namespace tidepost::screening::screen

/*
 * Runs the screening judgement on a stored e-mail under chosen guidance and hands the result back
 * to the caller. prepare gathers what does not depend on the guidance: the e-mail, the round
 * context and the platform proof. judge then composes the guidance text, asks workflow::analyze
 * and applies the policy. preview_pair prepares once and judges twice in parallel, so both
 * outcomes rest on the same input; preview_one judges once and returns fuller JSON.
 */
#include "screening/preview.hpp"

#include "account/ai.hpp"
#include "guidance/content/compose.hpp"
#include "mail/emails.hpp"
#include "screening/email.hpp"
#include "screening/origin.hpp"
#include "screening/records.hpp"
#include "screening/workflow.hpp"

#include <exception>
#include <thread>

namespace tidepost::screening::preview {

namespace {

using nlohmann::json;

// Passed on as const once built, because the two threads of preview_pair read the same instance.
struct Prepared {
    email::Email email;
    records::Round round;
};

std::expected<Prepared, api::http::ApiError> prepare(const core::state::AppState& state,
                                                     const account::remote::Remote& remote, std::string_view email_id) {
    // Checked first, so that without a gateway no remote row is read and no message fetched.
    if (!state.gateway) return std::unexpected(account::ai::error("AI_SERVICE_UNAVAILABLE"));
    auto q = remote.in_team();
    // The filter on deleted_at makes a deleted e-mail answer 404, just like an unknown id.
    q.param("select", email::kSelect).filter("id", "eq", email_id).filter("deleted_at", "is", "null");
    auto row = remote.row("email_messages", q);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(api::http::ApiError(404, "未找到该邮件"));
    auto e = email::Email::from_row(**row);
    if (auto local = mail::emails::ensure_local(state, e.id); !local) return std::unexpected(std::move(local.error()));
    auto round = records::Round::load(state.gateway, remote);
    if (!round) return std::unexpected(std::move(round.error()));
    // Has to follow Round::load, whose policy names the platform sender, and precede any judging,
    // because decide reads the proof from the e-mail.
    if (auto proved = origin::prove_claim(state, round->policy, e); !proved) return std::unexpected(std::move(proved.error()));
    return Prepared{std::move(e), std::move(*round)};
}

struct Judged {
    analysis::Analysis analysis;
    policy::Decision decision;
};

std::expected<Judged, api::http::ApiError> judge(const core::state::AppState& state, const Prepared& p,
                                                 const guidance::content::Content* content) {
    const auto text = guidance::content::compose(content, p.email.sender_address, false);
    auto a = workflow::analyze(p.round, state, p.email, text, "preview", "email-preview:" + p.email.id);
    if (!a) return std::unexpected(std::move(a.error()));
    // Labels on the e-mail win whenever the field is set, even as an empty list; the analysis
    // labels serve only when it is absent. They steer the rule matching alone: the preview still
    // shows the labels of the analysis.
    const auto& labels = p.email.labels ? *p.email.labels : a->labels;
    auto decision = p.round.policy.decide(p.email, *a, labels);
    return Judged{std::move(*a), std::move(decision)};
}

Outcome one(const core::state::AppState& state, const Prepared& p, const guidance::content::Content* content) {
    auto j = judge(state, p, content);
    if (!j) return std::unexpected(std::move(j.error()));
    return Preview{j->analysis.labels, j->analysis.summary, j->analysis.importance,
                   std::string(state_label(j->decision.state)), j->decision.state, j->analysis.action_type};
}

// An absent value becomes JSON null, so the key stays in the answer and differs from an empty
// string.
json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

}  // namespace

std::string_view state_label(std::string_view state) {
    if (state == "open") return "待办";
    if (state == "done") return "已完成";
    if (state == "snoozed") return "延后";
    if (state == "no_action") return "无需处理";
    // Takes "triaging" and also any state not listed above.
    return "待判定";
}

std::expected<Pair, api::http::ApiError> preview_pair(const core::state::AppState& state,
                                                      const account::remote::Remote& remote, std::string_view email_id,
                                                      const guidance::content::Content* first,
                                                      const guidance::content::Content* second) {
    auto p = prepare(state, remote, email_id);
    if (!p) return std::unexpected(std::move(p.error()));
    // Written by the thread and read after the join; an empty value means that run threw.
    std::optional<Outcome> zero;
    {
        // The thread borrows p, zero and the content pointer by reference. Should the call below
        // throw, the jthread destructor joins during unwinding, before zero and p are destroyed.
        std::jthread t([&] {
            try {
                zero = one(state, *p, first);
            } catch (...) {
                // An exception leaving a thread function would terminate the process; here it
                // becomes an empty value, which turns into a 500 for this element alone.
                zero.reset();
            }
        });
        Outcome second_outcome = one(state, *p, second);
        // Needed before zero is read: the join ends the thread and makes its write visible here.
        t.join();
        Outcome first_outcome = zero ? std::move(*zero) : Outcome(std::unexpected(api::http::ApiError(500, "试一试中途出错了")));
        return Pair{std::move(first_outcome), std::move(second_outcome)};
    }
}

std::expected<json, api::http::ApiError> preview_one(const core::state::AppState& state,
                                                     const account::remote::Remote& remote, std::string_view email_id,
                                                     const guidance::content::Content* content) {
    auto p = prepare(state, remote, email_id);
    if (!p) return std::unexpected(std::move(p.error()));
    auto j = judge(state, *p, content);
    if (!j) return std::unexpected(std::move(j.error()));
    const auto& a = j->analysis;
    return json{{"analysis",
                 {{"labels", a.labels},
                  {"importance", a.importance},
                  {"importanceScore", a.importance_score},
                  {"summary", a.summary},
                  {"reason", a.reason},
                  {"actionType", or_null(a.action_type)},
                  {"enforcement", or_null(a.enforcement)},
                  {"enforceDeadline", or_null(a.enforce_deadline)},
                  {"work", a.work ? *a.work : json()}}},
                {"decision", {{"state", j->decision.state}, {"actorType", j->decision.actor_type}, {"reason", j->decision.reason}}},
                {"outcome", {{"actionType", or_null(a.action_type)}, {"importance", a.importance}, {"labels", a.labels}}}};
}

// Walks pair by pair: for {ok, A}, {B, ok} it returns A, although B is a first element. Empty
// input or no failure gives none.
std::optional<api::http::ApiError> first_failure(const std::vector<Pair>& pairs) {
    for (const auto& pair : pairs)
        for (const auto& element : pair)
            if (!element) return element.error();
    return std::nullopt;
}

}  // namespace tidepost::screening::preview

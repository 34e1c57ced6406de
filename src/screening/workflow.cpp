/*
 * Builds the question about one e-mail, sends it through the gateway and turns the answer into a
 * checked analysis. The body comes from the local database, while the sender, subject and receipt
 * time come from the e-mail passed in. The same cut body goes to the AI and into the source text
 * used for normalising. Example lines that match the subject then override the order of the AI's
 * labels.
 */
#include "screening/workflow.hpp"

#include "account/ai.hpp"
#include "attachments/texts/texts.hpp"
#include "core/util.hpp"
#include "labels/ai_map.hpp"
#include "screening/examples.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tidepost::screening::workflow {

using nlohmann::json;

std::expected<LocalBody, api::http::ApiError> local_body(const core::state::AppState& state, std::string_view email_id) {
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    auto st = conn->query("SELECT body_text, body_preview FROM email_messages WHERE id = ?1", email_id);
    if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(api::http::ApiError::from_db(row.error()));
    LocalBody body;
    // An e-mail without a local row is no error: the caller gets an empty text and no preview.
    if (!*row) return body;
    auto text = st->text_opt(0);
    body.preview = st->text_opt(1);
    // A body_text of nothing but whitespace counts as missing. The preview is copied, not moved,
    // because analyze also sends it as a field of its own.
    if (text && !core::util::trim(*text).empty()) body.text = std::move(*text);
    else if (body.preview) body.text = *body.preview;
    return body;
}

std::expected<analysis::Analysis, api::http::ApiError> analyze(const records::Round& round,
                                                               const core::state::AppState& state,
                                                               const email::Email& email, std::string_view guidance_text,
                                                               std::string_view mode, std::string_view resource_id) {
    auto local = local_body(state, email.id);
    if (!local) return std::unexpected(std::move(local.error()));
    const auto body = core::util::char_prefix(local->text, kBodyLimit);

    json input = json::object();
    input["email"] = {{"sender_name", email.sender_name ? json(*email.sender_name) : json()},
                      {"sender_address", email.sender_address},
                      {"subject", email.subject},
                      {"received_at", email.received_at},
                      {"body_text", body},
                      {"body_preview", local->preview ? json(*local->preview) : json()}};
    input["attachments"] = attachments::texts::screening_texts(state, round.remote, email.id);
    input["labels"] = labels::catalog::for_workflow_list(round.catalog);
    input["guidanceText"] = std::string(guidance_text);
    // The key is present only for a personal round; otherwise it is left out rather than sent as
    // false.
    if (round.personal) input["work"] = true;

    if (!round.gateway) return std::unexpected(account::ai::error("AI_SERVICE_UNAVAILABLE"));
    account::ai::Invocation inv{std::string(resource_id), email.team_id, std::string(mode), "email", std::nullopt};
    auto data = account::ai::invoke_with(*round.gateway, round.remote, account::ai::EMAIL_SCREENING, inv, input, std::nullopt);
    if (!data) return std::unexpected(std::move(data.error()));

    // Normalising gets the sender, the subject and the body as cut above, so it works on no body
    // text that the AI was not given.
    const auto source = fmt::format("发件人：{} <{}>\n主题：{}\n正文：\n{}", email.sender_name.value_or(""),
                                    email.sender_address, email.subject, body);
    auto analysis = analysis::normalize_analysis(*data, source, round.catalog);
    if (!analysis) return analysis;
    auto exact = examples::exact_example_keys(email.subject, round.catalog);
    if (!exact.empty()) {
        // Exact keys go in front and the joined list is normalised again: with exact [A] and AI
        // labels [B, A], normalize_ai_labels receives [A, B, A].
        exact.insert(exact.end(), analysis->labels.begin(), analysis->labels.end());
        analysis->labels = labels::ai_map::normalize_ai_labels(exact, round.catalog);
        // An exact example line already settles a label, so the AI's proposal for a new one is
        // dropped.
        analysis->new_label.reset();
    }
    return analysis;
}

}  // namespace tidepost::screening::workflow

/*
 * Asks the AI gateway for a draft and hands it back to the page without storing or sending it. The
 * prompt's input is gathered from three places: the e-mail's row in the local database, the
 * writer's own draft and instruction, and short summaries of the attachments. Each text is clipped
 * to a fixed number of characters before the call, and the reply is accepted only if it holds a
 * draft that is not blank.
 */
#include "outgoing/reply_draft.hpp"

#include "account/ai.hpp"
#include "account/remote.hpp"
#include "attachments/texts/texts.hpp"
#include "core/state.hpp"
#include "core/util.hpp"
#include "mail/emails.hpp"

#include <fmt/core.h>

namespace tidepost::outgoing::reply_draft {

namespace {

using core::util::trim;

// Characters for all attachment summaries together; the limit below holds for a single one.
constexpr std::size_t kBudget = 4000;
constexpr std::size_t kPerAttachment = 1500;

bool blank(std::string_view text) { return trim(text).empty(); }

// A field that is absent or not text reads as empty.
std::string text_of(const nlohmann::json& body, const char* name) {
    const auto* v = api::http::text_member(body, name);
    return v ? *v : std::string();
}

}  // namespace

// Trims first and cuts afterwards, so leading white space does not use up the limit.
std::string clip(std::string_view text, std::size_t n) { return core::util::char_prefix(trim(text), n); }

// Shares the budget in list order. Four attachments of 2,000 characters each get 1,500, 1,500,
// 1,000 and 0, so earlier ones have precedence.
std::vector<nlohmann::json> summarize_attachments(const std::vector<nlohmann::json>& texts) {
    std::vector<nlohmann::json> out;
    std::size_t left = kBudget;
    for (const auto& a : texts) {
        const auto name = clip(text_of(a, "filename"), 200);
        // An attachment without a name is left out and uses none of the budget.
        if (name.empty()) continue;
        const auto* analysis = api::http::text_member(a, "analysis_summary");
        // The analysis is preferred; the extracted text stands in when the analysis is missing or
        // blank.
        std::string summary = analysis && !blank(*analysis) ? std::string(trim(*analysis)) : std::string(trim(text_of(a, "extracted_text")));
        // Taking the smaller of the two limits also keeps the unsigned `left` from wrapping below
        // zero in the subtraction.
        summary = core::util::char_prefix(summary, std::min(left, kPerAttachment));
        left -= core::util::char_length(summary);
        // Added even when the budget is spent, so the model still learns that the file exists.
        out.push_back({{"filename", name}, {"summary", std::move(summary)}});
    }
    return out;
}

std::vector<nlohmann::json> attachment_inputs(const core::state::AppState& state, const account::remote::Remote& remote,
                                              std::string_view email_id) {
    return summarize_attachments(attachments::texts::screening_texts(state, remote, email_id));
}

api::http::Result draft(const core::state::AppState& state, std::string_view email_id, const api::http::Req& req) {
    auto body = req.body.empty() ? std::nullopt : api::http::read_json(req.body, true);
    // An empty, unreadable or non-object body becomes an empty object, which the mode check then
    // refuses with its own message.
    const auto request = body && body->is_object() ? *body : nlohmann::json::object();
    const auto mode = text_of(request, "mode");
    if (mode != "reply" && mode != "reply_all" && mode != "forward")
        return std::unexpected(api::http::ApiError(400, "请说明是回复、回复全部还是转发"));
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // Must precede the query, which sees only the local database.
    if (auto local = mail::emails::ensure_local(state, email_id); !local) return std::unexpected(std::move(local.error()));
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    auto st = conn->prepare("SELECT sender_name, sender_address, subject, body_text, body_preview FROM email_messages WHERE id = ?1");
    if (!st) return std::unexpected(api::http::ApiError::from_db(st.error()));
    st->bind(1, email_id);
    auto row = st->step();
    if (!row) return std::unexpected(api::http::ApiError::from_db(row.error()));
    if (!*row) return std::unexpected(api::http::ApiError(404, "邮件不存在或无权查看"));
    const auto name = std::string(trim(st->text(0)));
    const auto address = st->text(1);
    const auto body_text = st->text(3);
    const auto preview = st->text(4);
    // The sender is written as name and address, or as the bare address when the name is blank.
    // The preview replaces a blank body, as for a message without plain text.
    const nlohmann::json input = {
        {"mode", mode},
        {"subject", st->text(2)},
        {"sender", name.empty() ? address : fmt::format("{} <{}>", name, address)},
        {"body", clip(!blank(body_text) ? body_text : preview, 6000)},
        {"draft", clip(text_of(request, "draft"), 8000)},
        {"instruction", clip(text_of(request, "instruction"), 500)},
        {"attachments", attachment_inputs(state, *remote, email_id)},
    };
    // Tested before the pointer is dereferenced in the call below.
    if (!state.gateway) return std::unexpected(api::http::ApiError(502, "没有配置网关"));
    const account::ai::Invocation inv{.resource_id = std::string(email_id),
                                      .team_id = remote->scope.team_id,
                                      .mode = "execute",
                                      .resource_type = "email",
                                      .actor_id = remote->scope.profile_id};
    // The last argument ends in a new id on every call, so asking twice about one e-mail gives two
    // different values.
    auto data = account::ai::invoke_with(*state.gateway, *remote, account::ai::REPLY_DRAFT, inv, input,
                                         "reply_draft:" + core::util::new_id());
    if (!data) return std::unexpected(account::ai::api_copy(req.lang, std::move(data.error())));
    // A successful call may still lack a usable draft; that is reported as an AI error instead of
    // an empty draft. The note is optional and becomes empty text when missing.
    const auto* proposed = api::http::text_member(*data, "draft");
    if (!proposed || blank(*proposed))
        return std::unexpected(account::ai::api_copy(req.lang, account::ai::error("AI_RESULT_INVALID")));
    const auto* note = api::http::text_member(*data, "note");
    return api::http::Resp::json({{"draft", std::string(trim(*proposed))}, {"note", note ? std::string(trim(*note)) : std::string()}});
}

}  // namespace tidepost::outgoing::reply_draft

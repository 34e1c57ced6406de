/*
 * Runs one chat turn and keeps no conversation state: the page sends the whole history with each
 * request. Access is checked first, then the messages and the focus id, then the catalogue and the
 * mail the caller may see, and only then is one JSON input built for the AI workflow. The
 * operations in the answer are cleaned against the same catalogue the AI was given, so a key it
 * made up drops out before the page gets it. A failed step returns its error at once, so the AI is
 * never called for a request that breaks a rule.
 */
#include "guidance/labels/chat.hpp"

#include "account/ai.hpp"
#include "core/util.hpp"
#include "guidance/labels/operations.hpp"
#include "guidance/labels/samples.hpp"
#include "labels/catalog/catalog.hpp"
#include "screening/label_ai/access.hpp"
#include "screening/label_ai/classify.hpp"
#include "screening/label_ai/helpers.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::guidance::label_design {

using nlohmann::json;
using screening::label_ai::cut;

namespace {

constexpr std::size_t kMaxMessages = 18;
constexpr std::size_t kMaxUserMessages = 8;
constexpr std::size_t kMessageLimit = 500;
constexpr std::size_t kReplyLimit = 500;

api::http::ApiError bad(long status, const char* text) { return api::http::ApiError(status, text); }

// The draft handed to the AI: its first 30 operations, or null.
json draft_of(const json& body) {
    const auto& draft = api::http::member_or_null(body, "draft");
    // An object without an array of operations still gives an empty list, so the AI input tells
    // "no draft" (null) from "a draft with nothing in it".
    if (!draft.is_object()) return nullptr;
    json operations = json::array();
    const auto& given = api::http::member_or_null(draft, "operations");
    if (given.is_array())
        for (std::size_t i = 0; i < given.size() && i < kMaxOperations; ++i) operations.push_back(given[i]);
    return {{"operations", std::move(operations)}};
}

}  // namespace

std::optional<json> read_messages(const json& messages) {
    if (!messages.is_array() || messages.empty() || messages.size() > kMaxMessages) return std::nullopt;
    json out = json::array();
    std::size_t from_user = 0;
    for (const auto& m : messages) {
        const auto& role = api::http::member_or_null(m, "role");
        const auto* content = api::http::text_member(m, "content");
        if ((role != "user" && role != "assistant") || !content) return std::nullopt;
        // The cut also trims, so a content of blanks alone becomes empty and refuses the whole
        // conversation, not just this message.
        auto text = cut(*content, kMessageLimit);
        if (text.empty()) return std::nullopt;
        if (role == "user") ++from_user;
        out.push_back({{"role", role}, {"content", std::move(text)}});
    }
    // `out` has an entry here, since an empty array was refused above and each pass either adds
    // one or returns. The last message must be the user's because adjust() uses it as the focus
    // instruction. Eight user and ten assistant messages pass; nine user messages fail at any
    // total.
    if (from_user > kMaxUserMessages || out.back()["role"] != "user") return std::nullopt;
    return out;
}

std::expected<std::optional<std::string>, api::http::ApiError> read_email_id(const json& value) {
    if (!value.is_string()) return std::optional<std::string>();
    const auto id = std::string(core::util::trim(value.get_ref<const std::string&>()));
    if (id.empty()) return std::optional<std::string>();
    // A text that is no UUID is an error and not a missing id, so a damaged id cannot quietly turn
    // a focused chat into one without a focus.
    if (id.size() != 36 || !core::util::is_uuid(id)) return std::unexpected(bad(400, kBadEmailId));
    return std::optional<std::string>(id);
}

api::http::Result adjust(const api::http::Req& req, const core::state::AppState& state) {
    // A body without usable JSON becomes null and ends in the 400 for the messages, but only after
    // the access check.
    const auto body = req.json().value_or(json(nullptr));
    auto remote = screening::label_ai::manager_with_app(state);
    if (!remote) return std::unexpected(std::move(remote.error()));

    auto messages = read_messages(api::http::member_or_null(body, "messages"));
    if (!messages) return std::unexpected(bad(400, "请先输入调整要求；一轮对话最多 8 次"));
    auto focus_id = read_email_id(api::http::member_or_null(body, "focusEmailId"));
    if (!focus_id) return std::unexpected(std::move(focus_id.error()));
    // The mere presence of "suggestions" picks the candidate mode. An empty or malformed list then
    // gives a 400 instead of falling back to the saved catalogue.
    const bool candidate = body.is_object() && body.contains("suggestions");
    std::vector<json> catalogue;
    if (candidate) {
        catalogue = read_suggestion_catalog(body["suggestions"]);
        if (catalogue.empty()) return std::unexpected(bad(400, "分类建议为空，请先让 AI 归纳分类"));
    }

    // the saved catalogue decides which mail the caller may see, also in a
    // chat about a candidate catalogue
    auto saved = labels::catalog::load_catalog(*remote);
    if (!saved) return std::unexpected(std::move(saved.error()));
    auto recent = visible_recent(*remote, *saved, kChatSamples);
    if (!recent) return std::unexpected(std::move(recent.error()));
    std::optional<json> focus;
    if (*focus_id) {
        auto row = visible_email(*remote, *saved, **focus_id);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(bad(404, kFocusMissing));
        focus = std::move(**row);
    }
    // The saved catalogue may be empty as long as a candidate was sent; without one there is
    // nothing to adjust and the answer is 409.
    if (!candidate) {
        for (const auto& l : *saved) catalogue.push_back(l.for_workflow());
        if (catalogue.empty()) return std::unexpected(bad(409, "还没有分类，请先让 AI 分析邮件生成分类"));
    }

    // The focus goes first and counts towards the 40. With 40 recent rows, a focus among them is
    // skipped there, giving 1 + 39; a focus outside them pushes out the last row.
    json samples = json::array();
    if (focus) samples.push_back(screening::label_ai::sample(*focus));
    for (const auto& row : *recent) {
        if (samples.size() == kChatSamples) break;
        if (focus && api::http::member_or_null(row, "id") == api::http::member_or_null(*focus, "id")) continue;
        samples.push_back(screening::label_ai::sample(row));
    }
    const json focus_email_id = focus ? api::http::member_or_null(*focus, "id") : json(nullptr);
    const std::string focus_instruction = focus ? messages->back()["content"].get<std::string>() : std::string();
    // The catalogue is copied in and not moved, because cleaning the answer below needs the same
    // list.
    const json input = {{"contract_version", 3},
                        {"language", req.lang},
                        {"labels", catalogue},
                        {"sample_emails", std::move(samples)},
                        {"focus_email_id", focus_email_id},
                        {"focus_instruction", focus_instruction},
                        {"messages", *messages},
                        {"draft", draft_of(body)}};
    auto result = screening::label_ai::run(state.gateway.get(), *remote, account::ai::LABEL_CATALOG_ADJUST, "preview",
                                           {"email_label_catalog", remote->scope.team_id}, input);
    if (!result) return std::unexpected(std::move(result.error()));

    // Only the JSON value true counts; a missing member or the text "true" leaves the operations
    // empty.
    const bool ready = api::http::member_or_null(*result, "ready") == true;
    json operations = ready ? clean_adjust_operations(api::http::member_or_null(*result, "operations"), catalogue) : json::array();
    // Proposals about a candidate are not audited, since that catalogue is not the team's saved
    // one.
    if (!candidate && !operations.empty())
        remote->audit("email_label_catalog_adjust.generate", "email_label_catalog", remote->scope.team_id,
                      {{"operation_count", operations.size()},
                       {"operations", operations},
                       {"focus_email_id", focus_email_id},
                       {"focus_instruction", focus_instruction},
                       {"source", "ai_adjust"}});
    // Braced lists are evaluated left to right, so "ready" looks at the operations before the last
    // entry moves them away; keep this order. An AI that says it is ready but whose operations
    // were all dropped is reported as not ready.
    return api::http::Resp::json({{"reply", cut(api::http::text_or_empty(*result, "reply"), kReplyLimit)},
                                  {"replies", replies(api::http::member_or_null(*result, "replies"))},
                                  {"ready", ready && !operations.empty()},
                                  {"operations", std::move(operations)}});
}

}  // namespace tidepost::guidance::label_design

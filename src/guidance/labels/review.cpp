/*
 * Checks a manager's decision, turns it into the parameters of one of two server functions and
 * maps the reply to an answer. review_suggestion tests the role, id and action before the call,
 * review_edits adds the edited texts for an acceptance, and decision_reply strips the wrappers so
 * that "ok" can be read. A refusal is translated by review_refusal, and an accepted rule triggers
 * the new sorting only after "ok" is true. The label texts in the answer come from the function's
 * reply, not from another read.
 */
#include "guidance/labels/review.hpp"

#include "account/remote.hpp"
#include "core/util.hpp"
#include "labels/catalog/catalog.hpp"
#include "labels/fields.hpp"
#include "screening/reclassify/trigger.hpp"
#include "server/serverdb.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::guidance::label_design {

using nlohmann::json;

namespace {

constexpr const char* kAccept = "accept_email_label_rule_suggestion_with_edits";
constexpr const char* kReject = "reject_email_label_rule_suggestion";
constexpr const char* kWrappedNames[] = {"accept_email_label_rule_suggestion", kAccept, kReject};

api::http::ApiError review_error(long status, const char* text) { return api::http::ApiError(status, text); }

api::http::ApiError review_refusal(const json& error) {
    struct Row {
        const char* code;
        long status;
        const char* text;
    };
    static constexpr Row kRefusals[] = {
        {"not_found", 404, "这条分类规则建议不存在"},
        {"handled", 409, "这条分类规则建议已经处理过了"},
        {"not_ready", 409, "AI 还没有生成可采用的规则草稿"},
        {"label_not_found", 404, "对应的分类已经不存在"},
        {"conflict", 409, "分类规则在建议生成后已被修改，请重新生成建议"},
        {"invalid_edit", 400, "修改后的分类规则或正例超出限制"},
    };
    for (const auto& r : kRefusals)
        if (error == r.code) return review_error(r.status, r.text);
    // Reached by an error code outside the table and by a reply without one.
    return review_error(400, "处理分类规则建议失败");
}

// The edit parameters of an acceptance, or the answer to a bad edit.
std::expected<json, api::http::ApiError> review_edits(const json& body) {
    // Null means the field was not sent, while a blank description becomes an empty string, so the
    // function can tell the two apart. A field sent as JSON null is present but not text, and is
    // refused.
    json description = nullptr, examples = nullptr;
    if (body.contains("proposedDescription")) {
        const auto& v = body["proposedDescription"];
        if (!v.is_string()) return std::unexpected(review_error(400, "分类判断规则格式不正确"));
        // The description is measured after the trim, so spaces around 500 characters do no harm;
        // the examples below are measured as sent, before normalising.
        const auto trimmed = core::util::trim(v.get_ref<const std::string&>());
        if (core::util::char_length(trimmed) > labels::catalog::kDescriptionLimit)
            return std::unexpected(review_error(400, "分类判断规则最多 500 字"));
        description = std::string(trimmed);
    }
    if (body.contains("proposedExamples")) {
        const auto& v = body["proposedExamples"];
        if (!v.is_string()) return std::unexpected(review_error(400, "正例邮件格式不正确"));
        if (core::util::char_length(v.get_ref<const std::string&>()) > labels::catalog::kExamplesLimit)
            return std::unexpected(review_error(400, "正例邮件最多 2000 字"));
        examples = labels::fields::normalize_examples(v.get_ref<const std::string&>());
    }
    return json{{"p_proposed_description", std::move(description)}, {"p_proposed_examples", std::move(examples)}};
}

}  // namespace

json decision_reply(const json& reply, std::string_view called) {
    json out = server::serverdb::rpc_result(reply, called);
    // Each name is tried once, in the listed order, until "ok" appears. The member is copied
    // before the assignment because it lives inside `out`, which is being replaced.
    for (const char* name : kWrappedNames)
        if (out.is_object() && !out.contains("ok") && out.contains(name)) out = server::serverdb::rpc_result(json(out[name]), name);
    return out;
}

api::http::Result review_suggestion(const api::http::Req& req, const core::state::AppState& state, std::string_view id) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (remote->scope.team_role != "team_admin") return std::unexpected(review_error(403, "只读成员不能处理分类规则建议"));
    // The length test admits only the 36-character form with hyphens, whatever other forms is_uuid
    // may accept.
    if (id.size() != 36 || !core::util::is_uuid(id)) return std::unexpected(review_error(400, "分类规则建议编号不正确"));
    json body = req.json().value_or(json::object());
    // An unreadable or non-object body becomes an empty object, so it ends in the answer about the
    // missing action below.
    if (!body.is_object()) body = json::object();
    const auto& action = api::http::member_or_null(body, "action");
    const bool accept = action == "accept";
    if (!accept && action != "reject") return std::unexpected(review_error(400, "请选择采纳或拒绝"));

    json params = {{"p_organization_id", remote->scope.organization_id},
                   {"p_team_id", remote->scope.team_id},
                   {"p_suggestion_id", id},
                   {"p_actor_profile_id", remote->scope.profile_id}};
    if (accept) {
        // Edits sent with a rejection are neither checked nor passed on.
        auto edited = review_edits(body);
        if (!edited) return std::unexpected(std::move(edited.error()));
        params.update(*edited);
    }
    const char* function = accept ? kAccept : kReject;
    auto raw = remote->rpc(function, params);
    if (!raw) return std::unexpected(std::move(raw.error()));
    const json reply = decision_reply(*raw, function);
    // Without "ok" the outcome cannot be told, so this is reported as a bad reply and not as a
    // refusal.
    if (!reply.is_object() || !reply.contains("ok")) return std::unexpected(review_error(502, "分类规则建议返回了无法识别的结果"));
    if (reply["ok"] != true) return std::unexpected(review_refusal(api::http::member_or_null(reply, "error")));

    const auto* label_key = api::http::text_member(reply, "label_key");
    if (accept && label_key && !label_key->empty())
        screening::reclassify::trigger(state, *remote, {{*label_key}, {}, true});
    return api::http::Resp::json({{"success", true},
                                  {"labelKey", api::http::member_or_null(reply, "label_key")},
                                  {"description", api::http::member_or_null(reply, "description")},
                                  {"examples", api::http::member_or_null(reply, "examples")}});
}

}  // namespace tidepost::guidance::label_design

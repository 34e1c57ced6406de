/*
 * Publishes a proposed change of a team's label structure through one remote call. adjust_apply
 * checks the request against a freshly loaded catalogue, in turn the operations, the baseline the
 * proposal was built on, the target labels and the e-mail, and returns before the call if one
 * fails. The call's answer then decides between success, a refusal mapped to an HTTP error and an
 * unclear outcome. Stored mail is sorted again after a success, or after a failed call when the
 * catalogue is found changed.
 */
#include "guidance/labels/apply.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "guidance/labels/chat.hpp"
#include "guidance/labels/operations.hpp"
#include "labels/catalog/catalog.hpp"
#include "screening/label_ai/helpers.hpp"
#include "screening/reclassify/trigger.hpp"
#include "server/serverdb.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tidepost::guidance::label_design {

using nlohmann::json;
using api::http::ApiError;

namespace {

constexpr std::size_t kMaxTargets = 5;
constexpr const char* kInvalid = "结构调整方案无效，请重新生成";
constexpr const char* kBadTargets = "当前邮件的目标分类无效";

// A missing or null member gives `fallback`.
json or_default(const json& reply, const char* name, json fallback) {
    // Only null falls back, so a false or 0 in the reply is passed on as it is.
    const auto& v = api::http::member_or_null(reply, name);
    return v.is_null() ? fallback : v;
}

// The target labels the e-mail is to carry, or 400 when they are not
// acceptable.
std::expected<json, ApiError> read_targets(const json& body, bool with_email, const std::set<std::string>& keys,
                                           const json& ordered) {
    // A label still to be created has no key in the catalogue, so a target may name it by the
    // temporary id of its create operation. Each create operation in `ordered` must carry a text
    // tempId, since get throws on other types.
    std::set<std::string> temp_ids;
    for (const auto& op : ordered)
        if (op["type"] == "create") temp_ids.insert(op["tempId"].get<std::string>());
    const auto& given = api::http::member_or_null(body, "targetLabels");
    // Without an e-mail a missing list simply means no targets; with one the list is required,
    // though it may be empty. A list that is given is checked in full in both cases.
    if (!given.is_array()) {
        if (with_email) return std::unexpected(ApiError(400, kBadTargets));
        return json::array();
    }
    json accepted = json::array();
    for (const auto& item : given) {
        if (!item.is_string()) return std::unexpected(ApiError(400, kBadTargets));
        // Trimmed before the lookup and the duplicate test, so "a" and " a " count as the same
        // target and the second is refused.
        const std::string key(core::util::trim(item.get_ref<const std::string&>()));
        const bool known = keys.contains(key) || temp_ids.contains(key);
        if (!known || std::find(accepted.begin(), accepted.end(), key) != accepted.end())
            return std::unexpected(ApiError(400, kBadTargets));
        accepted.push_back(key);
    }
    if (accepted.size() > kMaxTargets) return std::unexpected(ApiError(400, kBadTargets));
    return accepted;
}

std::string audit_source(const json& body) {
    const auto& source = api::http::member_or_null(body, "source");
    // Only these two values are taken over from the request; anything else, including a value that
    // is not text, is recorded as "ai_adjust". The comparison is false for other JSON types, so
    // get is reached with text only.
    if (source == "rule_optimize_structure" || source == "feedback_chat") return source.get<std::string>();
    return "ai_adjust";
}

}  // namespace

// Renames the reply's members for the page and fills in missing ones. `sent`, the number of
// operations sent, stands in for a missing "applied" count.
json applied_answer(const json& reply, std::size_t sent) {
    return {{"success", true},
            {"applied", or_default(reply, "applied", sent)},
            {"createdKeys", or_default(reply, "created_keys", json::object())},
            {"labels", or_default(reply, "labels", json::array())},
            {"emailChanged", or_default(reply, "email_changed", false)},
            {"evidenceCount", or_default(reply, "evidence_count", 0)}};
}

// A reply without an error code is treated like invalid operations. A code not listed here still
// gives a 400, with the general message at the end.
ApiError refusal(const json& reply) {
    const auto* code = api::http::text_member(reply, "error");
    if (!code || *code == "invalid_operations") return ApiError(400, kInvalid);
    if (*code == "catalog_conflict") return ApiError(409, "分类目录在发布前发生了变化，请重新生成方案");
    if (*code == "label_limit") return ApiError(400, "新增后将超过分类上限，请减少新增分类");
    if (*code == "invalid_targets") return ApiError(400, kBadTargets);
    if (*code == "permission_denied") return ApiError(403, "分类或邮件的可见范围已经变化，请重新打开后再操作");
    return ApiError(400, "结构调整方案发布失败");
}

api::http::Result adjust_apply(const api::http::Req& req, const core::state::AppState& state) {
    // An unreadable body becomes an empty object, so the checks below decide the answer.
    auto body = req.json().value_or(json::object());
    auto remote = screening::label_ai::manager(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto email_id = read_email_id(api::http::member_or_null(body, "emailId"));
    if (!email_id) return std::unexpected(std::move(email_id.error()));

    auto catalog = labels::catalog::load_catalog(*remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    std::set<std::string> keys;
    for (const auto& l : *catalog) keys.insert(l.key);
    // Operations are checked against the keys of the catalogue just loaded, not against those the
    // page last saw.
    auto cleaned = clean_apply_operations(api::http::member_or_null(body, "operations"), keys);
    if (!cleaned) return std::unexpected(ApiError(400, kInvalid));
    const json ordered = order_operations(*cleaned);

    const auto snapshot = compact_catalog(*catalog);
    const auto baseline = compact_baseline(api::http::member_or_null(body, "baseline"));
    // The page sends back the catalogue its proposal was based on. Both sides are brought to the
    // compact form before comparing, and a baseline that cannot be read counts as changed. The
    // snapshot also goes with the call, whose answer can still be catalog_conflict if the
    // catalogue changes after this point.
    if (!baseline || *baseline != snapshot)
        return std::unexpected(ApiError(409, "分类目录在讨论期间发生了变化，请重新生成方案"));
    auto targets = read_targets(body, email_id->has_value(), keys, ordered);
    if (!targets) return std::unexpected(std::move(targets.error()));

    // Without an e-mail id the lookup is skipped and the call receives null for it. With one, a
    // row that is not found ends the request before anything is published.
    if (*email_id) {
        auto q = screening::label_ai::team_emails(*remote);
        q.param("select", "id").filter("id", "eq", **email_id);
        auto row = remote->row("email_messages", q);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(ApiError(404, kFocusMissing));
    }

    const json params = {{"p_organization_id", remote->scope.organization_id},
                         {"p_team_id", remote->scope.team_id},
                         {"p_email_message_id", *email_id ? json(**email_id) : json(nullptr)},
                         {"p_actor_profile_id", remote->scope.profile_id},
                         {"p_operations", ordered},
                         {"p_target_label_keys", *targets},
                         {"p_instruction", screening::label_ai::cut(api::http::text_or_empty(body, "instruction"), 500)},
                         {"p_catalog_snapshot", snapshot},
                         {"p_restrict_to_actor_visibility", true},
                         {"p_audit_source", audit_source(body)}};
    // Worked out once from the operations, because both the success path and the path after a lost
    // answer need it.
    const auto scope = adjust_scope(ordered);
    auto reply = remote->rpc(kApplyFunction, params);
    if (!reply) {
        core::logging::write("[分类] 结构调整发布失败：{}", reply.error().message);
        // The call may have landed without its answer reaching us: a
        // catalogue that no longer equals the snapshot says it did (or that
        // someone else changed it), and either way stored mail must be
        // sorted again under it.
        auto now = labels::catalog::load_catalog(*remote);
        // If the second load fails or shows the same catalogue, the change is reported as not
        // applied and no sorting starts. Both answers are 409, and the message tells them apart.
        if (now && compact_catalog(*now) != snapshot) {
            screening::reclassify::trigger(state, *remote, scope);
            return std::unexpected(ApiError(409, kChangedUnanswered));
        }
        return std::unexpected(ApiError(409, kNotApplied));
    }
    const json result = server::serverdb::rpc_result(*reply, kApplyFunction);
    const auto& ok = api::http::member_or_null(result, "ok");
    // Tested before the comparison with true: a missing "ok" would otherwise reach refusal and be
    // blamed on the operations with a 400, although the result is merely unreadable.
    if (ok.is_null()) {
        core::logging::write("[分类] 结构调整返回了无法识别的结果");
        return std::unexpected(ApiError(409, kNotApplied));
    }
    // A refusal returns before the trigger, so stored mail is not sorted again for it.
    if (ok != true) return std::unexpected(refusal(result));

    screening::reclassify::trigger(state, *remote, scope);
    return api::http::Resp::json(applied_answer(result, ordered.size()));
}

}  // namespace tidepost::guidance::label_design

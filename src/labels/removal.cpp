/*
 * Deletes labels, merges one into another and empties a team's catalogue, each through a server
 * function that does the actual change. The two handlers check the body, connect, load the
 * catalogue and test the labels against that snapshot, then call the server. The server may still
 * refuse, because the catalogue can change after it was loaded, so its answer is mapped to a user
 * error a second time. A dry run follows the same path up to the counts, but writes no audit
 * record and triggers no reclassification.
 */
#include "labels/removal.hpp"

#include "core/util.hpp"
#include "labels/catalog/catalog.hpp"
#include "labels/writes.hpp"
#include "screening/reclassify/trigger.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tidepost::labels::removal {

namespace {

using api::http::ApiError;
using nlohmann::json;

constexpr const char* kDeleteFunction = "delete_email_label";
constexpr const char* kMergeFunction = "merge_email_labels_with_rule_evidence";
constexpr const char* kGone = "这个分类不存在，可能已被删除，请刷新页面";
constexpr const char* kHasChildren = "先把下面的子分类移走或删除，才能删除这个分类";

// A key member: a text, trimmed; empty when missing or of another type.
std::string key_of(const json& body, const char* name) {
    // Text of nothing but white space trims to empty as well, so one empty() test in the callers
    // covers missing, mistyped and blank keys.
    const auto* text = api::http::text_member(body, name);
    return text ? std::string(core::util::trim(*text)) : std::string();
}

// Only the JSON boolean true compares equal. The text "true" or the number 1 does not, and such a
// request is carried out for real.
bool dry_run_of(const json& body) { return api::http::member_or_null(body, "dryRun") == json(true); }

// Calls a catalogue function for the remote's space; the reply unwrapped.
std::expected<json, ApiError> call(const account::remote::Remote& remote, const char* function, json args) {
    // The space is set last and from the connection's scope, so it replaces any member of the same
    // name in `args`.
    args["p_organization_id"] = remote.scope.organization_id;
    args["p_team_id"] = remote.scope.team_id;
    auto reply = remote.rpc(function, args);
    if (!reply) return std::unexpected(reply.error());
    // A value returned from here does not yet mean the function did its work: callers still have
    // to test it with confirmed().
    return server::serverdb::rpc_result(*reply, function);
}

bool confirmed(const json& reply) { return api::http::member_or_null(reply, "ok") == json(true); }

// The result has exactly the members named, so the page and the audit record get a fixed set of
// counts whatever else the reply holds.
json counts(const json& reply, std::initializer_list<const char*> names) {
    json out = json::object();
    for (const char* n : names) out[n] = catalog::count(reply, n);
    return out;
}

}  // namespace

api::http::Result remove(const core::state::AppState& state, const api::http::Req& req, const account::remote::Remote* as) {
    const json body = writes::body_object(req);
    const std::string key = key_of(body, "key");
    if (key.empty()) return std::unexpected(ApiError(400, "缺少要删除的分类"));
    const bool dry_run = dry_run_of(body);

    auto remote = account::remote::connect_or(state, as);
    if (!remote) return std::unexpected(remote.error());
    auto cat = catalog::load_catalog(*remote);
    if (!cat) return std::unexpected(cat.error());
    // The label found here is used again after the deletion, when the audit record takes its name
    // from this earlier snapshot.
    const catalog::Label* label = catalog::find(*cat, key);
    if (!label) return std::unexpected(ApiError(404, kGone));
    if (catalog::has_children(*cat, key)) return std::unexpected(ApiError(400, kHasChildren));

    auto reply = call(*remote, kDeleteFunction, {{"p_key", key}, {"p_dry_run", dry_run}});
    if (!reply) return std::unexpected(reply.error());
    // The children test is repeated on the server's answer because a child may have been added
    // since the catalogue was loaded. Every other refusal is reported as a label that is gone.
    if (!confirmed(*reply)) {
        if (api::http::member_or_null(*reply, "error") == "has_children") return std::unexpected(ApiError(400, kHasChildren));
        return std::unexpected(ApiError(404, kGone));
    }
    const json affected = counts(*reply, {"emails", "alerts", "rules", "suggestions"});
    if (!dry_run) {
        // A copy, so that the name goes into the audit record but not into the `affected` counts
        // sent to the page.
        json changes = affected;
        changes["name"] = label->name;
        remote->audit("email_label.delete", "email_label", key, std::move(changes));
        screening::reclassify::trigger(state, *remote, {{}, {}, true});
    }
    return api::http::Resp::json({{"success", true}, {"dryRun", dry_run}, {"affected", affected}});
}

api::http::Result merge(const core::state::AppState& state, const api::http::Req& req, const account::remote::Remote* as) {
    const json body = writes::body_object(req);
    const std::string source = key_of(body, "source");
    const std::string target = key_of(body, "target");
    if (source.empty() || target.empty()) return std::unexpected(ApiError(400, "请选择要合并的分类和目标分类"));
    // Both keys are already trimmed, so "a" and " a " count as the same label here.
    if (source == target) return std::unexpected(ApiError(400, "不能合并到自己"));
    const bool dry_run = dry_run_of(body);
    const bool ai_adjust = api::http::member_or_null(body, "operationSource") == "ai_adjust";

    auto remote = account::remote::connect_or(state, as);
    if (!remote) return std::unexpected(remote.error());
    // The permission test needs the scope, which exists only once connected. It comes before the
    // catalogue is read, and a dry run has to pass it too.
    if (auto ok = writes::change_allowed(remote->scope, ai_adjust); !ok) return std::unexpected(ok.error());
    auto cat = catalog::load_catalog(*remote);
    if (!cat) return std::unexpected(cat.error());
    const catalog::Label* from = catalog::find(*cat, source);
    const catalog::Label* into = catalog::find(*cat, target);
    if (!from || !into) return std::unexpected(ApiError(404, "分类不存在，可能已被删除，请刷新页面"));
    if (catalog::has_children(*cat, source) || catalog::has_children(*cat, target))
        return std::unexpected(ApiError(400, "有子分类的分类不能合并，先把子分类移走或删除"));
    // Worked out before the merge, while both labels are at hand. Only "members" into "everyone"
    // sets it; "members" into "members", for example, gives no warning.
    const bool widened = from->visibility == "members" && into->visibility == "everyone";

    auto reply = call(*remote, kMergeFunction, {{"p_source_key", source}, {"p_target_key", target}, {"p_dry_run", dry_run}});
    if (!reply) return std::unexpected(reply.error());
    if (!confirmed(*reply)) {
        const json& error = api::http::member_or_null(*reply, "error");
        if (error == "missing_target") return std::unexpected(ApiError(404, "目标分类不存在"));
        if (error == "has_children") return std::unexpected(ApiError(400, "有子分类的分类不能合并，先把子分类移走或删除"));
        if (error == "same") return std::unexpected(ApiError(400, "不能合并到自己"));
        // Reached for any reason not matched above, including a reply that gives none.
        return std::unexpected(ApiError(404, "分类不存在，可能已被删除，请刷新页面"));
    }
    const json affected = counts(*reply, {"emails", "alerts", "rules", "suggestions", "workflows"});
    if (!dry_run) {
        json changes = affected;
        changes["source"] = source;
        changes["sourceName"] = from->name;
        changes["target"] = target;
        changes["targetName"] = into->name;
        changes["sourceType"] = ai_adjust ? "ai_adjust" : "manual";
        // The audit record stores a fixed code, while the response below carries the sentence
        // meant for the user.
        changes["visibilityWarning"] = widened ? json("source_restricted_to_everyone") : json(nullptr);
        // Filed under the target's key, so the source's key and name are kept in the changes.
        remote->audit("email_label.merge", "email_label", target, std::move(changes));
        screening::reclassify::trigger(state, *remote, {{target}, {}, true});
    }
    return api::http::Resp::json({{"success", true},
                                  {"dryRun", dry_run},
                                  {"affected", affected},
                                  {"visibilityWarning", widened ? json(kVisibilityWarning) : json(nullptr)}});
}

std::expected<std::uint64_t, ApiError> clear_catalog(const account::remote::Remote& remote) {
    auto cat = catalog::load_catalog(remote);
    if (!cat) return std::unexpected(cat.error());
    // The loop works on this copy and never reloads, so a label created meanwhile is not deleted
    // by this run.
    catalog::Catalog left = std::move(*cat);
    std::uint64_t removed = 0;
    while (!left.empty()) {
        // With C under B and B under A, the first pass finds parents {A, B} and deletes C, the
        // second deletes B, the third A.
        std::set<std::string> parents;
        for (const auto& l : left)
            if (l.parent_key) parents.insert(*l.parent_key);
        std::vector<std::string> pass;
        for (const auto& l : left)
            if (!parents.contains(l.key)) pass.push_back(l.key);
        // If labels remain and each is some label's parent, they contain a cycle, such as A under
        // B and B under A. Without this exit the loop would never end.
        if (pass.empty()) return std::unexpected(ApiError(500, "分类的上下级关系有环，没法逐个删除"));
        for (const auto& key : pass) {
            auto reply = call(remote, kDeleteFunction, {{"p_key", key}, {"p_dry_run", false}});
            if (!reply) return std::unexpected(reply.error());
            if (confirmed(*reply)) ++removed;
        }
        // The whole pass leaves the copy, including labels whose deletion was not confirmed and so
        // not counted. Each round therefore shrinks `left`, and the loop ends.
        std::erase_if(left, [&](const catalog::Label& l) { return std::find(pass.begin(), pass.end(), l.key) != pass.end(); });
    }
    if (removed > 0) remote.audit("email_label.clear", "team", remote.scope.team_id, {{"removed", removed}});
    return removed;
}

}  // namespace tidepost::labels::removal

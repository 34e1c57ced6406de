/*
 * Creates and changes labels in one order: read the body, connect, check the role, load the
 * catalogue, check the request against it, write, then audit and request reclassification. The row
 * is written only once the checks have passed, and the later steps run only after a successful
 * write. A create sends a full row with defaults, while an update sends a patch and lays it over
 * the earlier definition to find what changed. That difference decides whether an update is
 * audited and whether mail is reclassified. A change marked "ai_adjust" follows its own role rule
 * and has its fields filtered first.
 */
#include "labels/writes.hpp"

#include "core/util.hpp"
#include "labels/fields.hpp"
#include "screening/reclassify/trigger.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace tidepost::labels::writes {

namespace {

using api::http::ApiError;
using nlohmann::json;

// These are the key names of the managed form of a label, not column names. A name that form lacks
// would read as null on both sides and never show as a change.
constexpr std::array<const char*, 9> kCompared = {"name",         "description", "examples",          "color",    "enabled",
                                                  "allowOverlap", "visibility",  "visibleProfileIds", "parentKey"};
// Each key here must also stand in kCompared, or changed_fields would never report it and no
// reclassification would follow.
constexpr std::array<const char*, 5> kPoolKeys = {"name", "description", "examples", "enabled", "parentKey"};

const char* source_of(bool ai_adjust) { return ai_adjust ? "ai_adjust" : "manual"; }

json parent_json(const std::optional<std::string>& key) { return key ? json(*key) : json(nullptr); }

}  // namespace

std::expected<void, ApiError> change_allowed(const account::remote::Scope& scope, bool ai_adjust) {
    // Both allowed cases return first, so the remaining lines only choose the text: a "member"
    // making a manual change falls through to the last one.
    if (scope.team_role == "team_admin") return {};
    if (scope.team_role == "member" && ai_adjust) return {};
    if (ai_adjust && scope.team_role != "member") return std::unexpected(ApiError(403, "只读成员不能调整分类"));
    return std::unexpected(ApiError(403, "只有本团队管理者或账户管理员能修改分类"));
}

json body_object(const api::http::Req& req) {
    auto body = req.json();
    // The type is tested before the move. An array or string body gives {}, which the callers then
    // refuse for its missing name or key.
    return body && body->is_object() ? std::move(*body) : json::object();
}

std::int64_t next_sort_order(const catalog::Catalog& catalog) {
    // Starting at 0 gives the first label 10 and ignores negative orders; 10, 30 and 20 give 40.
    std::int64_t top = 0;
    for (const auto& l : catalog) top = std::max(top, l.sort_order);
    // Lowering the top before adding avoids signed overflow: a label already at the maximum makes
    // the new one share that value.
    return std::min(top, std::numeric_limits<std::int64_t>::max() - 10) + 10;
}

api::http::Result create(const core::state::AppState& state, const api::http::Req& req, const account::remote::Remote* as) {
    const json body = body_object(req);
    // A missing or mistyped source, or any other word, counts as a manual change.
    const bool ai_adjust = api::http::member_or_null(body, "source") == "ai_adjust";
    auto read = fields::read_fields(body);
    if (!read) return std::unexpected(read.error());
    const auto f = ai_adjust ? fields::ai_adjust_fields(*read, true) : *read;
    // Tested after the filter, so only a name that survived it counts, and before connecting, so
    // an unusable request costs no server call.
    if (!f.name) return std::unexpected(ApiError(400, "请填写分类名"));

    auto remote = account::remote::connect_or(state, as);
    if (!remote) return std::unexpected(remote.error());
    if (auto ok = change_allowed(remote->scope, ai_adjust); !ok) return std::unexpected(ok.error());
    auto cat = catalog::load_catalog(*remote);
    if (!cat) return std::unexpected(cat.error());
    if (cat->size() >= catalog::kCatalogLimit) return std::unexpected(ApiError(400, "分类最多 100 个，先删掉不用的再建"));
    if (fields::name_taken(*cat, *f.name)) return std::unexpected(fields::duplicate_name(*f.name));
    const auto& me = remote->scope.profile_id;
    // A new label starts from "everyone" with no listed profiles, where update passes the label's
    // present values.
    auto vis = catalog::resolve_visibility(f.visibility, f.visible_profile_ids, "everyone", {}, me);
    if (!vis) return std::unexpected(vis.error());
    // The result has two levels: an error refuses the request, while a null pointer inside a
    // success means no parent and is stored as null.
    auto parent = fields::resolve_parent(*cat, api::http::member_or_null(body, "parentKey"));
    if (!parent) return std::unexpected(parent.error());

    const json row = {{"organization_id", remote->scope.organization_id},
                      {"team_id", remote->scope.team_id},
                      {"key", catalog::new_key()},
                      {"parent_id", *parent ? json((*parent)->id) : json(nullptr)},
                      {"name", *f.name},
                      {"description", f.description.value_or("")},
                      {"examples", f.examples.value_or("")},
                      {"color", f.color.value_or("violet")},
                      {"enabled", f.enabled.value_or(true)},
                      {"allow_overlap", f.allow_overlap.value_or(true)},
                      {"visibility", vis->visibility},
                      {"visible_profile_ids", vis->profile_ids},
                      {"sort_order", next_sort_order(*cat)},
                      {"created_by", me},
                      {"updated_by", me}};
    auto written = remote->insert("email_labels", row);
    if (!written) return std::unexpected(fields::write_error(std::move(written.error()), *f.name));
    // When the server returns no row, the row as sent stands in; it holds the new key but no id.
    const json& stored = written->empty() ? row : written->front();
    // The row refers to its parent by id only, so the parent's key is handed over separately.
    const auto parent_key = *parent ? std::optional<std::string>((*parent)->key) : std::nullopt;
    const auto label = catalog::Label::from_row(stored, parent_key);

    // The record is taken from the stored label rather than the request, so it includes the
    // defaults.
    remote->audit("email_label.create", "email_label", label.key,
                  {{"name", label.name},
                   {"color", label.color},
                   {"enabled", label.enabled},
                   {"allow_overlap", label.allow_overlap},
                   {"visibility", label.visibility},
                   {"visible_profile_ids", label.visible_profile_ids},
                   {"examples", label.examples},
                   {"parent_key", parent_json(label.parent_key)},
                   {"source", source_of(ai_adjust)}});
    // Requested after the insert for each new label, a disabled one too; update asks only when
    // certain keys changed.
    screening::reclassify::trigger(state, *remote, {{}, {}, true});
    return api::http::Resp::json({{"success", true}, {"label", label.managed(me)}});
}

api::http::Result update(const core::state::AppState& state, const api::http::Req& req, const account::remote::Remote* as) {
    const json body = body_object(req);
    const bool ai_adjust = api::http::member_or_null(body, "source") == "ai_adjust";
    const auto* key_text = api::http::text_member(body, "key");
    // A key that is not text, or only white space, ends up empty and is refused like a missing
    // one.
    const std::string key = key_text ? std::string(core::util::trim(*key_text)) : std::string();
    if (key.empty()) return std::unexpected(ApiError(400, "缺少要修改的分类"));
    auto read = fields::read_fields(body);
    if (!read) return std::unexpected(read.error());
    const auto f = ai_adjust ? fields::ai_adjust_fields(*read, false) : *read;

    auto remote = account::remote::connect_or(state, as);
    if (!remote) return std::unexpected(remote.error());
    if (auto ok = change_allowed(remote->scope, ai_adjust); !ok) return std::unexpected(ok.error());
    auto cat = catalog::load_catalog(*remote);
    if (!cat) return std::unexpected(cat.error());
    const catalog::Label* found = catalog::find(*cat, key);
    if (!found) return std::unexpected(ApiError(404, "这个分类不存在，可能已被删除，请刷新页面"));
    // The definition before the write: it supplies the current visibility, fills the gaps in the
    // patch and is the "from" side of the audit.
    const catalog::Label before = *found;
    if (f.name && fields::name_taken(*cat, *f.name, key)) return std::unexpected(fields::duplicate_name(*f.name));
    const auto& me = remote->scope.profile_id;
    auto vis = catalog::resolve_visibility(f.visibility, f.visible_profile_ids, before.visibility, before.visible_profile_ids, me);
    if (!vis) return std::unexpected(vis.error());

    json patch = json::object();
    auto parent_key = before.parent_key;
    // Presence is tested, not the value: without parentKey the parent stays as it is, while an
    // explicit null goes to resolve_parent, as in a create without a parent.
    if (body.contains("parentKey")) {
        auto parent = fields::resolve_parent(*cat, body["parentKey"], key);
        if (!parent) return std::unexpected(parent.error());
        patch["parent_id"] = *parent ? json((*parent)->id) : json(nullptr);
        parent_key = *parent ? std::optional<std::string>((*parent)->key) : std::nullopt;
    }
    // Only the fields that were sent enter the patch, so the other columns keep whatever the
    // server holds.
    if (f.name) patch["name"] = *f.name;
    if (f.description) patch["description"] = *f.description;
    if (f.examples) patch["examples"] = *f.examples;
    if (f.color) patch["color"] = *f.color;
    if (f.enabled) patch["enabled"] = *f.enabled;
    if (f.allow_overlap) patch["allow_overlap"] = *f.allow_overlap;
    // The two visibility columns were resolved as a pair and are written together, even when the
    // request named neither.
    patch["visibility"] = vis->visibility;
    patch["visible_profile_ids"] = vis->profile_ids;
    patch["updated_by"] = me;
    patch["updated_at"] = core::util::now_iso();

    auto q = remote->in_team();
    // The id comes from the loaded catalogue, and the query starts from in_team, so the write
    // stays inside the caller's team.
    q.filter("id", "eq", before.id);
    if (auto w = remote->db->write(remote->token, "PATCH", "email_labels", q, patch); !w) {
        return std::unexpected(
            fields::write_error(std::move(w.error()), f.name ? std::optional<std::string_view>(*f.name) : std::nullopt));
    }

    // The new definition is rebuilt here from the old values with the patch on top: if only the
    // colour was sent, the name stays and the colour is replaced. Both visibility columns may be
    // absent from this list only because the patch always carries them. A column added to the
    // label belongs here too, or an update that leaves it out would lose it in the comparison.
    json row = {{"id", before.id},
                {"key", before.key},
                {"name", before.name},
                {"description", before.description},
                {"examples", before.examples},
                {"color", before.color},
                {"enabled", before.enabled},
                {"allow_overlap", before.allow_overlap},
                {"sort_order", before.sort_order}};
    row.update(patch);
    const auto after = catalog::Label::from_row(row, parent_key);
    // Comparing the managed forms over fixed keys keeps updated_by and updated_at from counting as
    // changes.
    const json changes = changed_fields(before.managed(me), after.managed(me));
    // A request that changes nothing still writes the row, but leaves no audit record.
    if (!changes.empty())
        remote->audit("email_label.update", "email_label", key,
                      {{"name", after.name}, {"changes", changes}, {"source", source_of(ai_adjust)}});
    // A new colour or visibility alone moves no mail and requests nothing; a new name or parent
    // does, for this key.
    if (changes_affect_pool(changes)) screening::reclassify::trigger(state, *remote, {{key}, {}, true});
    return api::http::Resp::json({{"success", true}, {"label", after.managed(me)}});
}

json changed_fields(const json& before, const json& after) {
    json out = json::object();
    for (const char* k : kCompared) {
        const json& from = api::http::member_or_null(before, k);
        const json& to = api::http::member_or_null(after, k);
        // Values compare as whole JSON, so a list with the same entries in another order counts as
        // changed. A colour going from "red" to "blue" gives {"color": {"from": "red", "to":
        // "blue"}}.
        if (from != to) out[k] = {{"from", from}, {"to", to}};
    }
    return out;
}

bool changes_affect_pool(const json& changes) {
    return changes.is_object() && std::any_of(kPoolKeys.begin(), kPoolKeys.end(), [&](const char* k) { return changes.contains(k); });
}

}  // namespace tidepost::labels::writes

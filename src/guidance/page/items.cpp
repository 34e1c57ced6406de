/*
 * Carries out one action on a team's guidance examples by computing new example lists and writing
 * them to the draft, or to the draft and the active version together. The list functions change
 * nothing they are given and return new lists. The handler finishes a pending publication, makes
 * sure a draft exists, loads both versions and then branches on the action. Changes to the draft
 * alone go through write_draft; those that touch published examples go through swap_published,
 * which gets both new contents in one call. In that second case the new draft begins with the new
 * active examples, followed by the unpublished ones.
 */
#include "guidance/page/items.hpp"

#include "api/http.hpp"
#include "guidance/page/overview.hpp"
#include "guidance/versions/looser.hpp"
#include "guidance/versions/versions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tidepost::guidance::page {

using nlohmann::json;
using api::http::member_or_null;
using content::example_key;

namespace {

bool listed(const std::vector<std::string>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The pointer leads into `list`, so it is valid only while that list lives and is not changed.
// Null means no example has the key.
const Example* first_with(const Examples& list, std::string_view key) {
    for (const auto& e : list)
        if (example_key(e) == key) return &e;
    return nullptr;
}

api::http::ApiError refuse(long status, const char* text) { return api::http::ApiError(status, text); }


constexpr std::array<std::string_view, 5> kActions = {"create", "update", "delete", "publish", "disable"};
const char* kDuplicate = "已经有一条一样的资料";
const char* kBadExample = "请写这一句，告诉 AI 这类邮件以后怎么判";

Examples concat(Examples a, const Examples& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

Examples unpublished(const Examples& draft, const std::vector<std::string>& published) {
    Examples out;
    for (const auto& e : draft)
        if (!listed(published, example_key(e))) out.push_back(e);
    return out;
}

Examples replace_by_key(const Examples& list, std::string_view key, const Example& with) {
    Examples out;
    // The replacement takes the old position, so an edit does not reorder the list. `with` may
    // have another key than the one replaced, and a key without a match returns the list as it
    // was.
    for (const auto& e : list) out.push_back(example_key(e) == key ? with : e);
    return out;
}

Examples remove_by_key(const Examples& list, std::string_view key) {
    Examples out;
    for (const auto& e : list)
        if (example_key(e) != key) out.push_back(e);
    return out;
}

// With active [A], draft [A, B, C] and item B, the new active list is [A, B] and the new draft [A,
// B, C]. The item is appended without a check, so the caller must make sure its key is not active
// yet.
Moved publish_one(const Examples& active, const Examples& draft, const Example& item) {
    Moved m;
    m.active = active;
    m.active.push_back(item);
    const auto key = example_key(item);
    // The keys come from the old active list, which lacks the item. The item therefore still
    // counts as unpublished and has to be removed by key, or it would stand in the draft twice.
    m.draft = concat(m.active, remove_by_key(unpublished(draft, content::example_keys(active)), key));
    return m;
}

// With active [A, B], draft [A, B, C] and key B, the new active list is [A] and the new draft [A,
// B, C]: B stays on as an unpublished item.
Moved withdraw(const Examples& active, const Examples& draft, std::string_view key) {
    Moved m;
    m.active = remove_by_key(active, key);
    m.draft = m.active;
    std::set<std::string, std::less<>> keys;
    for (const auto& e : m.draft) keys.insert(example_key(e));
    auto add = [&](const Example& e) {
        if (keys.insert(example_key(e)).second) m.draft.push_back(e);
    };
    // The active copy is added before the draft is walked, so the withdrawn item survives even if
    // the draft has no copy of it.
    if (const auto* copy = first_with(active, key)) add(*copy);
    const auto published = content::example_keys(active);
    for (const auto& e : draft) {
        const auto k = example_key(e);
        if (!listed(published, k) || k == key) add(e);
    }
    return m;
}

api::http::Result items(const core::state::AppState& state, const api::http::Req& req) {
    json body = req.json().value_or(json::object());
    if (!body.is_object()) body = json::object();
    const json action_value = member_or_null(body, "action");
    const std::string action = action_value.is_string() ? action_value.get<std::string>() : std::string();
    // A body that is not a JSON object was replaced by an empty one above, so it ends here too,
    // before any connection is made.
    if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) return std::unexpected(refuse(400, "不认识这个操作"));

    auto remote = manager(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // A publication an earlier action left on its way is finished first, so
    // that its record is never replaced by this action's.
    if (auto settled = versions::settle_pending(state.db, *remote); !settled) return std::unexpected(std::move(settled.error()));
    if (auto ensured = versions::ensure_draft(*remote); !ensured) return std::unexpected(std::move(ensured.error()));
    auto draft_row = versions::load_version(*remote, "draft");
    if (!draft_row) return std::unexpected(std::move(draft_row.error()));
    if (!*draft_row) return std::unexpected(refuse(409, "没能建好草稿，请刷新后再试"));
    auto active_row = versions::load_version(*remote, "active");
    if (!active_row) return std::unexpected(std::move(active_row.error()));
    const json& draft = **draft_row;
    const auto draft_content = content::read_content(member_or_null(draft, "content"));
    // Without an active version the published list is empty, and each item of the draft counts as
    // unpublished.
    const auto active_content = *active_row ? content::read_content(member_or_null(**active_row, "content")) : content::Content{};
    const auto published = content::example_keys(active_content.examples);
    // The new active content keeps everything but the examples from this base. Taking it from the
    // active version keeps the draft's other edits from being published along with one item; the
    // draft serves only when nothing is active yet.
    const auto& base = *active_row ? active_content : draft_content;
    // Falls back to an empty string so that the get<std::string>() calls for the audit records
    // cannot throw on a null id.
    const json draft_id = member_or_null(draft, "id").is_string() ? member_or_null(draft, "id") : json("");
    const auto ok = [] { return api::http::Resp::json({{"ok", true}}); };
    const auto published_ok = [](const versions::Published& p) {
        json out = {{"ok", true}};
        if (p.warning) out["warning"] = *p.warning;
        return api::http::Resp::json(std::move(out));
    };

    // Separates two outcomes of the draft write: an error is passed on as it is, while a false
    // result becomes a 409 with the action's own text.
    auto save = [&](Examples examples, const char* conflict) -> std::expected<void, api::http::ApiError> {
        auto written = versions::write_draft(*remote, draft, draft_content.with_examples(std::move(examples)));
        if (!written) return std::unexpected(std::move(written.error()));
        if (!*written) return std::unexpected(refuse(409, conflict));
        return {};
    };

    if (action == "create") {
        auto item = content::read_one_example(member_or_null(body, "example"));
        if (!item) return std::unexpected(refuse(400, kBadExample));
        if (draft_content.examples.size() >= content::kExamplesLimit) return std::unexpected(refuse(400, "资料最多 20 条，请先删掉一些"));
        const auto key = example_key(*item);
        // Both lists are searched because the active version may hold an item that the draft does
        // not.
        if (listed(published, key) || first_with(draft_content.examples, key)) return std::unexpected(refuse(409, kDuplicate));
        auto examples = draft_content.examples;
        examples.push_back(*item);
        // Taken before the list is moved into save, after which its size could no longer be relied
        // on for the audit record.
        const auto count = examples.size();
        if (auto saved = save(std::move(examples), "没保存成，请刷新后再试"); !saved) return std::unexpected(std::move(saved.error()));
        remote->audit("ai_guidance.save_draft", "ai_guidance_version", draft_id.get<std::string>(),
                      {{"team_id", remote->scope.team_id}, {"source", "item_create"}, {"examples", count}});
        return ok();
    }

    const json key_value = member_or_null(body, "key");
    // The type test has to come first, since get_ref throws on a value that is not a string. The
    // actions from here on all address an existing item by its key.
    if (!key_value.is_string() || key_value.get_ref<const std::string&>().empty())
        return std::unexpected(refuse(400, "没找到这条资料"));
    const std::string key = key_value.get<std::string>();
    const Example* draft_item = first_with(draft_content.examples, key);
    const Example* published_item = first_with(active_content.examples, key);

    if (action == "update") {
        auto item = content::read_one_example(member_or_null(body, "example"));
        if (!item) return std::unexpected(refuse(400, kBadExample));
        const auto new_key = example_key(*item);
        if (!published_item) {
            if (!draft_item) return std::unexpected(refuse(404, "没找到这条草稿"));
            // When the key is unchanged, the search would find the item itself and refuse the edit
            // as a duplicate, so only a new key is checked.
            if (new_key != key && (listed(published, new_key) || first_with(draft_content.examples, new_key)))
                return std::unexpected(refuse(409, kDuplicate));
            if (auto saved = save(replace_by_key(draft_content.examples, key, *item), "没保存成，请刷新后再试"); !saved)
                return std::unexpected(std::move(saved.error()));
            return ok();
        }
        // The key covers every part of an item, so a published item that
        // keeps its key is unchanged.
        if (new_key == key) return ok();
        // Editing A to A2 with active [A, B] and draft [A, B, C] leaves `others` as [C], the new
        // active list as [A2, B] and the new draft as [A2, B, C].
        const auto others = unpublished(draft_content.examples, published);
        if (listed(published, new_key) || first_with(others, new_key)) return std::unexpected(refuse(409, kDuplicate));
        const auto new_active = replace_by_key(active_content.examples, key, *item);
        auto swapped = versions::swap_published(state.db, *remote, draft, base.with_examples(new_active),
                                                draft_content.with_examples(concat(new_active, others)), false, false);
        if (!swapped) return std::unexpected(std::move(swapped.error()));
        return published_ok(*swapped);
    }

    if (action == "delete") {
        // Tested before the draft, because a published item can have a draft copy as well, and
        // removing just that copy would leave the item active.
        if (published_item) return std::unexpected(refuse(409, "已发布的资料请先停用"));
        if (!draft_item) return std::unexpected(refuse(404, "没找到这条草稿"));
        if (auto saved = save(remove_by_key(draft_content.examples, key), "没删除成，请刷新后再试"); !saved)
            return std::unexpected(std::move(saved.error()));
        return ok();
    }

    if (action == "publish") {
        if (!draft_item || listed(published, key)) return std::unexpected(refuse(409, "这条不是草稿，不能发布"));
        // Results of single-item tests are looked up by example key under "itemTests" in the
        // draft's test summary.
        const json summary = member_or_null(member_or_null(member_or_null(draft, "test_summary"), "itemTests"), key.c_str());
        auto tested_revision = versions::whole(summary, "testedRevision");
        if (!tested_revision) tested_revision = versions::whole(summary, "revision");
        const auto tested = versions::whole(summary, "tested");
        // A result counts only if it belongs to the draft's present revision and its tested count
        // is above zero. A looser result from revision 4 no longer applies once the draft is at
        // revision 5.
        const bool looser = tested_revision && *tested_revision == versions::revision(draft) && tested && *tested > 0 &&
                            member_or_null(summary, "looser") == json(true);
        // Only the JSON value true confirms; the string "true" or the number 1 does not.
        const bool confirm = member_or_null(body, "confirmLooser") == json(true);
        if (looser && !confirm)
            return std::unexpected(api::http::ApiError(409, "有的邮件会判得更松，请在预览里确认后再发布").with_code("looser_unconfirmed"));
        const auto moved = publish_one(active_content.examples, draft_content.examples, *draft_item);
        auto swapped = versions::swap_published(state.db, *remote, draft, base.with_examples(moved.active),
                                                draft_content.with_examples(moved.draft), looser, confirm);
        if (!swapped) return std::unexpected(std::move(swapped.error()));
        // Recorded only after the swap has succeeded, so a refused or failed publication leaves no
        // audit record from here.
        remote->audit("ai_guidance.publish", "ai_guidance_version", draft_id.get<std::string>(),
                      {{"team_id", remote->scope.team_id}, {"source", "item_publish"}, {"confirm_looser", confirm}});
        return published_ok(*swapped);
    }

    // disable
    if (!published_item) return std::unexpected(refuse(409, "这条还没发布"));
    // "disable" is the one action left, as the others have returned and unknown ones were refused
    // at the start.
    const auto moved = withdraw(active_content.examples, draft_content.examples, key);
    auto swapped = versions::swap_published(state.db, *remote, draft, base.with_examples(moved.active),
                                            draft_content.with_examples(moved.draft), false, false);
    if (!swapped) return std::unexpected(std::move(swapped.error()));
    return published_ok(*swapped);
}

}  // namespace tidepost::guidance::page

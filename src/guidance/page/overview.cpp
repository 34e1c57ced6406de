/*
 * Builds the answer for the guidance page: the team, its active and draft versions, the labels the
 * caller may see, and the limits and choices the page offers. The handler loads the versions
 * first, resolves the people in them to names with one lookup, and passes both to present, which
 * also works out whether a draft can be published. A failed read ends the request, except that an
 * unfinished publication or a failed name lookup is only logged. The admin check in manager is
 * separate and not used for the overview, so other members get the page too, with canManage false.
 */
#include "guidance/page/overview.hpp"

#include "api/http.hpp"
#include "core/logging.hpp"
#include "guidance/content/content.hpp"
#include "guidance/versions/looser.hpp"
#include "guidance/versions/versions.hpp"
#include "labels/catalog/catalog.hpp"

#include <set>

namespace tidepost::guidance::page {

using nlohmann::json;
using api::http::member_or_null;

namespace {


// Gives null for an id that is not text as well as for one without a known name, so a version can
// still be shown when the name lookup failed.
json name_of(const json& id, const Names& names) {
    if (!id.is_string()) return json();
    auto it = names.find(id.get_ref<const std::string&>());
    return it == names.end() ? json() : json(it->second);
}

// These codes reach the page as publishBlock and also select the message through
// versions::blocked, so a changed spelling must be changed there as well.
const char* kNotTested = "not_tested";
const char* kChanged = "changed_after_test";

}  // namespace

// Returns the connection whose role was checked, so the caller goes on with that same scope and
// need not connect again.
std::expected<account::remote::Remote, api::http::ApiError> manager(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (remote->scope.team_role != "team_admin") return std::unexpected(api::http::ApiError(403, "只有管理员可以修改 AI 智能优化"));
    return remote;
}

Names profile_names(const account::remote::Remote& remote, const std::vector<json>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows)
        for (const char* column : {"created_by", "published_by"})
            if (const json v = member_or_null(row, column); v.is_string()) ids.push_back(v.get<std::string>());
    Names names;
    if (ids.empty()) return names;
    server::serverdb::Query q;
    q.param("select", "id,display_name,email").param("limit", std::uint64_t{100});
    auto found = remote.db->rows_in(remote.token, "profiles", "id", ids, q);
    // Names are only decoration, so a failure here is logged and an empty map returned; the page
    // then shows null in place of the names.
    if (!found) {
        core::logging::write("[AI-GUIDANCE] 读取成员名字失败：" + found.error().text());
        return names;
    }
    for (const auto& p : *found) {
        const json id = member_or_null(p, "id");
        if (!id.is_string()) continue;
        const json name = member_or_null(p, "display_name"), email = member_or_null(p, "email");
        // The first text that is not empty wins: display name, then e-mail, then this placeholder.
        // A profile with display name "" and an e-mail is thus shown by its e-mail. The
        // placeholder is for profiles that were found; an id without a profile gets no entry at
        // all.
        std::string shown = "未知成员";
        if (name.is_string() && !name.get_ref<const std::string&>().empty()) shown = name.get<std::string>();
        else if (email.is_string() && !email.get_ref<const std::string&>().empty()) shown = email.get<std::string>();
        names.emplace(id.get<std::string>(), std::move(shown));
    }
    return names;
}

json present(const json& row, const Names& names) {
    json out = {{"id", member_or_null(row, "id")},
                {"versionNo", member_or_null(row, "version_no")},
                {"status", member_or_null(row, "status")},
                {"revision", member_or_null(row, "revision")},
                {"content", content::read_content(member_or_null(row, "content")).to_json()},
                {"notes", member_or_null(row, "notes")},
                {"sourceVersionId", member_or_null(row, "source_version_id")},
                {"createdAt", member_or_null(row, "created_at")},
                {"createdBy", name_of(member_or_null(row, "created_by"), names)},
                {"updatedAt", member_or_null(row, "updated_at")},
                {"publishedAt", member_or_null(row, "published_at")},
                {"publishedBy", name_of(member_or_null(row, "published_by"), names)},
                {"retiredAt", member_or_null(row, "retired_at")},
                {"testedAt", member_or_null(row, "tested_at")},
                {"testedUpToDate", false},
                {"publishBlock", nullptr},
                {"publishBlockMessage", nullptr},
                {"looserNeedsConfirm", false},
                {"test", member_or_null(row, "test_summary")}};
    // The test and publish fields matter only for a draft. Other versions keep the false and null
    // values set above.
    if (member_or_null(row, "status") != json("draft")) return out;
    const char* block = nullptr;
    const auto revision = versions::revision(row);
    const auto tested = versions::whole(row, "tested_revision");
    // A missing test time or revision means the draft was never tested. A tested revision that
    // differs from the present one, or cannot be read as a whole number, means it changed since:
    // tested at 3 and now at 4 gives "changed_after_test".
    if (member_or_null(row, "tested_at").is_null() || member_or_null(row, "tested_revision").is_null()) block = kNotTested;
    else if (!tested || *tested != revision) block = kChanged;
    // Returning here leaves testedUpToDate and looserNeedsConfirm false: a blocked draft cannot be
    // published yet, so there is nothing to confirm.
    if (block) {
        out["publishBlock"] = block;
        out["publishBlockMessage"] = versions::blocked(block).message;
        return out;
    }
    out["testedUpToDate"] = true;
    const auto seen = versions::whole(row, "looser_seen_revision");
    // Either sign is enough. With revision 4 and looser_seen_revision 4, confirmation is needed
    // even if the test summary does not say looser; once the revision is 5, that mark no longer
    // counts.
    out["looserNeedsConfirm"] = member_or_null(member_or_null(row, "test_summary"), "looser") == json(true) || (seen && *seen == revision);
    return out;
}

json suggestion_kinds() {
    return json::array({{{"value", "action_type"}, {"label", "要不要处理判错了"}},
                        {{"value", "importance"}, {"label", "重要性判错了"}},
                        {{"value", "labels"}, {"label", "分类判错了"}},
                        {{"value", "finance_amount"}, {"label", "金额读错了"}},
                        {{"value", "other"}, {"label", "其它"}}});
}

api::http::Result overview(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    const auto& scope = remote->scope;
    // A publication left on its way is finished before the versions are
    // read; a server that still does not answer leaves it for next time.
    if (auto settled = versions::settle_pending(state.db, *remote); !settled)
        core::logging::write("[AI-GUIDANCE] 上次的发布还没收尾：" + settled.error().message);
    server::serverdb::Query tq;
    tq.param("select", "id,name,team_type").filter("id", "eq", scope.team_id);
    auto team = remote->row("teams", tq);
    if (!team) return std::unexpected(std::move(team.error()));
    auto active = versions::load_version(*remote, "active");
    if (!active) return std::unexpected(std::move(active.error()));
    auto draft = versions::load_version(*remote, "draft");
    if (!draft) return std::unexpected(std::move(draft.error()));
    auto sq = remote->in_team();
    sq.param("select", "id").filter("status", "eq", "pending");
    auto pending = remote->db->count(remote->token, "ai_guidance_suggestions", sq);
    // The count is taken from the database object directly, so its error must first be turned into
    // an ApiError.
    if (!pending) return std::unexpected(account::remote::db_error(std::move(pending.error())));
    auto catalog = labels::catalog::load_catalog(*remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));

    // Holds copies of whichever versions exist, so that one lookup covers the people of both.
    std::vector<json> rows;
    if (*active) rows.push_back(**active);
    if (*draft) rows.push_back(**draft);
    const auto names = profile_names(*remote, rows);

    json label_rules = json::array();
    // Labels hidden from the caller are left out, but disabled ones stay in the list with enabled
    // false.
    for (const auto& l : *catalog)
        if (l.visible_to(scope.profile_id))
            label_rules.push_back(
                {{"key", l.key}, {"name", l.name}, {"description", l.description}, {"enabled", l.enabled}, {"color", l.color}});
    // A team row that is not found does not fail the request; the id in the answer comes from the
    // scope and not from this row.
    const json team_row = *team ? **team : json();
    json out = {{"team", {{"id", scope.team_id}, {"name", member_or_null(team_row, "name")}, {"teamType", member_or_null(team_row, "team_type")}}},
                {"canManage", scope.team_role == "team_admin"},
                {"canAct", scope.can_act()},
                {"canManageTenant", false},
                {"labelRules", std::move(label_rules)},
                {"active", *active ? present(**active, names) : json()},
                {"draft", *draft ? present(**draft, names) : json()},
                {"pendingSuggestions", *pending},
                {"rescreenLimit", kRescreenLimit},
                {"testLimit", kTestLimit},
                {"limits", content::limits()},
                {"actionTypes", content::action_type_options()},
                {"importances", content::importance_options()},
                {"labels", labels::catalog::visible_options(*catalog, scope.profile_id)},
                {"suggestionKinds", suggestion_kinds()}};
    return api::http::Resp::json(std::move(out));
}

}  // namespace tidepost::guidance::page

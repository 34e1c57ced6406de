// Who may see a label and the e-mails that carry it: the member check on an
// e-mail's label keys, the router's guard on e-mail paths, the feed's viewer
// filter and the check of the visibility a member sets on a label.
#include "labels/catalog/catalog.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::labels::catalog {

namespace {

bool has_members_only(const Catalog& catalog) {
    return std::any_of(catalog.begin(), catalog.end(), [](const Label& l) { return l.visibility == "members"; });
}

}  // namespace

bool email_visible_to(const Catalog& catalog, const nlohmann::json& ai_labels, std::string_view profile_id) {
    for (const auto& key : string_list(ai_labels)) {
        const Label* l = find(catalog, key);
        if (l && !l->visible_to(profile_id)) return false;
    }
    return true;
}

std::expected<bool, api::http::ApiError> visible_in(const account::remote::Remote& remote, const Catalog& catalog,
                                                    std::string_view id) {
    if (!has_members_only(catalog) || !core::util::is_uuid(id)) return true;
    auto q = remote.in_team();
    q.param("select", "ai_labels").filter("id", "eq", id);
    auto row = remote.row("email_messages", q);
    if (!row) return std::unexpected(row.error());
    if (!*row) return true;  // not in this space: the handler answers for it
    return email_visible_to(catalog, api::http::member_or_null(**row, "ai_labels"), remote.scope.profile_id);
}

std::expected<void, api::http::ApiError> require_visible(const account::remote::Remote& remote, std::string_view id) {
    if (!core::util::is_uuid(id)) return {};
    // The memoised catalogue: without a members-only label in it, the check
    // needs no server read at all.
    auto catalog = load_catalog_cached(remote);
    if (!catalog) return std::unexpected(catalog.error());
    auto visible = visible_in(remote, *catalog, id);
    if (!visible) return std::unexpected(visible.error());
    if (!*visible) return std::unexpected(api::http::ApiError(404, "未找到该邮件"));
    return {};
}

std::optional<std::array<FilterPair, 2>> viewer_filters(const Catalog& catalog, std::string_view profile_id) {
    if (!has_members_only(catalog)) return std::nullopt;
    std::string cleaned;
    for (char c : profile_id)
        if (c != '%' && c != ',' && c != '\\' && c != '_') cleaned += c;
    return std::array<FilterPair, 2>{FilterPair{"label_viewers_text.is", "null"},
                                     FilterPair{"label_viewers_text.like", "%," + cleaned + ",%"}};
}

nlohmann::json visible_options(const Catalog& catalog, std::string_view profile_id) {
    auto out = nlohmann::json::array();
    for (const auto& l : catalog)
        if (l.visible_to(profile_id)) out.push_back(l.option());
    return out;
}

std::expected<Visibility, api::http::ApiError> resolve_visibility(const std::optional<std::string>& requested,
                                                                  const std::optional<std::vector<std::string>>& requested_ids,
                                                                  std::string_view current,
                                                                  const std::vector<std::string>& current_ids,
                                                                  std::string_view caller) {
    Visibility out{requested ? *requested : std::string(current), {}};
    if (out.visibility == "everyone") return out;
    out.profile_ids = requested_ids ? *requested_ids : current_ids;
    if (out.profile_ids.empty()) return std::unexpected(api::http::ApiError(400, "指定成员可见时，至少要选一个人"));
    // The page offers the caller as the only member to choose.
    if (std::any_of(out.profile_ids.begin(), out.profile_ids.end(), [&](const std::string& id) { return id != caller; }))
        return std::unexpected(api::http::ApiError(400, "可见成员里有人已经不在本团队，请刷新后重选"));
    return out;
}

}  // namespace tidepost::labels::catalog

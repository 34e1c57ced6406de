/*
 * Answers two read-only requests: how many e-mails each label has, and which recent ones carry a
 * given label. Both reuse the caller's access or connect, then load the catalogue before they
 * query any mail. The counts come either from the server, one group per visible label, or from a
 * tally made here over the newest rows of a time window. The list over-fetches rows and then drops
 * those the caller may not see. A failure in any of these steps ends the request with that step's
 * error.
 */
#include "labels/stats.hpp"

#include "core/util.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::labels::stats {

namespace {

using api::http::ApiError;
using nlohmann::json;

// The most rows one windowed count reads.
constexpr std::uint64_t kScanLimit = 5000;
// The ceiling on the over-fetch in emails; it takes effect for limits above 40, since five times
// 41 is already 205.
constexpr std::uint64_t kRowsLimit = 200;

bool whole_feed(const api::http::Req& req) { return req.query("scope") == "all"; }

// The feed's pattern for a key among the row's label keys.
std::string key_pattern(std::string_view key) {
    // The commas at both ends make the key match whole: "ab" gives "%,ab,%", which does not match
    // ",abc,". Characters that would act as a wildcard run, an escape or a separator are left out,
    // so "a%b" also becomes "%,ab,%".
    std::string out = "%,";
    for (char c : key)
        if (c != '%' && c != '\\' && c != ',') out += c;
    return out + ",%";
}

json item_of(const json& row) {
    const auto* subject = api::http::text_member(row, "subject");
    // This view points into the row's own string; the item copies it into a new string below.
    auto trimmed = subject ? core::util::trim(*subject) : std::string_view();
    // A non-empty name wins, then the address, even an empty one; with neither the sender stays
    // null.
    json sender = nullptr;
    if (const auto* name = api::http::text_member(row, "sender_name"); name && !name->empty()) sender = *name;
    else if (const auto* address = api::http::text_member(row, "sender_address")) sender = *address;
    return {{"id", api::http::member_or_null(row, "email_id")},
            {"subject", trimmed.empty() ? std::string("（无主题）") : std::string(trimmed)},
            {"sender", sender},
            {"receivedAt", api::http::member_or_null(row, "received_at")},
            {"labels", catalog::string_list(api::http::member_or_null(row, "ai_labels"))}};
}

}  // namespace

std::int64_t days_param(const api::http::Req& req) {
    auto text = req.query("days");
    auto days = text ? core::util::parse_signed(*text) : std::nullopt;
    if (!days || *days <= 0) return 30;
    // The cap also keeps the multiplication in since small: 365 days are 31536000 seconds.
    return std::min<std::int64_t>(*days, 365);
}

std::uint64_t limit_param(const api::http::Req& req) {
    auto text = req.query("limit");
    auto limit = text ? core::util::parse_unsigned(*text) : std::nullopt;
    if (!limit) return 20;
    return std::clamp<std::uint64_t>(*limit, 1, 50);
}

std::string since(std::int64_t days, std::chrono::system_clock::time_point now) {
    // Days are plain 86400-second spans back from the moment of the call, not calendar days: 30
    // days are 2592000 seconds.
    return core::util::iso_millis(now - std::chrono::seconds(days * 86400));
}

api::http::Result stats(const core::state::AppState& state, const api::http::Req& req, const account::remote::Remote* as) {
    auto remote = account::remote::connect_or(state, as);
    if (!remote) return std::unexpected(remote.error());
    auto cat = catalog::load_catalog(*remote);
    if (!cat) return std::unexpected(cat.error());
    if (whole_feed(req)) {
        json groups = json::array();
        // Labels hidden from the caller get no group, and each group matches its own key alone.
        for (const auto& l : *cat)
            if (l.visible_to(remote->scope.profile_id)) groups.push_back({{"label", l.key}, {"matchKeys", {l.key}}});
        // This count does not go through in_team, so the organisation and team are given as
        // conditions here.
        json variant = {{"organization_id.eq", remote->scope.organization_id}, {"team_id.eq", remote->scope.team_id}};
        auto counted = catalog::facet_counts(*remote, json::array({variant}), groups);
        if (!counted) return std::unexpected(counted.error());
        // No rows were fetched here, so scanned is null rather than 0.
        return api::http::Resp::json(
            {{"scope", "all"}, {"scanned", nullptr}, {"capped", false}, {"counts", api::http::member_or_null(*counted, "counts")}});
    }
    const auto days = days_param(req);
    auto q = remote->in_team();
    q.param("select", "ai_labels").filter("received_at", "gte", since(days)).filter("deleted_at", "is", "null");
    // Newest first matters together with the limit: in a window with more rows, the oldest are the
    // ones left out.
    q.order("received_at.desc").param("limit", kScanLimit);
    auto rows = remote->rows("email_messages", q);
    if (!rows) return std::unexpected(rows.error());
    json counts = json::object();
    // Starting each label at 0 keeps labels without mail in the answer. The lookup below then
    // skips keys on e-mails that are not in the catalogue. An e-mail with two labels counts under
    // both, so the counts may add up to more than scanned.
    for (const auto& l : *cat) counts[l.key] = 0;
    for (const auto& row : *rows)
        for (const auto& key : catalog::string_list(api::http::member_or_null(row, "ai_labels")))
            if (auto it = counts.find(key); it != counts.end()) *it = it->get<std::int64_t>() + 1;
    // Exactly 5000 rows also read as capped, because a full answer cannot tell whether more exist.
    return api::http::Resp::json(
        {{"days", days}, {"scanned", rows->size()}, {"capped", rows->size() >= kScanLimit}, {"counts", std::move(counts)}});
}

api::http::Result emails(const core::state::AppState& state, const api::http::Req& req, const account::remote::Remote* as) {
    auto key = req.query("key");
    if (!key) return std::unexpected(ApiError(400, "缺少分类"));
    const bool all = whole_feed(req);
    const auto days = days_param(req);
    const auto limit = limit_param(req);
    auto remote = account::remote::connect_or(state, as);
    if (!remote) return std::unexpected(remote.error());
    auto cat = catalog::load_catalog(*remote);
    if (!cat) return std::unexpected(cat.error());
    if (!catalog::find(*cat, *key)) return std::unexpected(ApiError(404, "这个分类不存在或你看不到"));

    auto q = remote->in_team();
    q.param("select", "email_id,subject,sender_name,sender_address,received_at,ai_labels").filter("labels_text", "like", key_pattern(*key));
    if (!all) q.filter("received_at", "gte", since(days));
    // The server applies its limit before the visibility check below removes rows, so five times
    // as many are asked for: 20 asks for 100, 50 for 200 instead of 250.
    q.order("received_at.desc").param("limit", std::min(limit * 5, kRowsLimit));
    auto rows = remote->rows("inbox_mail_workflow_feed", q);
    if (!rows) return std::unexpected(rows.error());
    json items = json::array();
    for (const auto& row : *rows) {
        // Rows arrive newest first, so stopping here keeps the newest visible ones.
        if (items.size() >= limit) break;
        if (catalog::email_visible_to(*cat, api::http::member_or_null(row, "ai_labels"), remote->scope.profile_id))
            items.push_back(item_of(row));
    }
    json out = {{"key", *key}, {"total", rows->size()}, {"emails", std::move(items)}, {"truncated", rows->size() > limit}};
    if (all) out["scope"] = "all";
    else out["days"] = days;
    return api::http::Resp::json(std::move(out));
}

}  // namespace tidepost::labels::stats

/*
 * Turns stored rows, request values and catalogues into the forms the label AI calls work with.
 * manager connects first, because the role it checks comes from that connection's scope, and hands
 * the same connection on for the queries that follow.
 */
#include "screening/label_ai/helpers.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tidepost::screening::label_ai {

using nlohmann::json;

json sample(const json& row) {
    json out = json::object();
    for (const char* name : {"id", "sender_name", "sender_address", "ai_summary", "body_preview"})
        out[name] = api::http::member_or_null(row, name);
    out["subject"] = api::http::text_or_empty(row, "subject");
    return out;
}

std::expected<account::remote::Remote, api::http::ApiError> manager(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (remote->scope.team_role != "team_admin")
        return std::unexpected(api::http::ApiError(403, "只读成员不能执行这项 AI 分类操作"));
    return remote;
}

std::string cut(std::string_view text, std::size_t n) { return core::util::char_prefix(core::util::trim(text), n); }

// The unsigned test must come first: nlohmann/json also reports unsigned values as integers, and
// reading one above the signed 64-bit maximum as int64_t would turn it negative and so into 0. For
// example, -3 gives 0 and 2.9 gives 2.
std::uint64_t whole_number(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return std::max<std::int64_t>(v.get<std::int64_t>(), 0);
    if (!v.is_number_float()) return 0;
    const double d = v.get<double>();
    // Converting a NaN or out-of-range double to an unsigned integer is undefined in C++, so such
    // values have to leave before the final cast.
    if (!std::isfinite(d) || d < 0) return 0;
    // 2^64 and above do not fit.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::floor(d));
}

labels::catalog::Catalog enabled(labels::catalog::Catalog labels) {
    std::erase_if(labels, [](const labels::catalog::Label& l) { return !l.enabled; });
    return labels;
}

server::serverdb::Query team_emails(const account::remote::Remote& remote) {
    auto q = remote.in_team();
    q.filter("deleted_at", "is", "null");
    return q;
}

std::vector<json> compact(std::vector<std::pair<std::string, json>> pairs) {
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<json> out;
    out.reserve(pairs.size());
    for (auto& p : pairs) out.push_back(std::move(p.second));
    return out;
}

}  // namespace tidepost::screening::label_ai

/*
 * Checks the body of a workflow request in two stages. parse_fields looks at form alone and stops
 * at the first refusal, leaving a Fields in which an absent member means the body did not set it.
 * check_references then asks the server about the members that are present, so it expects values
 * that already passed the first stage. priority_after stands apart and picks the priority that
 * places a new row behind the existing ones.
 */
#include "workflows/fields.hpp"

#include "core/page_text.hpp"
#include "core/util.hpp"
#include "workflows/members.hpp"
#include "workflows/records.hpp"
#include "workflows/webhooks.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

namespace tidepost::workflows {

using nlohmann::json;

namespace {

// "{max}" in these texts is a placeholder: such a pair must go through with_max, since `refuse`
// sends the text as it stands.
constexpr Pair kName{"名称须为 1～{max} 个字", "The name must be between 1 and {max} characters"};
constexpr Pair kEnabled{"enabled 须为布尔值", "enabled must be a boolean"};
constexpr Pair kPriority{"priority 无效", "priority is invalid"};
constexpr Pair kLabelCount{"至少选择 1 个分类，最多 {max} 个", "Select between 1 and {max} categories"};
constexpr Pair kLabelBad{"分类无效", "The selected categories are invalid"};
constexpr Pair kAssignee{"负责人无效", "The assignee is invalid"};
constexpr Pair kNotify{"通知方式无效", "The notification method is invalid"};
constexpr Pair kMissingLabels{"所选分类不存在或已被删除", "A selected category does not exist or has been deleted"};

constexpr std::size_t kNameMax = 80;
constexpr std::size_t kLabelMax = 50;
constexpr std::size_t kWebhookMax = 10;

std::string with_max(std::string_view lang, Pair pair, std::size_t max) {
    auto t = text(lang, pair);
    const auto n = std::to_string(max);
    // The search resumes behind the inserted number, so replaced text is not scanned again; the 5
    // below is the length of "{max}".
    for (auto at = t.find("{max}"); at != std::string::npos; at = t.find("{max}", at + n.size()))
        t.replace(at, 5, n);
    return t;
}

// Counts as JavaScript's string length does: each lead byte is one unit, and a four-byte character
// is two because UTF-16 stores it as a surrogate pair. "aé😀" gives 1 + 1 + 2 = 4. The input is
// taken to be valid UTF-8.
std::size_t utf16_length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

// Tests length and alphabet only; whether such a channel can be used is left to check_webhooks.
// The cast is needed because isxdigit is undefined for negative char values.
bool hex_or_hyphen(std::string_view s) {
    return s.size() == 36 && std::all_of(s.begin(), s.end(), [](char c) { return c == '-' || std::isxdigit(static_cast<unsigned char>(c)); });
}

bool is_notify_via(const std::string& s) {
    return s == "auto" || s == "cairn" || s == "wecom" || s == "feishu" || s == "dingtalk";
}

}  // namespace

bool Fields::any() const {
    // Tests presence, not value: `enabled` set to false or an empty channel list still counts as
    // something to change.
    return name || enabled || priority || label_keys || assignee_profile_id || notify_via || webhook_channel_ids;
}

std::expected<Fields, std::string> parse_fields(const json& body, bool partial, std::string_view lang) {
    Fields f;
    auto refuse = [&](Pair p) { return std::unexpected(text(lang, p)); };
    // A body that is not an object counts as having no keys: partial mode then yields empty
    // Fields, while complete mode refuses at the missing name.
    auto has = [&](const char* key) { return body.is_object() && body.contains(key); };

    if (has("name")) {
        const auto& v = body["name"];
        if (!v.is_string()) return std::unexpected(with_max(lang, kName, kNameMax));
        auto trimmed = core::page_text::js_trim(v.get_ref<const std::string&>());
        // Measured after trimming, so a name of blanks has 0 units and is refused.
        auto units = utf16_length(trimmed);
        if (units < 1 || units > kNameMax) return std::unexpected(with_max(lang, kName, kNameMax));
        f.name = std::string(trimmed);
    } else if (!partial) {
        return std::unexpected(with_max(lang, kName, kNameMax));
    }

    // Neither this key nor "priority" is required or given a default, even in complete mode; the
    // caller sees them as absent.
    if (has("enabled")) {
        if (!body["enabled"].is_boolean()) return refuse(kEnabled);
        f.enabled = body["enabled"].get<bool>();
    }

    if (has("priority")) {
        double n = core::page_text::js_number(body["priority"]);
        // NaN, infinities, fractions and values outside 0 to kMaxPriority are refused before the
        // cast, which is undefined for a double that does not fit. 5.0 passes as 5, 5.5 does not.
        if (!std::isfinite(n) || n != std::trunc(n) || n < 0 || n > static_cast<double>(kMaxPriority))
            return refuse(kPriority);
        f.priority = static_cast<std::int64_t>(n);
    }

    if (has("labelKeys")) {
        const auto& v = body["labelKeys"];
        // The limit applies to the array as sent, before repeats are dropped: 51 entries are
        // refused even if they name a single label.
        if (!v.is_array() || v.empty() || v.size() > kLabelMax) return std::unexpected(with_max(lang, kLabelCount, kLabelMax));
        std::vector<std::string> keys;
        for (const auto& e : v) {
            if (!e.is_string()) return refuse(kLabelBad);
            auto k = core::page_text::js_trim(e.get_ref<const std::string&>());
            if (k.empty()) return refuse(kLabelBad);
            // Compared after trimming, so " a " and "a" become one key; the order of first
            // appearance is kept.
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.emplace_back(k);
        }
        f.label_keys = std::move(keys);
    } else if (!partial) {
        return std::unexpected(with_max(lang, kLabelCount, kLabelMax));
    }

    if (has("assigneeProfileId")) {
        const auto& v = body["assigneeProfileId"];
        if (!v.is_string() || !core::util::is_uuid(v.get_ref<const std::string&>())) return refuse(kAssignee);
        f.assignee_profile_id = v.get<std::string>();
    } else if (!partial) {
        return refuse(kAssignee);
    }

    if (has("notifyVia")) {
        const auto& v = body["notifyVia"];
        // An explicit null selects "auto" in partial mode too, whereas leaving the key out there
        // keeps the member absent.
        if (v.is_null()) f.notify_via = "auto";
        else if (v.is_string() && is_notify_via(v.get_ref<const std::string&>())) f.notify_via = v.get<std::string>();
        else return refuse(kNotify);
    } else if (!partial) {
        f.notify_via = "auto";
    }

    if (has("webhookChannelIds")) {
        const auto& v = body["webhookChannelIds"];
        // An empty array is accepted and stored as an empty list, which differs from leaving the
        // key out: check_references looks at the channels for the first but, on a change, not for
        // the second.
        if (!v.is_array() || v.size() > kWebhookMax) return refuse(kBadWebhooks);
        std::vector<std::string> ids;
        for (const auto& e : v) {
            if (!e.is_string() || !hex_or_hyphen(e.get_ref<const std::string&>())) return refuse(kBadWebhooks);
            if (std::find(ids.begin(), ids.end(), e.get_ref<const std::string&>()) == ids.end())
                ids.push_back(e.get<std::string>());
        }
        f.webhook_channel_ids = std::move(ids);
    }
    return f;
}

std::expected<bool, api::http::ApiError> owns_labels(const account::remote::Remote& remote,
                                                     const std::vector<std::string>& keys) {
    // Needed because all_of is true for an empty range, which would report no keys as owned.
    if (keys.empty()) return false;
    server::serverdb::Query q;
    q.param("select", "key").filter("team_id", "eq", remote.scope.team_id).param("limit", std::uint64_t{200});
    // A key holding "," cannot be asked for; it finds no row.
    auto rows = remote.rows_in("email_labels", "key", keys, q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Compared as a set of keys found, so the answer depends neither on the order of the rows nor
    // on how many share a key.
    std::set<std::string> found;
    for (const auto& row : *rows)
        if (const auto* k = api::http::text_member(row, "key")) found.insert(*k);
    return std::all_of(keys.begin(), keys.end(), [&](const auto& k) { return found.contains(k); });
}

std::expected<void, api::http::ApiError> check_references(const account::remote::Remote& remote, std::string_view lang,
                                                          const Fields& fields,
                                                          const std::optional<std::string>& workflow_id) {
    // In each of these steps an outer failure is the server's and is passed on unchanged, while a
    // false answer becomes a 400 in the request's language.
    if (fields.assignee_profile_id) {
        auto active = is_active_member(remote, *fields.assignee_profile_id);
        if (!active) return std::unexpected(std::move(active.error()));
        if (!*active) return std::unexpected(fail(lang, 400, kInactiveAssignee));
    }
    if (fields.label_keys) {
        auto owned = owns_labels(remote, *fields.label_keys);
        if (!owned) return std::unexpected(std::move(owned.error()));
        if (!*owned) return std::unexpected(fail(lang, 400, kMissingLabels));
    }
    // Creating (no workflow id) is checked even without channels, against an empty list; changing
    // a workflow without naming channels skips the check.
    if (fields.webhook_channel_ids || !workflow_id) {
        static const std::vector<std::string> none;
        auto judged = check_webhooks(remote, workflow_id, fields.webhook_channel_ids ? *fields.webhook_channel_ids : none);
        if (!judged) return std::unexpected(std::move(judged.error()));
        if (!*judged) return std::unexpected(fail(lang, 400, kBadWebhooks));
    }
    return {};
}

std::int64_t priority_after(const std::vector<nlohmann::json>& rows) {
    std::optional<std::int64_t> highest;
    for (const auto& r : rows) {
        const auto& p = api::http::member_or_null(r, "priority");
        if (!p.is_number_integer()) continue;
        // Skipped because an unsigned value above INT64_MAX would turn negative when read as
        // int64_t.
        if (p.is_number_unsigned() && p.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
        auto v = p.get<std::int64_t>();
        highest = highest ? std::max(*highest, v) : v;
    }
    if (!highest) return 10;
    // Capped before adding, so the sum can neither overflow nor pass the maximum: 30 gives 40, and
    // 99995 is first lowered to 99990 and gives 100000.
    return std::min(*highest, kMaxPriority - 10) + 10;
}

}  // namespace tidepost::workflows

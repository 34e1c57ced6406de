/*
 * Reads and stores one settings row per team, holding the names and colours of the alert levels
 * and the nudge window. Stored and sent level data both pass through `normalize`, so replies, the
 * saved row and the audit record share one complete shape. An update checks the role, then the
 * names, then the window, and touches the settings table after all three have passed. It then
 * looks for the team's row to choose between update and insert, and writes the audit record last.
 */
#include "labels/alert_levels.hpp"

#include "account/remote.hpp"
#include "core/logging.hpp"
#include "core/page_text.hpp"
#include "core/time_zone.hpp"
#include "core/util.hpp"
#include "labels/handling/clock.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <iterator>
#include <limits>
#include <set>

namespace tidepost::labels::alert_levels {

namespace {

using api::http::ApiError;
using api::http::member_or_null;
using nlohmann::json;

constexpr const char* kSettings = "mail_workflow_settings";
constexpr std::size_t kNameUnits = 8;

struct Level {
    const char* key;
    const char* name;
    const char* color;
};
// The four default names differ from one another, which lets a set of pure defaults pass the
// duplicate check in `update`.
constexpr Level kLevels[] = {{"P0", "立即", "rose"}, {"P1", "当天", "orange"}, {"P2", "3 天内", "sky"}, {"P3", "1 周内", "slate"}};
const std::set<std::string, std::less<>> kColors = {"rose", "amber", "slate", "orange", "violet", "emerald", "sky"};

constexpr const char* kZone = "Asia/Shanghai";
// Minutes since midnight: 570 is 9:30 and 1140 is 19:00.
constexpr std::int64_t kStart = 570, kEnd = 1140;

// A stored integer is passed on without a range check; the range is enforced on writing, in
// `nudge_window`.
json minute_or(const json& row, const char* column, std::int64_t fallback) {
    auto v = core::util::json_int64(member_or_null(row, column));
    return v ? *v : fallback;
}

// NaN and the infinities fail here, so a number that is missing or could not be read is refused
// together with fractions.
bool whole(double x) { return std::isfinite(x) && std::floor(x) == x; }

// The nudge window of a body's "nudge" member, or the answer refusing it.
std::expected<json, ApiError> nudge_window(const json& nudge) {
    const auto* zone_text = api::http::text_member(nudge, "timeZone");
    // A missing or non-text zone becomes an empty string, which the test below refuses as a wrong
    // window rather than a wrong zone.
    const std::string zone(zone_text ? core::page_text::js_trim(*zone_text) : std::string_view());
    auto number = [&](const char* name) {
        // NaN stands for an absent member, so that it fails `whole` instead of passing as 0.
        if (!nudge.is_object() || !nudge.contains(name)) return std::numeric_limits<double>::quiet_NaN();
        return core::page_text::js_number(nudge[name]);
    };
    const double start = number("startMinute"), end = number("endMinute");
    // The start must come before the end, so a window cannot run past midnight: 1320 to 360 is
    // refused, while 0 to 1440, the whole day, is accepted.
    if (zone.empty() || !whole(start) || !whole(end) || start < 0 || start >= end || end > 1440)
        return std::unexpected(ApiError(400, "催办时间窗口不正确"));
    if (!core::time_zone::parse_time_zone(zone)) return std::unexpected(ApiError(400, "催办时区不正确"));
    // The casts lose nothing, since both numbers are whole and between 0 and 1440 by now.
    return json{{"timeZone", zone}, {"startMinute", static_cast<std::int64_t>(start)}, {"endMinute", static_cast<std::int64_t>(end)}};
}

// Whether the team has a row of `table` matching `filters`.
std::expected<bool, ApiError> team_has(const account::remote::Remote& remote, const char* table,
                                       std::initializer_list<std::pair<const char*, const char*>> filters) {
    // An error means the read failed; `false` means it worked and found no row.
    server::serverdb::Query q;
    q.filter("team_id", "eq", remote.scope.team_id);
    for (const auto& [column, value] : filters) q.filter(column, "eq", value);
    q.param("select", "id");
    auto row = remote.row(table, q);
    if (!row) return std::unexpected(row.error());
    return row->has_value();
}

}  // namespace

json normalize(const json& value) {
    json out = json::object();
    // Walking the fixed levels rather than the given members yields exactly P0 to P3: other
    // members are dropped, and a null or non-object value gives four defaults.
    for (const auto& level : kLevels) {
        const json& given = member_or_null(value, level.key);
        const auto* name = api::http::text_member(given, "name");
        // Trimming before cutting keeps leading blanks from using up the eight units: "
        // abcdefghij" becomes "abcdefgh".
        std::string kept = name ? core::page_text::slice_utf16(core::page_text::js_trim(*name), kNameUnits) : "";
        const auto* color = api::http::text_member(given, "color");
        out[level.key] = {{"name", kept.empty() ? std::string(level.name) : kept},
                          {"color", color && kColors.contains(*color) ? *color : std::string(level.color)}};
    }
    return out;
}

api::http::Result get(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    server::serverdb::Query q;
    q.filter("team_id", "eq", remote->scope.team_id)
        .param("select", "alert_level_labels,time_zone,nudge_start_minute,nudge_end_minute");
    auto row = remote->row(kSettings, q);
    if (!row) return std::unexpected(row.error());
    // Both group checks look for enabled rows of the team; a failure in either fails the whole
    // request instead of being shown as "not configured".
    auto escalation = team_has(*remote, "mail_workflow_group_targets", {{"event", "overdue"}, {"enabled", "true"}});
    if (!escalation) return std::unexpected(escalation.error());
    auto channel = team_has(*remote, "mail_alert_group_channels", {{"enabled", "true"}});
    if (!channel) return std::unexpected(channel.error());

    // A team without a row yields null here, from which every reader below takes its default.
    const json settings = row->value_or(json());
    const auto* zone = api::http::text_member(settings, "time_zone");
    return api::http::Resp::json({{"labels", normalize(member_or_null(settings, "alert_level_labels"))},
                                  {"canEdit", remote->scope.team_role == "team_admin"},
                                  {"groupEscalationConfigured", *escalation},
                                  {"groupChannelConfigured", *channel},
                                  {"nudge",
                                   {{"timeZone", zone ? *zone : std::string(kZone)},
                                    {"startMinute", minute_or(settings, "nudge_start_minute", kStart)},
                                    {"endMinute", minute_or(settings, "nudge_end_minute", kEnd)}}}});
}

api::http::Result update(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    const auto& scope = remote->scope;
    if (scope.team_role != "team_admin") return std::unexpected(ApiError(403, "只有团队管理者可以修改"));
    const json body = api::http::read_json(req.body).value_or(json());

    // Whatever the body leaves out is already a default here, so this replaces all four levels and
    // does not merge with the stored ones.
    const json labels = normalize(member_or_null(body, "labels"));
    std::set<std::string> names;
    for (const auto& level : labels) names.insert(level["name"].get<std::string>());
    // Names are compared after defaults are filled in: sending only P1 with the name "立即" clashes
    // with P0's default, leaving three distinct names and a 400.
    if (names.size() != std::size(kLevels)) return std::unexpected(ApiError(400, "四个档位的名称不能重复"));

    std::optional<json> nudge;
    // An absent member leaves the stored window alone; one that is present, even as null, has to
    // pass the check.
    if (body.is_object() && body.contains("nudge")) {
        auto window = nudge_window(body["nudge"]);
        if (!window) return std::unexpected(window.error());
        nudge = std::move(*window);
    }

    server::serverdb::Query q;
    q.filter("team_id", "eq", scope.team_id).param("select", "id,alert_level_labels");
    auto row = remote->row(kSettings, q);
    if (!row) return std::unexpected(row.error());
    const json stored = row->value_or(json());
    // Normalised like the new labels, so that the audit record compares two values of the same
    // shape.
    const json before = normalize(member_or_null(stored, "alert_level_labels"));

    // The window columns join the change only when a window was sent, so an update does not reset
    // them.
    json change = {{"alert_level_labels", labels}};
    if (nudge) {
        change["time_zone"] = (*nudge)["timeZone"];
        change["nudge_start_minute"] = (*nudge)["startMinute"];
        change["nudge_end_minute"] = (*nudge)["endMinute"];
    }
    // An id shows that the team already has a row; without one the row is created, and needs the
    // organisation and team columns that the update leaves out.
    if (const auto* id = api::http::text_member(stored, "id")) {
        change["updated_at"] = handling::now_iso();
        server::serverdb::Query target;
        target.filter("id", "eq", *id).filter("organization_id", "eq", scope.organization_id);
        if (auto u = remote->update(kSettings, target, change); !u) return std::unexpected(u.error());
    } else {
        change["organization_id"] = scope.organization_id;
        change["team_id"] = scope.team_id;
        if (auto i = remote->insert(kSettings, change); !i) return std::unexpected(account::remote::db_error(std::move(i.error())));
    }

    json changes = {{"before", before}, {"after", labels}};
    if (nudge) changes["nudge"] = *nudge;
    auto audit = account::remote::audit_row(scope, "mail_workflow.level_labels_update", "team", scope.team_id, std::move(changes));
    // The settings are stored by now, so a failed audit write is logged and the caller still gets
    // success.
    if (auto a = remote->insert("audit_logs", audit); !a) core::logging::write("[ALERT_LEVELS] 写审计失败：{}", a.error().text());

    json out = {{"success", true}, {"labels", labels}};
    if (nudge) out["nudge"] = *nudge;
    return api::http::Resp::json(std::move(out));
}

}  // namespace tidepost::labels::alert_levels

/*
 * Turns a plug-in on or off for the active space, moves a pinned plug-in to the current public
 * version, and counts or queues the mail it applies to. Both request handlers check rights and
 * definition first, write the switch row next, start the catch-up after that, and finally build
 * the reply from a fresh read of the switch rows. The sample reader serves both the summary and
 * the job queue, so both see the same sample mail. Helpers hand failures back as error values;
 * once a switch or a save is stored, a failed summary or queuing is only logged.
 */
#include "scenes/switching.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "scenes/catalog/catalog.hpp"
#include "scenes/catalog/records.hpp"
#include "scenes/definition/match.hpp"
#include "scenes/definition/rules.hpp"
#include "scenes/definition/validate.hpp"
#include "scenes/plugin.hpp"
#include "server/zentrel.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace tidepost::scenes::switching {

using api::http::member_or_null;
using api::http::text_member;
using nlohmann::json;
using server::serverdb::Query;

namespace {

// Used when the state has no gateway to ask for the backfill window.
constexpr int kDefaultDays = 30;
// One column list for two readers: the summary needs the sender, time and state columns, the job
// queue the id, team, mailbox and "ai_processed_at". Dropping one makes its check read as absent
// rather than fail.
constexpr const char* kSampleColumns =
    "id,team_id,mailbox_id,sender_address,received_at,ai_processed_at,handling_state,state_actor_type";

// A malformed id, an absent row and a plug-in the caller may not see all get this same text, so
// the reply does not tell them apart.
ApiError not_found(int status = 404) { return ApiError(status, "插件不存在"); }
bool valid_id(std::string_view id) { return id.size() == 36 && core::util::is_uuid(id); }

// "done" counts whoever set it, but "no_action" counts only when a user or a rule set it. So
// "no_action" with no actor recorded is still undecided.
bool decided(const json& mail) {
    const auto* state = text_member(mail, "handling_state");
    if (!state) return false;
    if (*state == "done") return true;
    const auto* actor = text_member(mail, "state_actor_type");
    return *state == "no_action" && actor && (*actor == "user" || *actor == "rule");
}

bool non_empty_text(const json& row, const char* name) {
    const auto* t = text_member(row, name);
    return t && !t->empty();
}

// The stored switch row of the plug-in and the version the space is shown.
api::http::Result answer(const Remote& remote, const json& scene, const std::string& id, bool own,
                         const std::optional<json>& fallback_version, json extra) {
    // Read again rather than passed in, because the callers have just written the row. `stored`
    // points into `switches`, which must therefore live until the reply is built.
    auto switches = catalog::enables(remote);
    if (!switches) return std::unexpected(switches.error());
    const json* stored = catalog::enable_of(*switches, id);
    std::optional<json> shown;
    // For a plug-in of this space `shown` stays empty and a null version is passed on. Otherwise
    // the pinned version wins, and the fallback serves only a row without a pin.
    if (!own) {
        const auto* pinned = stored ? text_member(*stored, "version_id") : nullptr;
        if (pinned) {
            auto v = catalog::version(remote, *pinned);
            if (!v) return std::unexpected(v.error());
            shown = std::move(*v);
        } else {
            shown = fallback_version;
        }
    }
    extra["item"] = catalog::scene_json(remote, scene, stored, shown ? &*shown : nullptr);
    return api::http::Resp::json(std::move(extra));
}

}  // namespace

std::string_view switch_table(const Remote& remote) {
    return remote.scope.personal ? "organization_user_scene_enables" : "team_user_scene_enables";
}

// The space filter matters as much as the plug-in id: the updates use this query as their only
// condition, so without it they would reach the switch rows of other spaces.
Query enable_key(const Remote& remote, const std::string& scene_id) {
    Query q;
    q.filter("scene_id", "eq", scene_id);
    if (remote.scope.personal) q.filter("organization_id", "eq", remote.scope.organization_id);
    else q.filter("team_id", "eq", remote.scope.team_id);
    return q;
}

bool is_enabled(const json* switch_row) { return catalog::switched_on(switch_row); }

json to_json(const Backfill& b) {
    return {{"days", b.days}, {"matched", b.matched}, {"older", b.older}, {"decided", b.decided}};
}

api::http::Result enable(const core::state::AppState& state, std::string_view id, const api::http::Req& req) {
    auto remote = catalog::admin(state);
    if (!remote) return std::unexpected(remote.error());
    if (!valid_id(id)) return std::unexpected(not_found());
    if (req.body.size() > plugin::kMaxBody) return std::unexpected(api::http::malformed_body());
    const auto body = req.body.empty() ? std::optional<json>() : req.json();
    // An empty body, a body that is not an object and a missing member all end as null here, so
    // the one boolean test below refuses them together with values such as 1 or "true".
    const json& flag = body && body->is_object() ? member_or_null(*body, "enabled") : json();
    if (!flag.is_boolean()) return std::unexpected(ApiError(400, "请说明要启用还是停用"));
    const bool on = flag.get<bool>();
    const std::string scene_id(id);
    const auto& scope = remote->scope;

    auto scene = catalog::scene_by_id(*remote, scene_id);
    if (!scene) return std::unexpected(scene.error());
    if (!*scene) return std::unexpected(not_found());
    const bool own = catalog::in_this_space(*remote, **scene);
    auto switches = catalog::enables(*remote);
    if (!switches) return std::unexpected(switches.error());
    // Points into `switches` and is used again when choosing between update and insert, so
    // `switches` must stay alive and unchanged until then.
    const json* current = catalog::enable_of(*switches, scene_id);
    const bool was_on = is_enabled(current);
    // Visibility takes the current switch state into account, which is why the switch rows are
    // read before this check.
    if (!catalog::visible(*remote, **scene, was_on)) return std::unexpected(not_found());

    // Only a real switch-off in a team space is restricted. `was_on` also guarantees that
    // `current` is not null. Whoever is recorded in "enabled_by" may always pause; otherwise it
    // takes management rights over an own plug-in, or a team or tenant manager for one from
    // another space.
    if (!on && !scope.personal && was_on) {
        const auto* by = text_member(*current, "enabled_by");
        const bool allowed = (by && *by == scope.profile_id) ||
                             (own ? catalog::can_manage_scene(*remote, **scene)
                                  : scope.team_role == "team_admin" || scope.can_manage_tenant());
        if (!allowed) return std::unexpected(ApiError(403, "只有创建者、启用的人或团队管理者可以暂停插件"));
    }

    // The public version read for a plug-in of another space, shown when its
    // switch row pins none.
    std::optional<json> public_version;
    if (!own) {
        std::optional<std::string> public_id;
        if (const auto* v = text_member(**scene, "public_version_id")) public_id = *v;
        auto v = catalog::version(*remote, public_id);
        if (!v) return std::unexpected(v.error());
        public_version = std::move(*v);
    }
    json checked;
    if (on) {
        // The definition is validated before anything is written, so a refused one leaves the
        // switch row as it was. A foreign plug-in is judged by its public version, or by its own
        // row when no such version was found.
        const json& stored = own ? member_or_null(**scene, "definition_json")
                             : public_version ? member_or_null(*public_version, "definition_json")
                                              : member_or_null(**scene, "definition_json");
        auto valid = definition::validate_definition(stored, true);
        if (!valid) return std::unexpected(ApiError(400, valid.error()));
        checked = std::move(*valid);
    }

    const std::string now = core::util::now_iso();
    // A switch-off carries this one member, so an existing row keeps its pin, its time and its
    // "enabled_by".
    json change = {{"enabled", on}};
    if (on) {
        change["enabled_at"] = now;
        // Pins only on the way from off to on. With version A pinned and B now public, a repeated
        // switch-on keeps A, while off and then on moves to B.
        if (!own && !was_on) change["version_id"] = member_or_null(**scene, "public_version_id");
        if (!scope.personal) change["enabled_by"] = scope.profile_id;
    }
    const auto table = switch_table(*remote);
    // Shared by the ordinary case and by the insert that lost a race, so both write exactly the
    // same change.
    auto update = [&]() -> std::expected<void, ApiError> {
        auto done = remote->update(table, enable_key(*remote, scene_id), change);
        if (!done) return std::unexpected(done.error());
        return {};
    };
    if (current) {
        if (auto done = update(); !done) return std::unexpected(done.error());
    } else {
        json row = change;
        row["organization_id"] = scope.organization_id;
        row["scene_id"] = scene_id;
        // Set here as well because `change` has no time for a switch-off, and a first request may
        // be one: it then stores a row that is off.
        row["enabled_at"] = now;
        if (!scope.personal) row["team_id"] = scope.team_id;
        auto inserted = remote->insert(table, row);
        // Two switch-ons at once both find no row: the unique key refuses the
        // second insert, which then changes the row the first one wrote.
        if (!inserted && inserted.error().is_conflict()) {
            if (auto done = update(); !done) return std::unexpected(done.error());
        } else if (!inserted) {
            return std::unexpected(account::remote::db_error(std::move(inserted.error())));
        }
    }

    json backfill = nullptr;
    // A repeated switch-on starts no second catch-up and replies with a null "backfill".
    if (on && !was_on) {
        catch_up::after_enabled(state, *remote, "us:" + scene_id);
        const int days = state.gateway ? state.gateway->works_backfill_days() : kDefaultDays;
        auto summary = backfill_summary(*remote, checked, days);
        // The switch is already stored at this point, so a failed count leaves "backfill" null
        // instead of failing the request.
        if (summary) backfill = to_json(*summary);
        else core::logging::write("[USER_SCENE] 启用后统计补处理失败 {}：{}", scene_id, summary.error().message);
    }
    return answer(*remote, **scene, scene_id, own, public_version, json{{"backfill", std::move(backfill)}});
}

// Only the pin changes: the plug-in must come from another space, be public with a public version,
// and already be on here. The enabled flag, its time and its "enabled_by" stay untouched.
api::http::Result follow(const core::state::AppState& state, std::string_view id) {
    auto remote = catalog::admin(state);
    if (!remote) return std::unexpected(remote.error());
    if (!valid_id(id)) return std::unexpected(not_found());
    const std::string scene_id(id);
    auto scene = catalog::scene_by_id(*remote, scene_id);
    if (!scene) return std::unexpected(scene.error());
    // A well-formed id without a row answers 400 here, unlike the 404 for a malformed id.
    if (!*scene) return std::unexpected(not_found(400));
    if (catalog::in_this_space(*remote, **scene))
        return std::unexpected(ApiError(400, "本账户的插件改完立刻生效，不用跟版本"));
    const auto* public_id = text_member(**scene, "public_version_id");
    const auto* status = text_member(**scene, "status");
    if (!public_id || !status || *status != "public") return std::unexpected(ApiError(400, "没有可跟的新版本"));
    auto switches = catalog::enables(*remote);
    if (!switches) return std::unexpected(switches.error());
    if (!is_enabled(catalog::enable_of(*switches, scene_id))) return std::unexpected(ApiError(400, "先启用再跟新版本"));
    auto done = remote->update(switch_table(*remote), enable_key(*remote, scene_id), {{"version_id", *public_id}});
    if (!done) return std::unexpected(done.error());
    // Runs after the new pin is written, with the same call as a switch-on.
    catch_up::after_enabled(state, *remote, "us:" + scene_id);
    auto version = catalog::version(*remote, *public_id);
    if (!version) return std::unexpected(version.error());
    return answer(*remote, **scene, scene_id, false, *version, json::object());
}

// Counts in two passes: recent mail goes to `matched`, older samples to `older`. `decided` is
// shared by both, so it can exceed `matched` but never `matched` plus `older`.
std::expected<Backfill, ApiError> backfill_summary(const Remote& remote, const json& definition, int days) {
    Backfill out;
    out.days = days;
    // Widened to 64 bits before multiplying, since a 32-bit product would overflow from 24,856
    // days on.
    const auto start = std::chrono::system_clock::now() - std::chrono::seconds(std::int64_t{days} * 86'400);
    const std::string since = core::util::iso_millis(start);
    // Reads at most 5,000 mails, newest first, so the cap drops the oldest. 1,200 mails come as
    // 500, 500 and 200, and the short third page ends the loop; exactly 1,000 need a third, empty
    // page to end it.
    for (int page = 0; page < kBackfillPages; ++page) {
        Query q = remote.in_team();
        q.param("select", "id,sender_address,handling_state,state_actor_type")
            .filter("received_at", "gte", since)
            .filter("deleted_at", "is", "null")
            .order("received_at.desc")
            .param("limit", kBackfillPage)
            .param("offset", kBackfillPage * static_cast<std::uint64_t>(page));
        auto rows = remote.rows("email_messages", q);
        if (!rows) return std::unexpected(rows.error());
        for (const auto& mail : *rows) {
            // The query does not filter by sender, so the page limits apply to all the team's mail
            // and not just to matching mail.
            if (!definition::scene_matches(api::http::text_or_empty(mail, "sender_address"), definition)) continue;
            ++out.matched;
            if (decided(mail)) ++out.decided;
        }
        if (rows->size() < kBackfillPage) break;
    }
    auto samples = scene_sample_emails(remote, definition, remote.scope.team_id);
    if (!samples) return std::unexpected(samples.error());
    for (const auto& mail : *samples) {
        const auto* received = text_member(mail, "received_at");
        const auto at = received ? core::util::parse_rfc3339(*received) : std::nullopt;
        // Samples inside the window belong to the first pass and would be counted twice. With 30
        // days, a sample 10 days old is skipped and one 45 days old counts as older, as does one
        // without a readable time.
        if (at && *at >= start) continue;
        ++out.older;
        if (decided(mail)) ++out.decided;
    }
    return out;
}

std::expected<std::vector<json>, ApiError> scene_sample_emails(const Remote& remote, const json& definition,
                                                               const std::optional<std::string>& team_id) {
    const auto ids = definition::strings(member_or_null(definition, "sampleEmailIds"));
    // Returns before the query, so a definition without samples costs no read.
    if (ids.empty()) return std::vector<json>{};
    Query q;
    q.param("select", kSampleColumns).filter("organization_id", "eq", remote.scope.organization_id);
    if (team_id) q.filter("team_id", "eq", *team_id);
    q.filter("deleted_at", "is", "null").param("limit", static_cast<std::uint64_t>(ids.size()));
    auto rows = remote.rows_in("email_messages", "id", ids, q);
    if (!rows) return std::unexpected(rows.error());
    std::vector<json> out;
    for (auto& row : *rows)
        if (definition::scene_matches(api::http::text_or_empty(row, "sender_address"), definition))
            out.push_back(std::move(row));
    return out;
}

std::expected<void, ApiError> queue_samples(const Remote& remote, const std::string& app_id,
                                            const catch_up::Runs& runs) {
    // 39 is the 3 characters of "us:" plus a 36-character UUID. Other app ids are a success with
    // nothing to do, so callers need not sort them out first.
    if (app_id.size() != 39 || !app_id.starts_with("us:") || !core::util::is_uuid(std::string_view(app_id).substr(3)))
        return {};
    auto scene = catalog::scene_by_id(remote, app_id.substr(3));
    if (!scene) return std::unexpected(scene.error());
    if (!*scene || !catalog::in_this_space(remote, **scene)) return {};
    // One id for the whole call, shared by all mails whose team has no entry in `runs`.
    const std::string own_run = core::util::new_id();
    // Samples are recorded from team-scoped reads; in a team space only the
    // caller's team's mail is queued, so no one makes works of another
    // team's mail.
    const std::optional<std::string> team =
        remote.scope.personal ? std::nullopt : std::optional<std::string>(remote.scope.team_id);
    auto samples = scene_sample_emails(remote, member_or_null(**scene, "definition_json"), team);
    if (!samples) return std::unexpected(samples.error());
    for (const auto& mail : *samples) {
        const auto* id = text_member(mail, "id");
        const auto* mail_team = text_member(mail, "team_id");
        // Mail without a team cannot be given a job, and mail with no "ai_processed_at" yet is
        // passed over without an error.
        if (!id || !mail_team || mail_team->empty() || !non_empty_text(mail, "ai_processed_at")) continue;
        std::string run = own_run;
        for (const auto& [run_team, run_id] : runs)
            if (run_team == *mail_team) {
                run = run_id;
                break;
            }
        json job = {{"p_job_type", "work_claim"},
                    {"p_dedupe_key", "work-scene:" + run + ":" + *id},
                    {"p_organization_id", remote.scope.organization_id},
                    {"p_team_id", *mail_team},
                    {"p_mailbox_id", member_or_null(mail, "mailbox_id")},
                    {"p_email_message_id", *id},
                    {"p_related_id", nullptr},
                    {"p_priority", 5},
                    {"p_available_at", core::util::now_iso()},
                    {"p_max_attempts", 5},
                    {"p_payload", {{"reason", "scene_enabled"}}}};
        // Jobs queued before a failure stay queued; nothing here takes them back.
        if (auto queued = remote.rpc("enqueue_worker_job", job); !queued) return std::unexpected(queued.error());
    }
    return {};
}

void after_samples_saved(const Remote& remote, const std::string& scene_id) {
    auto fail = [&](const ApiError& e) {
        core::logging::write("[USER_SCENE] 保存插件后排样例认领失败 {}：{}", scene_id, e.message);
    };
    auto switches = catalog::enables(remote);
    if (!switches) return fail(switches.error());
    if (!is_enabled(catalog::enable_of(*switches, scene_id))) return;
    // No runs are passed, so all jobs of this save share one new run id.
    if (auto done = queue_samples(remote, "us:" + scene_id, {}); !done) fail(done.error());
}

}  // namespace tidepost::scenes::switching

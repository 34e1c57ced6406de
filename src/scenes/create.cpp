/*
 * Saves a new plug-in from a draft made by rules and answers at once, then has a detached thread
 * replace that draft with the model's. `create` checks the input, inserts the row and packs a
 * `RefineJob`; `start_refinement` gives the thread its own copies and runs `refine_scene`. The
 * request and the thread meet again only in the saved row, whose "updated_at" tells whether anyone
 * touched it in between. The thread reports to the log or the crash hook, never to the request.
 */
#include "scenes/create.hpp"

#include "api/timing.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "diagnostics/crash.hpp"
#include "scenes/catalog/records.hpp"
#include "scenes/definition/rules.hpp"
#include "scenes/definition/validate.hpp"
#include "scenes/draft.hpp"
#include "scenes/plugin.hpp"
#include "scenes/samples.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

namespace tidepost::scenes::create {

using nlohmann::json;
using server::serverdb::Query;
namespace util = core::util;
namespace def = definition;

namespace {

// The binding of a refinement: the same member, in the same personal space
// of the same organisation, as when the plug-in was created.
bool still_bound(const account::remote::Scope& now, const RefineJob& job) {
    // `space_id` was filled from the scope's team id, which is the space id in the personal space
    // too, so the two compare directly.
    return now.personal && now.organization_id == job.organization_id && now.profile_id == job.profile_id &&
           now.team_id == job.space_id;
}

// Connects anew because an earlier `Remote` holds the scope of its own time and would not show a
// later switch. A failed connection counts as no longer bound.
bool bound_now(const core::state::AppState& state, const RefineJob& job) {
    auto now = account::remote::connect(state);
    return now && still_bound(now->scope, job);
}

}  // namespace

// Each check that can refuse the input comes before the insert, so a refused request leaves no row
// behind.
api::http::Result create(const core::state::AppState& state, const api::http::Req& req) {
    api::timing::Steps steps("新建自定义插件");
    auto remote = catalog::admin(state);
    if (!remote) return std::unexpected(remote.error());
    steps.mark("连接与权限");
    auto body = plugin::body_object(req);
    if (!body) return std::unexpected(api::http::malformed_body());
    auto requirement = drafting::checked_prompt(*body);
    if (!requirement) return std::unexpected(requirement.error());

    auto own = catalog::own_scenes(*remote);
    if (!own) return std::unexpected(own.error());
    // `own_scenes` returns up to 25 rows, enough to see the cap: 19 plug-ins let one more in, 20
    // refuse it.
    if (own->size() >= kMaxScenes)
        return std::unexpected(api::http::ApiError(
            400, fmt::format("每个{}最多 {} 个自定义插件", remote->scope.personal ? "账户" : "团队", kMaxScenes)));

    auto wanted = samples::sample_request(*body);
    auto rows = samples::sample_emails(*remote, wanted.email_ids);
    if (!rows) return std::unexpected(rows.error());
    steps.mark("校验与样例");

    // Sample senders and typed addresses are judged together, so one company address from either
    // source is enough.
    std::vector<std::string> senders;
    for (const auto& row : *rows) senders.push_back(api::http::text_or_empty(row, "sender_address"));
    senders.insert(senders.end(), wanted.sender_addresses.begin(), wanted.sender_addresses.end());
    if (def::extract_domains(senders).company.empty())
        return std::unexpected(
            api::http::ApiError(400, "要勾选样例邮件或填写发件地址（公共邮箱不算），插件靠发件域名认邮件"));

    auto prepared = draft::prepare_draft(*requirement, *rows, wanted.sender_addresses, {});
    // Needs no model, so the plug-in has a usable draft before any refinement and keeps it when
    // none runs.
    json rule = draft::fallback_draft(prepared.input);
    steps.mark("规则草稿");

    // The draft's values stand unless the body gives its own. The flags record which ones the user
    // chose, and the refinement leaves those alone.
    json name = rule["name"], description = rule["description"], icon = rule["icon"];
    bool keep_name = false, keep_description = false, keep_icon = false;
    if (const auto* given = api::http::text_member(*body, "name")) {
        const auto t = util::trim(*given);
        // Counted after trimming: " A " is one character and is treated as not given, so the
        // draft's name stays and the refinement may replace it. A name of 45 characters is cut to
        // 40 and kept.
        if (util::char_length(t) >= 2) name = util::char_prefix(t, 40), keep_name = true;
    }
    if (const auto* given = api::http::text_member(*body, "description")) {
        const auto t = util::trim(*given);
        if (!t.empty()) description = util::char_prefix(t, 200), keep_description = true;
    }
    // Any text counts as the user's choice, without trimming; `validate_meta` then gets it along
    // with the other values.
    if (const auto* given = api::http::text_member(*body, "icon")) icon = *given, keep_icon = true;
    auto meta = def::validate_meta(name, description, icon, json(*requirement));
    if (!meta) return std::unexpected(api::http::ApiError(400, meta.error()));

    // The samples are merged in before validation, so what is checked is what gets stored.
    auto definition = def::validate_definition(
        samples::with_samples(rule["definition"], *rows, wanted.sender_addresses), false);
    if (!definition) return std::unexpected(api::http::ApiError(400, definition.error()));

    const std::string id = util::new_id();
    // One stamp serves both "created_at" and "updated_at". The refinement relies on their being
    // equal: it looks for the creation stamp in "updated_at".
    const std::string now = util::now_iso();
    // The personal space is stored as a null team, matching the filter `own_scenes` uses; the
    // scope's team id here would hide the plug-in from that list.
    const json row = {{"id", id},
                      {"organization_id", remote->scope.organization_id},
                      {"created_by", remote->scope.profile_id},
                      {"team_id", remote->scope.personal ? json(nullptr) : json(remote->scope.team_id)},
                      {"name", meta->name},
                      {"description", meta->description},
                      {"icon", meta->icon},
                      {"status", "draft"},
                      {"prompt", meta->prompt},
                      {"definition_json", std::move(*definition)},
                      {"created_at", now},
                      {"updated_at", now}};
    auto written = remote->insert("user_scenes", row);
    if (!written) return std::unexpected(account::remote::db_error(std::move(written.error())));
    // An insert that reports success but returns no row counts as not saved, and `front()` below
    // needs at least one.
    if (written->empty()) return std::unexpected(api::http::ApiError(400, "没能保存自定义插件"));
    steps.mark("写入");

    const json& saved = written->front();
    const auto* saved_id = api::http::text_member(saved, "id");
    const auto* saved_stamp = api::http::text_member(saved, "created_at");
    // Takes the stamp as the server returned it, since the server may write the same moment in
    // another form and the later filter compares against its value. The local id and stamp are
    // used only when the answer lacks them. Requirement, samples and senders are copied, as the
    // request ends before the thread does.
    RefineJob job{saved_id ? *saved_id : id,
                  remote->scope.organization_id,
                  remote->scope.profile_id,
                  remote->scope.team_id,
                  saved_stamp ? *saved_stamp : now,
                  *requirement,
                  *rows,
                  wanted.sender_addresses,
                  keep_name,
                  keep_description,
                  keep_icon};
    // The refinement runs only in the personal space and with a gateway
    // client; elsewhere the rule draft stays, no thread is started for
    // nothing, and the page is told so.
    const bool ai_pending = remote->scope.personal && state.gateway != nullptr;
    if (ai_pending && !start_refinement(state, std::move(job)))
        return std::unexpected(api::http::ApiError::internal("后台完善插件配置的线程没能启动"));
    steps.mark("后台完善已排队");

    // Both pointers are null because a new plug-in has no switch row yet and, belonging to this
    // space, is shown live without a version.
    return api::http::Resp::json(json{{"item", catalog::scene_json(*remote, def::with_definition(saved), nullptr, nullptr)},
                                      {"droppedPublic", std::move(prepared.dropped_public)},
                                      {"aiPending", ai_pending}},
                                 201);
}

void refine_scene(const core::state::AppState& state, RefineJob job, const Drafter& drafter) {
    api::timing::Steps steps("后台完善自定义插件");
    auto remote = account::remote::connect(state);
    if (!remote) {
        core::logging::write("[USER_SCENES] 后台完善插件配置连不上服务：" + remote.error().message);
        return;
    }
    steps.mark("连接");
    // Tested before drafting so that no model call is spent on a plug-in whose result could not be
    // written.
    if (!still_bound(remote->scope, job) || !state.gateway) return;

    auto drafted = drafter(state.gateway.get(), *remote, job.requirement, job.samples, job.sender_addresses, {},
                           job.scene_id);
    steps.mark("模型起草");
    // The model may take long: the member may have switched space or
    // signed out meanwhile, and then nothing is written.
    if (!bound_now(state, job)) return;

    // Only the columns to change are sent. The new "updated_at" also retires the creation stamp,
    // so a second refinement with the same job would find no row.
    json change = {
        {"definition_json", samples::with_samples(drafted.draft["definition"], job.samples, job.sender_addresses)},
        {"updated_at", util::now_iso()}};
    if (!job.keep_name) change["name"] = drafted.draft["name"];
    if (!job.keep_description) change["description"] = drafted.draft["description"];
    if (!job.keep_icon) change["icon"] = drafted.draft["icon"];
    Query q;
    // An edit made while the model was drafting has moved "updated_at" on, so the filter matches
    // no row and the edit stands. The comparison is part of the write itself, leaving no gap
    // between test and update.
    q.filter("id", "eq", job.scene_id)
        .filter("organization_id", "eq", job.organization_id)
        .filter("updated_at", "eq", job.created_stamp);
    // Written with the token of the account the plug-in was made in.
    auto written = remote->update("user_scenes", q, change);
    if (!written)
        core::logging::write("[USER_SCENES] 后台完善插件配置失败 " + job.scene_id + "：" + written.error().message);
    steps.mark("写回");
}

bool start_refinement(const core::state::AppState& state, RefineJob job, Drafter drafter) {
    try {
        // The state is cloned and the job and drafter moved in, so the detached thread holds
        // nothing that belongs to the request. `mutable` lets the body move the job onward.
        std::thread([state = state.clone(), job = std::move(job), drafter = std::move(drafter)]() mutable {
            // An exception leaving a thread's function ends the whole program, so both handlers
            // are needed: one for standard exceptions, one for anything else.
            try {
                refine_scene(state, std::move(job), drafter);
            } catch (const std::exception& e) {
                diagnostics::crash::report(diagnostics::crash::current_failure(
                    std::string("后台完善插件配置崩溃了：") + e.what()));
            } catch (...) {
                diagnostics::crash::report(diagnostics::crash::current_failure("后台完善插件配置崩溃了"));
            }
        }).detach();
    } catch (const std::system_error&) {
        // `std::thread` throws this when the system cannot give it a thread; the refinement has
        // then not begun.
        return false;
    }
    return true;
}

}  // namespace tidepost::scenes::create

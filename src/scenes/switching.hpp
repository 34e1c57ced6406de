// Switching a custom plug-in on and off in the active space and following
// the versions of one made elsewhere: PATCH /api/user-scenes/{id}/enable and
// POST /api/user-scenes/{id}/follow, the switch row's key, the backfill
// summary shown after a switch-on, and the queuing of a plug-in's saved
// sample mail as work-claim jobs so that its works appear at once.
//
// A personal space keeps its switch rows in
// `organization_user_scene_enables`, a team space in
// `team_user_scene_enables`. A plug-in of another space runs the version
// its switch row pins, pinned anew at every switch-on from off.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "scenes/catch_up.hpp"
#include "server/serverdb.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::scenes::switching {

using Remote = account::remote::Remote;
using api::http::ApiError;

// 200 {"item": reply shape, "backfill": summary or null}.
api::http::Result enable(const core::state::AppState& state, std::string_view id, const api::http::Req& req);
// 200 {"item": reply shape}: the switched-on plug-in of another space now
// runs its newest public version.
api::http::Result follow(const core::state::AppState& state, std::string_view id);

// The switch table of the active space.
std::string_view switch_table(const Remote& remote);
// The filters of one plug-in's switch row in the active space.
server::serverdb::Query enable_key(const Remote& remote, const std::string& scene_id);
// The row exists and its "enabled" is the boolean true.
bool is_enabled(const nlohmann::json* switch_row);

struct Backfill {
    int days = 0;
    std::int64_t matched = 0;
    std::int64_t older = 0;
    std::int64_t decided = 0;
};
nlohmann::json to_json(const Backfill& b);

// The newest mails of the caller's team within the last `days` (at most
// 10 pages of 500), which the definition matches and how many are decided,
// plus the plug-in's saved samples received before the window.
std::expected<Backfill, ApiError> backfill_summary(const Remote& remote, const nlohmann::json& definition, int days);

// The definition's saved sample mails ("sampleEmailIds") of the caller's
// organisation, in the given team only when one is given, still matched
// by the definition.
std::expected<std::vector<nlohmann::json>, ApiError> scene_sample_emails(const Remote& remote,
                                                                         const nlohmann::json& definition,
                                                                         const std::optional<std::string>& team_id);

// Queues one "work_claim" job per saved sample mail of the plug-in named
// by `app_id` ("us:" + id; any other app id queues nothing). A plug-in of
// another space queues nothing. In a team space only the caller's team's
// mail is read. A mail of a team in `runs` takes that run's id, any other
// one new id of this call. Stops at the first failed call.
std::expected<void, ApiError> queue_samples(const Remote& remote, const std::string& app_id,
                                            const catch_up::Runs& runs);

// After a plug-in's samples were saved: queues them when the plug-in is
// switched on in the space. Failures are only logged.
void after_samples_saved(const Remote& remote, const std::string& scene_id);

// The most pages and the page size the backfill summary reads.
inline constexpr int kBackfillPages = 10;
inline constexpr std::uint64_t kBackfillPage = 500;

}  // namespace tidepost::scenes::switching

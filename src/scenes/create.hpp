// Creating a custom plug-in (POST /api/user-scenes) and its refinement in
// the background. The request does not wait for the model: it saves the
// rule draft at once and answers with it, then one detached thread drafts
// the plug-in with the model and writes that draft back only when nobody
// changed the plug-in since its creation (the write is filtered on the
// creation stamp, so an edit made first always wins).
//
// The refinement is bound to the account and space the plug-in was made
// in: it runs only in that same personal space, for the same member, and
// checks that again right before it writes, so a space switch or another
// account's sign-in meanwhile leaves the plug-in alone. It owns copies of
// everything it reads, catches everything at its top and reports a crash
// through the crash hook; it never ends the program.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "scenes/drafting.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::scenes::create {

// What the request hands to the refinement; the thread owns it.
struct RefineJob {
    std::string scene_id;
    std::string organization_id;  // the caller's at creation
    std::string profile_id;        // the member who created it
    std::string space_id;          // the personal space it was created in
    std::string created_stamp;     // "created_at" as the server returned it (the write's condition)
    std::string requirement;
    std::vector<nlohmann::json> samples;       // the sample e-mail rows read at creation
    std::vector<std::string> sender_addresses;  // the typed senders
    bool keep_name = false;
    bool keep_description = false;
    bool keep_icon = false;
};

// The drafting step of the refinement (`drafting::draft_with` by default).
using Drafter = std::function<drafting::Drafted(
    const server::zentrel::Zentrel* gateway, const account::remote::Remote& remote, std::string_view prompt,
    const std::vector<nlohmann::json>& samples, const std::vector<std::string>& typed_senders,
    std::vector<std::string> fallback_domains, const std::string& resource_id)>;

// POST /api/user-scenes ("prompt", "emailIds", "senderAddresses", "name",
// "description", "icon"): 201 {"item", "droppedPublic", "aiPending"}. At
// most 20 plug-ins per space; the samples and typed senders must give a
// company domain. "aiPending" is true exactly when the refinement will run
// (the personal space, with a gateway client). 500 after the row was saved
// when the refinement's thread cannot be started.
api::http::Result create(const core::state::AppState& state, const api::http::Req& req);

// The refinement itself, on the calling thread: connects with the state's
// current session and space, drafts with the model when the binding holds,
// and writes name, description, icon (those the user did not give),
// definition (with the samples recorded) and "updated_at" when the row
// still carries the creation stamp. Failures are only logged.
void refine_scene(const core::state::AppState& state, RefineJob job, const Drafter& drafter = drafting::draft_with);

// Starts `refine_scene` on one detached thread with a copy of the state;
// an exception escaping it is reported through the crash hook. False when
// the thread cannot be started.
bool start_refinement(const core::state::AppState& state, RefineJob job, Drafter drafter = drafting::draft_with);

// The most plug-ins a space may have.
inline constexpr std::size_t kMaxScenes = 20;

}  // namespace tidepost::scenes::create

/*
 * Turns two C++ calls into kit calls, packing the arguments in order into a JSON list beside a
 * freshly built Host.
 */
#include "works/kit/entries.hpp"

#include "works/kit/call.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::works::kit {

using nlohmann::json;

std::expected<json, std::string> run_job(const core::state::AppState& state, const account::remote::Remote& remote,
                                         const json& job, std::string_view worker_id) {
    // json(worker_id) makes a text of its own, so the list does not point into the caller's
    // characters.
    return call(Host(state, remote.credentials(), program_services()), "runClaimedJob", {job, json(worker_id)});
}

std::expected<json, std::string> work_title(const core::state::AppState& state,
                                            const account::remote::Credentials& credentials, const json& work,
                                            std::string_view lang) {
    return call(Host(state, credentials, program_services()), "workTitle", {work, json(lang)});
}

}  // namespace tidepost::works::kit

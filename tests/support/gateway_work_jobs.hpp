// The stand-in's job queue and reminder tables, as the server keeps them:
// `worker_jobs` with `enqueue_worker_job` (one row per dedupe key, answering
// its id) and the four settle functions (only for the worker holding the
// lease), the trigger that queues a "work_claim" when screening first
// finishes an e-mail that needs doing, `work_reminders` (dedupe key unique),
// the reminder-hour preferences of both kinds of space, and the rule that
// an e-mail is linked to at most one work.
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace tidepost::testsupport {

void serve_work_jobs(Gateway& gw);

// Queues (or reuses) the row of `args`' dedupe key in `rows`, as
// `enqueue_worker_job` does; answers the row's id.
std::int64_t enqueue_job(std::vector<nlohmann::json>& rows, const nlohmann::json& args);

}  // namespace tidepost::testsupport

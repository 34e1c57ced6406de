/*
 * Builds the column sets for a screened e-mail and writes them with conditional updates. The
 * handling set is the analysis set plus the decision, so write_guarded can try the full one and
 * fall back to the smaller one without losing any analysis. save_analysis writes the labels before
 * that; save_platform_notice sends fixed values through the same two steps.
 */
#include "screening/save.hpp"

#include "core/util.hpp"

namespace tidepost::screening::save {

namespace {

using nlohmann::json;

// An explicit null clears what an earlier screening left in the column; leaving the key out would
// keep the old value.
json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

// The handling write where the e-mail is still "triaging", else the analysis write.
std::expected<void, api::http::ApiError> write_guarded(const account::remote::Remote& remote, std::string_view email_id,
                                                       const json& handling, const json& analysis) {
    server::serverdb::Query guarded;
    // The state is tested inside the update itself, so no change can slip in between a check and
    // the write.
    guarded.filter("id", "eq", email_id).filter("handling_state", "eq", "triaging");
    auto first = remote.update("email_messages", guarded, handling);
    if (!first) return std::unexpected(std::move(first.error()));
    // A returned row means the handling write matched, and the analysis columns went with it.
    if (!first->empty()) return {};
    server::serverdb::Query plain;
    plain.filter("id", "eq", email_id);
    if (auto second = remote.update("email_messages", plain, analysis); !second)
        return std::unexpected(std::move(second.error()));
    return {};
}

}  // namespace

json analysis_columns(const analysis::Analysis& a, const policy::Decision& decision,
                      const std::optional<std::string>& version_id, bool personal, std::string_view now) {
    json w = json::object();
    w["importance"] = a.importance;
    w["importance_score"] = a.importance_score;
    w["ai_summary"] = a.summary;
    w["ai_reason"] = a.reason;
    w["action_type"] = or_null(a.action_type);
    w["ai_enforcement"] = or_null(a.enforcement);
    w["ai_enforce_deadline"] = or_null(a.enforce_deadline);
    // Comes from the decision but belongs to the analysis set, so it is saved even when the
    // handling columns are not.
    w["ai_force_reason"] = or_null(decision.force_reason);
    w["ai_processed_at"] = std::string(now);
    w["ai_error"] = nullptr;
    w["processing_status"] = "completed";
    w["ai_guidance_version_id"] = or_null(version_id);
    // Outside a personal space the key is absent and the column stays untouched; inside one, an
    // analysis without work writes null.
    if (personal) w["ai_work"] = a.work ? *a.work : json();
    return w;
}

json handling_columns(json w, const policy::Decision& decision) {
    // "triaging" need not be written, since write_guarded only matches rows already in that state.
    // The actor and the reason are still recorded.
    if (decision.state != "triaging") w["handling_state"] = decision.state;
    w["state_actor_type"] = decision.actor_type;
    w["state_changed_by"] = nullptr;
    w["state_reason"] = decision.reason;
    return w;
}

std::expected<void, api::http::ApiError> save_analysis(const account::remote::Remote& remote, const email::Email& email,
                                                       const analysis::Analysis& analysis,
                                                       const policy::Decision& decision,
                                                       const std::optional<std::string>& version_id, bool personal) {
    const auto now = core::util::now_iso();
    // The labels go first: once the e-mail reads "completed" its labels are
    // in place for whoever reads it next (a copy taking the analysis over, a
    // relabelling round, a person correcting them). Labels a person set since
    // the e-mail was read stay; the AI's are then left out.
    if (!email.labels) {
        server::serverdb::Query unedited;
        unedited.filter("id", "eq", email.id).filter("labels_edited_at", "is", "null").param("select", "id");
        // An empty result is no failure: the labels were edited by hand meanwhile, and the rest of
        // the analysis is saved all the same.
        auto labelled = remote.update("email_messages", unedited, json{{"ai_labels", analysis.labels}});
        if (!labelled) return std::unexpected(std::move(labelled.error()));
    }
    auto a = analysis_columns(analysis, decision, version_id, personal, now);
    return write_guarded(remote, email.id, handling_columns(a, decision), a);
}

std::expected<void, api::http::ApiError> save_platform_notice(const account::remote::Remote& remote,
                                                              std::string_view email_id) {
    const auto now = core::util::now_iso();
    // No label column is included, so the labels on the row stay as they are.
    json a = {{"platform_notification", true}, {"action_type", "noise"},   {"importance", "low"},
              {"ai_reason", "平台系统通知，未调用 AI"}, {"ai_processed_at", now}, {"ai_error", nullptr},
              {"processing_status", "completed"}};
    json h = a;
    h["handling_state"] = "no_action";
    h["state_actor_type"] = "system";
    h["state_changed_by"] = nullptr;
    h["state_reason"] = std::string(policy::kPlatformReason);
    return write_guarded(remote, email_id, h, a);
}

}  // namespace tidepost::screening::save

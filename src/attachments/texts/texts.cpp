#include "attachments/texts/texts.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"

#include <map>

namespace tidepost::attachments::texts {

namespace {

using nlohmann::json;
using server::serverdb::Query;

std::optional<std::string> text_of(const json& row, const char* name) {
    if (const auto* t = api::http::text_member(row, name)) return *t;
    return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> time_of(const json& row, const char* name) {
    if (const auto* t = api::http::text_member(row, name)) return core::util::parse_rfc3339(*t);
    return std::nullopt;
}

// Server attachment ids with a local text.
std::map<std::string, std::string, std::less<>> local_texts(const core::state::AppState& state, std::string_view email_id) {
    std::map<std::string, std::string, std::less<>> out;
    auto conn = state.db.conn();
    if (!conn) return out;
    auto st = conn->query(
        "SELECT server_id, extracted_text FROM email_attachments "
        "WHERE email_message_id = ?1 AND server_id IS NOT NULL AND extracted_text IS NOT NULL",
        email_id);
    if (!st) return out;
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        auto id = st->text_opt(0);
        auto text = st->text_opt(1);
        if (id && text) out.emplace(std::move(*id), std::move(*text));
    }
    return out;
}

struct Facts {
    json email;
    std::optional<json> job;
    bool alert = false;
    std::optional<std::chrono::system_clock::time_point> latest;
};

std::expected<std::optional<Facts>, api::http::ApiError> load_facts(const account::remote::Remote& remote,
                                                                    std::string_view email_id) {
    Query q;
    q.param("select", "id,handling_state,state_actor_type,processing_status,ai_processed_at,ai_attachment_rescreens")
        .filter("id", "eq", email_id);
    auto email = remote.row("email_messages", q);
    if (!email) return std::unexpected(std::move(email.error()));
    if (!*email) return std::optional<Facts>{};
    Facts f;
    f.email = std::move(**email);

    Query jq;
    jq.param("select", "status,started_at").filter("email_message_id", "eq", email_id);
    auto job = remote.row("email_ai_jobs", jq);
    if (!job) return std::unexpected(std::move(job.error()));
    f.job = std::move(*job);

    Query aq;
    aq.param("select", "email_message_id")
        .filter("email_message_id", "eq", email_id)
        .filter("organization_id", "eq", remote.scope.organization_id);
    auto alert = remote.row("mail_alerts", aq);
    if (!alert) return std::unexpected(std::move(alert.error()));
    f.alert = alert->has_value();

    Query tq;
    tq.param("select", "updated_at")
        .filter("email_message_id", "eq", email_id)
        .filter("extraction_status", "eq", "completed")
        .order("updated_at.desc");
    auto latest = remote.row("email_attachments", tq);
    if (!latest) return std::unexpected(std::move(latest.error()));
    if (*latest) f.latest = time_of(**latest, "updated_at");
    return f;
}

Check check_of(const Facts& f) {
    Check c;
    c.handling_state = text_of(f.email, "handling_state");
    c.actor_type = text_of(f.email, "state_actor_type");
    c.processing_status = text_of(f.email, "processing_status");
    if (f.job) {
        c.job_status = text_of(*f.job, "status");
        c.job_started_at = time_of(*f.job, "started_at");
    }
    c.screened_at = time_of(f.email, "ai_processed_at");
    c.rescreens = core::util::json_int64(api::http::member_or_null(f.email, "ai_attachment_rescreens")).value_or(0);
    c.latest_attachment = f.latest;
    c.alert = f.alert;
    return c;
}

}  // namespace

std::vector<json> screening_texts(const core::state::AppState& state, const account::remote::Remote& remote,
                                  std::string_view email_id) {
    Query q;
    q.param("select", "id,filename,content_hash,extracted_text,analysis_summary,parsed_by")
        .filter("email_message_id", "eq", email_id)
        .filter("extraction_status", "eq", "completed")
        .order("created_at.asc")
        .param("limit", std::uint64_t{kMaxAttachments});
    auto rows = remote.rows("email_attachments", q);
    if (!rows) {
        core::logging::write("[附件] 初筛读附件文字失败：{}", rows.error().message);
        return {};
    }
    const auto local = local_texts(state, email_id);
    std::vector<json> out;
    for (const auto& row : *rows) {
        json entry = json::object();
        entry["analysis_summary"] = api::http::member_or_null(row, "analysis_summary");
        entry["extracted_text"] = api::http::member_or_null(row, "extracted_text");
        if (const auto* id = api::http::text_member(row, "id"))
            if (auto it = local.find(*id); it != local.end()) entry["extracted_text"] = it->second;
        entry["filename"] = api::http::member_or_null(row, "filename");
        entry["parsed_by"] = api::http::member_or_null(row, "parsed_by");
        out.push_back(std::move(entry));
    }
    return out;
}

std::string_view should_rescreen(const Check& c) {
    if (c.handling_state != "triaging") return "not_triaging";
    if (c.actor_type != "ai") return "not_ai_decided";
    if (c.alert) return "has_alert";
    if (c.job_status == "processing") return "screening_running";
    if (c.job_status == "pending") return "screening_pending";
    if (c.processing_status == "processing" || c.processing_status == "pending") return "screening_pending";
    if (!c.screened_at || c.processing_status != "completed") return "not_screened";
    const auto start = c.job_started_at ? *c.job_started_at : *c.screened_at;
    if (!c.latest_attachment || *c.latest_attachment <= start) return "already_seen";
    if (c.rescreens >= kMaxRescreens) return "limit";
    return "ok";
}

std::expected<bool, api::http::ApiError> arrived_during_screening(const account::remote::Remote& remote,
                                                                  std::string_view email_id,
                                                                  std::string_view started_at) {
    auto facts = load_facts(remote, email_id);
    if (!facts) return std::unexpected(std::move(facts.error()));
    if (!*facts) return false;
    auto check = check_of(**facts);
    // What the screening that just ended did.
    check.processing_status = "completed";
    check.job_status.reset();
    check.job_started_at = core::util::parse_rfc3339(started_at);
    if (should_rescreen(check) != "ok") return false;

    Query claim;
    claim.param("select", "id")
        .filter("id", "eq", email_id)
        .filter("handling_state", "eq", "triaging")
        .filter("ai_attachment_rescreens", "eq", check.rescreens);
    auto won = remote.update("email_messages", claim, json{{"ai_attachment_rescreens", check.rescreens + 1}});
    if (!won) return std::unexpected(std::move(won.error()));
    return !won->empty();
}

}  // namespace tidepost::attachments::texts

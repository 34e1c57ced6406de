/*
 * Gathers the attachment texts a screening reads and decides whether texts that finished late call
 * for another one. `screening_texts` takes the completed server rows, lays the local texts over
 * them and reads any text found in neither place from the stored message. The second half works in
 * steps: `RescreenState::load` collects facts from four server tables, `check` flattens them,
 * `should_rescreen` gives a verdict without any I/O, and `claim_rescreen` settles by a conditional
 * update which desktop acts on it. `arrived_during_screening` runs these steps in that order after
 * a screening ends.
 */
#include "attachments/texts/texts.hpp"

#include "attachments/read/extract.hpp"
#include "attachments/rows/server_rows.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"

#include <map>

namespace tidepost::attachments::texts {

namespace {

using nlohmann::json;
using server::serverdb::Query;

// An absent member stays an empty optional, which equals no literal in `should_rescreen`; an
// e-mail without a handling state therefore ends as "not_triaging".
std::optional<std::string> text_of(const json& row, const char* name) {
    if (const auto* t = api::http::text_member(row, name)) return *t;
    return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> time_of(const json& row, const char* name) {
    if (const auto* t = api::http::text_member(row, name)) return core::util::parse_rfc3339(*t);
    return std::nullopt;
}

using TextMap = std::map<std::string, std::string, std::less<>>;

// Server attachment ids with a local text.
TextMap local_texts(const core::state::AppState& state, std::string_view email_id) {
    TextMap out;
    auto conn = state.db.conn();
    if (!conn) return out;
    auto st = conn->query(
        "SELECT server_id, extracted_text FROM email_attachments "
        "WHERE email_message_id = ?1 AND server_id IS NOT NULL AND extracted_text IS NOT NULL",
        email_id);
    // Database trouble here only makes texts look missing: the affected rows go on to
    // `extract_missing`, which opens its own connection and reports its errors.
    if (!st) return out;
    for (;;) {
        auto row = st->step();
        // The end of the rows and a failed step both stop the loop, and the texts read so far are
        // kept.
        if (!row || !*row) break;
        auto id = st->text_opt(0);
        auto text = st->text_opt(1);
        // `emplace` keeps the first text when two local rows carry the same server id.
        if (id && text) out.emplace(std::move(*id), std::move(*text));
    }
    return out;
}


// Whether the server row has no text here or on the server.
bool missing_text(const json& row, const TextMap& local) {
    const auto* id = api::http::text_member(row, "id");
    // A row without a text id is never reported as missing, which is what lets `extract_missing`
    // read "id" without checking it.
    if (!id || local.contains(*id)) return false;
    const auto* text = api::http::text_member(row, "extracted_text");
    // A server text of nothing but whitespace counts as missing, so the stored message is tried
    // instead.
    return !text || core::util::trim(*text).empty();
}

// Reads the missing texts from the stored message, saving each locally;
// the texts by server id. A database error ends the pass.
std::expected<TextMap, api::http::ApiError> extract_missing(const core::state::AppState& state, std::string_view email_id,
                                                            const std::vector<const json*>& missing) {
    TextMap fresh;
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    auto locals = local_rows(*conn, email_id);
    if (!locals) return std::unexpected(api::http::ApiError::from_db(locals.error()));
    // An e-mail without local attachment rows is no error; there is just nothing to read from.
    if (locals->empty()) return fresh;
    auto parts = load_parts(*conn, email_id, *locals, true);
    if (!parts) return std::unexpected(std::move(parts.error()));
    for (const json* row : missing) {
        const auto& id = row->at("id").get_ref<const std::string&>();
        Local* local = nullptr;
        for (auto& l : *locals) {
            // A local row already tied to another server row must not lend its text to this one.
            if (l.server_id && *l.server_id != id) continue;
            // The list holds only this row, so the call is a yes-or-no test by server id or
            // fingerprint. It is a temporary, so `pair` is good for the null test alone and later
            // steps use `row`.
            const json* pair = find_row(l, {*row});
            if (pair) {
                local = &l;
                break;
            }
        }
        if (!local || local->part_index >= parts->size()) continue;
        auto read = read::extract(local->filename, local->content_type, (*parts)[local->part_index]);
        // An attachment that cannot be read, or yields nothing, is passed over, and the remaining
        // ones still get their turn.
        if (!read || !*read || !**read) continue;
        auto text = core::util::char_prefix(read::clean(local->filename, local->content_type, ***read), kMaxText);
        if (text.empty()) continue;
        // The link comes before the text because `local_texts` finds only rows with a server id; a
        // text saved without one would be read from the message again next time.
        if (auto linked = link(*conn, *local, *row); !linked)
            return std::unexpected(api::http::ApiError::from_db(linked.error()));
        if (auto saved = save_text(*conn, local->id, text); !saved)
            return std::unexpected(api::http::ApiError::from_db(saved.error()));
        fresh.emplace(id, std::move(text));
    }
    return fresh;
}

}  // namespace

std::vector<json> screening_texts(const core::state::AppState& state, const account::remote::Remote& remote,
                                  std::string_view email_id) {
    Query q;
    q.param("select", "id,filename,content_hash,extracted_text,analysis_summary,parsed_by")
        .filter("email_message_id", "eq", email_id)
        .filter("organization_id", "eq", remote.scope.organization_id)
        .filter("extraction_status", "eq", "completed")
        .order("created_at.asc")
        .param("limit", std::uint64_t{kMaxAttachments});
    auto rows = remote.rows("email_attachments", q);
    if (!rows) {
        core::logging::write("[附件] 初筛读附件文字失败：{}", rows.error().message);
        return {};
    }
    auto local = local_texts(state, email_id);
    std::vector<const json*> missing;
    // The pointers lead into `rows`, which must stay unchanged until `extract_missing` has
    // returned.
    for (const auto& row : *rows)
        if (missing_text(row, local)) missing.push_back(&row);
    if (!missing.empty()) {
        // A failure here is only logged; the list is then built from the local and server texts
        // already at hand.
        auto fresh = extract_missing(state, email_id, missing);
        if (fresh)
            local.merge(*fresh);
        else
            core::logging::write("[附件] 初筛现读附件文字失败：{}", fresh.error().message);
    }
    std::vector<json> out;
    for (const auto& row : *rows) {
        json entry = json::object();
        entry["analysis_summary"] = api::http::member_or_null(row, "analysis_summary");
        entry["extracted_text"] = api::http::member_or_null(row, "extracted_text");
        // The local text replaces the server's even when both exist: server "A" and local "B" give
        // "B".
        if (const auto* id = api::http::text_member(row, "id"))
            if (auto it = local.find(*id); it != local.end()) entry["extracted_text"] = it->second;
        entry["filename"] = api::http::member_or_null(row, "filename");
        entry["parsed_by"] = api::http::member_or_null(row, "parsed_by");
        out.push_back(std::move(entry));
    }
    return out;
}

std::expected<std::optional<RescreenState>, api::http::ApiError> RescreenState::load(const account::remote::Remote& remote,
                                                                                 std::string_view email_id) {
    Query q;
    q.param("select", "id,handling_state,state_actor_type,processing_status,ai_processed_at,ai_attachment_rescreens")
        .filter("id", "eq", email_id);
    auto email = remote.row("email_messages", q);
    if (!email) return std::unexpected(std::move(email.error()));
    // An e-mail that is gone is an empty optional, kept apart from a failed read, which is an
    // error.
    if (!*email) return std::optional<RescreenState>{};
    RescreenState f;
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

    // Sorted newest first, so the row taken is the completed attachment written last, and its
    // `updated_at` serves as the time the latest text arrived.
    Query tq;
    tq.param("select", "updated_at")
        .filter("email_message_id", "eq", email_id)
        .filter("organization_id", "eq", remote.scope.organization_id)
        .filter("extraction_status", "eq", "completed")
        .order("updated_at.desc");
    auto latest = remote.row("email_attachments", tq);
    if (!latest) return std::unexpected(std::move(latest.error()));
    if (*latest) f.latest = time_of(**latest, "updated_at");
    return std::optional<RescreenState>{std::move(f)};
}

Check RescreenState::check() const {
    Check c;
    c.handling_state = text_of(email, "handling_state");
    c.actor_type = text_of(email, "state_actor_type");
    c.processing_status = text_of(email, "processing_status");
    // Without a job both job fields stay empty, and `should_rescreen` measures from `screened_at`
    // instead.
    if (job) {
        c.job_status = text_of(*job, "status");
        c.job_started_at = time_of(*job, "started_at");
    }
    c.screened_at = time_of(email, "ai_processed_at");
    c.rescreens = core::util::json_int64(api::http::member_or_null(email, "ai_attachment_rescreens")).value_or(0);
    c.latest_attachment = latest;
    c.alert = alert;
    return c;
}

std::expected<bool, api::http::ApiError> claim_rescreen(const account::remote::Remote& remote, std::string_view email_id,
                                                        std::int64_t rescreens) {
    // A missing counter reads as 0 (`RescreenState::check`), so a claim of
    // the first re-screen also takes a row whose counter was never set.
    const auto claim = [&](bool unset) -> std::expected<bool, api::http::ApiError> {
        // The counter acts as a version number. Two desktops that both read 1 filter on 1 and
        // write 2; the second finds no matching row and gets false. The "triaging" filter repeats
        // the state check, since the state may have changed after `load`.
        Query q;
        q.param("select", "id").filter("id", "eq", email_id).filter("handling_state", "eq", "triaging");
        // Null needs its own filter because an equality comparison does not match it.
        if (unset) q.filter("ai_attachment_rescreens", "is", "null");
        else q.filter("ai_attachment_rescreens", "eq", rescreens);
        auto won = remote.update("email_messages", q, json{{"ai_attachment_rescreens", rescreens + 1}});
        if (!won) return std::unexpected(std::move(won.error()));
        return !won->empty();
    };
    if (rescreens == 0) {
        // An error or a win ends here; only a clean miss goes on to the counter stored as 0.
        auto first = claim(true);
        if (!first || *first) return first;
    }
    return claim(false);
}

// The first matching reason wins, so the order decides which answer a caller sees when several
// apply.
std::string_view should_rescreen(const Check& c) {
    if (c.handling_state != "triaging") return "not_triaging";
    if (c.actor_type != "ai") return "not_ai_decided";
    if (c.alert) return "has_alert";
    if (c.job_status == "processing") return "screening_running";
    if (c.job_status == "pending") return "screening_pending";
    if (c.processing_status == "processing" || c.processing_status == "pending") return "screening_pending";
    if (!c.screened_at || c.processing_status != "completed") return "not_screened";
    // The job's start is preferred because a text finished during the run was not seen by it:
    // start 10:00, screened 10:05, text 10:03 gives "ok", while measuring from 10:05 would give
    // "already_seen". `screened_at` is known to be set by the check above.
    const auto start = c.job_started_at ? *c.job_started_at : *c.screened_at;
    if (!c.latest_attachment || *c.latest_attachment <= start) return "already_seen";
    // Counters 0, 1 and 2 pass; 3 is the limit.
    if (c.rescreens >= kMaxRescreens) return "limit";
    return "ok";
}

std::expected<bool, api::http::ApiError> arrived_during_screening(const account::remote::Remote& remote,
                                                                  std::string_view email_id,
                                                                  std::string_view started_at) {
    auto facts = RescreenState::load(remote, email_id);
    if (!facts) return std::unexpected(std::move(facts.error()));
    if (!*facts) return false;
    auto check = (*facts)->check();
    // What the screening that just ended did.
    check.processing_status = "completed";
    // The job row may still read "processing", which would end the verdict as "screening_running".
    // `screened_at` is not replaced, so `ai_processed_at` must already be stored on the e-mail, or
    // the answer is false.
    check.job_status.reset();
    check.job_started_at = core::util::parse_rfc3339(started_at);
    if (should_rescreen(check) != "ok") return false;
    // Uses the counter just loaded, so a desktop that claimed in between turns this into false.
    return claim_rescreen(remote, email_id, check.rescreens);
}

}  // namespace tidepost::attachments::texts

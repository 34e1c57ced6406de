/*
 * Reads rule suggestions of labels with their evidence through the caller's remote connection and
 * shapes the rows into the page's JSON. The request handler checks the role, loads the label
 * catalogue, reads suggestions, then evidence by suggestion id, then e-mails by the ids in the
 * evidence, and joins them in memory. The catalogue decides visibility: suggestions of hidden
 * labels are dropped, while a hidden e-mail only leaves its evidence record without e-mail
 * details. Nothing is written here and no state is kept between calls.
 */
#include "guidance/labels/suggestions.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace tidepost::guidance::label_design {

using nlohmann::json;

namespace {

constexpr std::size_t kSuggestionLimit = 100;
constexpr std::size_t kEvidenceLimit = 5000;
// Must keep "id" and "ai_labels": visible_email_map files rows under the first and decides
// visibility by the second. The other columns fill the e-mail part of present_evidence.
constexpr std::string_view kListEmailColumns = "id,sender_name,sender_address,subject,ai_labels";

json keys_json(const json& value) { return labels::catalog::string_list(value); }

// "all", "accepted" and "rejected" as given; anything else "pending".
std::string status_of(const std::optional<std::string>& given) {
    if (given && (*given == "all" || *given == "accepted" || *given == "rejected")) return *given;
    return "pending";
}

}  // namespace

std::expected<std::optional<json>, api::http::ApiError> pending_suggestion(const account::remote::Remote& remote,
                                                                          std::string_view key) {
    auto q = remote.in_team();
    q.param("select", kSuggestionColumns).filter("label_key", "eq", key).filter("status", "eq", "pending");
    // The order has to go with the limit: when a label has several pending rows, the single row
    // kept is then the newest and not an arbitrary one.
    q.order("created_at.desc").param("limit", std::uint64_t{1});
    return remote.row("email_label_rule_suggestions", q);
}

std::expected<std::vector<json>, api::http::ApiError> evidence_emails(const account::remote::Remote& remote,
                                                                      const std::vector<json>& evidence,
                                                                      std::string_view select) {
    std::vector<std::string> ids;
    std::set<std::string, std::less<>> seen;
    for (const auto& row : evidence) {
        const auto* id = api::http::text_member(row, "email_message_id");
        // insert().second is true only the first time an id appears, so evidence for a, b, a gives
        // the ids a, b in that order. Rows without a text id are passed over.
        if (id && seen.insert(*id).second) ids.push_back(*id);
    }
    if (ids.empty()) return std::vector<json>();
    auto q = remote.in_team();
    q.param("select", select).param("limit", std::uint64_t{100});
    return remote.rows_in("email_messages", "id", ids, q);
}

EmailMap visible_email_map(const std::vector<json>& emails, const labels::catalog::Catalog& catalog,
                           std::string_view profile_id) {
    EmailMap out;
    for (const auto& row : emails) {
        const auto* id = api::http::text_member(row, "id");
        if (!id) continue;
        // The last row of an id decides both ways: a visible row followed by a hidden one with the
        // same id leaves no entry, so an earlier copy cannot show what the later one hides.
        if (labels::catalog::email_visible_to(catalog, api::http::member_or_null(row, "ai_labels"), profile_id))
            out.insert_or_assign(*id, row);
        else
            out.erase(*id);
    }
    return out;
}

// Each evidence row yields one record, so the result is as long as the input. The e-mail part is
// null when the row has no text id or the id is not in `emails`; since visible_email_map leaves
// hidden e-mails out, hidden and not found look the same here.
json present_evidence(const std::vector<json>& evidence, const EmailMap& emails) {
    json out = json::array();
    for (const auto& row : evidence) {
        json email = nullptr;
        if (const auto* id = api::http::text_member(row, "email_message_id"))
            if (auto it = emails.find(*id); it != emails.end()) {
                const auto& e = it->second;
                // A subject that is not text becomes an empty string, so the page can rely on a
                // string here, while a missing sender name or address stays null.
                const auto* subject = api::http::text_member(e, "subject");
                email = {{"id", api::http::member_or_null(e, "id")},
                         {"subject", subject ? *subject : std::string()},
                         {"senderName", api::http::member_or_null(e, "sender_name")},
                         {"senderAddress", api::http::member_or_null(e, "sender_address")},
                         {"labelKeys", keys_json(api::http::member_or_null(e, "ai_labels"))}};
            }
        out.push_back({{"id", api::http::member_or_null(row, "id")},
                       {"emailId", api::http::member_or_null(row, "email_message_id")},
                       {"effect", api::http::member_or_null(row, "effect")},
                       {"sourceLabelKeys", keys_json(api::http::member_or_null(row, "source_label_keys"))},
                       {"targetLabelKeys", keys_json(api::http::member_or_null(row, "target_label_keys"))},
                       {"instruction", api::http::member_or_null(row, "instruction")},
                       {"createdAt", api::http::member_or_null(row, "created_at")},
                       {"email", std::move(email)}});
    }
    return out;
}

// The count comes separately because the records may be left out: in the list over all labels, a
// suggestion with three evidence rows has evidenceCount 3 and an empty evidence array.
json present_suggestion(const json& row, std::size_t evidence_count, json evidence) {
    auto col = [&](const char* name) { return api::http::member_or_null(row, name); };
    return {{"id", col("id")},
            {"emailId", col("email_message_id")},
            {"labelKey", col("label_key")},
            {"sourceLabelKeys", keys_json(col("source_label_keys"))},
            {"targetLabelKeys", keys_json(col("target_label_keys"))},
            {"currentDescription", col("current_description")},
            {"proposedDescription", col("proposed_description")},
            {"currentExamples", col("current_examples")},
            {"proposedExamples", col("proposed_examples")},
            {"reason", col("reason")},
            {"status", col("status")},
            {"generationStatus", col("generation_status")},
            {"revision", col("revision")},
            {"generatedAt", col("generated_at")},
            {"evidenceUpdatedAt", col("evidence_updated_at")},
            {"evidenceCount", evidence_count},
            {"evidence", std::move(evidence)},
            {"createdBy", col("created_by")},
            {"reviewedBy", col("reviewed_by")},
            {"createdAt", col("created_at")},
            {"reviewedAt", col("reviewed_at")}};
}

// Null stands for an unknown key as well as for a label hidden from the profile, so a caller that
// tests only for null gives the same answer in both cases and does not reveal that a hidden label
// exists.
const labels::catalog::Label* visible_label(const labels::catalog::Catalog& catalog, std::string_view key,
                                            std::string_view profile_id) {
    const auto* label = labels::catalog::find(catalog, key);
    return label && label->visible_to(profile_id) ? label : nullptr;
}

api::http::Result rule_suggestions(const api::http::Req& req, const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (remote->scope.team_role != "team_admin") return std::unexpected(api::http::ApiError(403, "只读成员不能查看分类规则建议"));
    // A missing labelKey and one of blanks both end as the empty string, which from here on means
    // suggestions of all labels.
    const auto key = std::string(core::util::trim(req.query("labelKey").value_or("")));
    const auto status = status_of(req.query("status"));
    auto catalog = labels::catalog::load_catalog(*remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    const auto& me = remote->scope.profile_id;
    if (!key.empty() && !visible_label(*catalog, key, me))
        return std::unexpected(api::http::ApiError(404, "这个分类不存在或你看不到"));

    auto q = remote->in_team();
    q.param("select", kSuggestionColumns);
    if (!key.empty()) q.filter("label_key", "eq", key);
    // "all" is not a stored status to compare with; it simply leaves the filter out.
    if (status != "all") q.filter("status", "eq", status);
    q.order("created_at.desc").param("limit", std::uint64_t{kSuggestionLimit});
    auto rows = remote->rows("email_label_rule_suggestions", q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Leaves before the evidence read, which would have no suggestion ids to ask for.
    if (rows->empty()) return api::http::Resp::json({{"suggestions", json::array()}});

    std::vector<std::string> ids;
    for (const auto& r : *rows)
        if (const auto* id = api::http::text_member(r, "id")) ids.push_back(*id);
    // Full evidence is sent only when one label is asked for. The list over all labels needs just
    // the number of evidence rows per suggestion, so it reads the bare suggestion_id and skips the
    // e-mails.
    const bool full = !key.empty();
    // This query has no team condition of its own; the suggestion ids it is read by come from the
    // team query above.
    server::serverdb::Query eq;
    eq.param("select", full ? kEvidenceColumns : std::string_view("suggestion_id"))
        .param("limit", std::uint64_t{kEvidenceLimit});
    auto evidence = remote->rows_in("email_label_rule_suggestion_evidence", "suggestion_id", ids, eq);
    if (!evidence) return std::unexpected(std::move(evidence.error()));
    EmailMap emails;
    if (full) {
        auto found = evidence_emails(*remote, *evidence, kListEmailColumns);
        if (!found) return std::unexpected(std::move(found.error()));
        emails = visible_email_map(*found, *catalog, me);
    }

    json out = json::array();
    for (const auto& row : *rows) {
        const auto* label_key = api::http::text_member(row, "label_key");
        // The list over all labels can contain suggestions of labels hidden from the caller, which
        // are dropped here. As this happens after the limited read, the answer may hold fewer than
        // kSuggestionLimit entries.
        if (!label_key || !visible_label(*catalog, *label_key, me)) continue;
        std::vector<json> own;
        for (const auto& e : *evidence)
            if (api::http::member_or_null(e, "suggestion_id") == api::http::member_or_null(row, "id")) own.push_back(e);
        // own.size() also counts evidence whose e-mail is hidden or was not found, so the count
        // matches the records and not the number of e-mails shown.
        out.push_back(present_suggestion(row, own.size(), full ? present_evidence(own, emails) : json::array()));
    }
    return api::http::Resp::json({{"suggestions", std::move(out)}});
}

}  // namespace tidepost::guidance::label_design

/*
 * Gathers what one chat turn or confirmation needs to know about an e-mail from the team's stored
 * data. load_chat reads the label catalogue, then the e-mail row, and goes on to the assignment
 * rules only once the e-mail proves visible to the caller. It leaves the derived members to
 * settle, which needs the row texts, labels and flows already in place. Read errors travel back
 * unchanged, and failure shapes such an error into the route's answer.
 */
#include "feedback/team_context.hpp"

#include "account/ai.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "server/serverdb.hpp"

#include <algorithm>

namespace tidepost::feedback::team_feedback {

using nlohmann::json;
using server::serverdb::Query;
namespace util = core::util;

// Priority and assignee stay raw JSON, so a null in the row is still null in the Flow and in what
// view() sends on.
Flow Flow::from_row(const json& row) {
    Flow f;
    f.id = api::http::text_or_empty(row, "id");
    f.name = api::http::text_or_empty(row, "name");
    const auto& enabled = api::http::member_or_null(row, "enabled");
    // A missing, null or non-boolean value counts as enabled, so settle still considers such a
    // rule.
    f.enabled = !(enabled.is_boolean() && !enabled.get<bool>());
    f.priority = api::http::member_or_null(row, "priority");
    f.label_keys = labels::catalog::string_list(api::http::member_or_null(row, "label_keys"));
    f.assignee_profile_id = api::http::member_or_null(row, "assignee_profile_id");
    return f;
}

json Chat::input() const {
    json defs = json::array();
    for (const auto& l : labels) defs.push_back(l.def());
    json views = json::array();
    for (const auto& f : flows) views.push_back(f.view());
    return {{"emailId", email_id},
            {"subject", subject},
            {"senderAddress", sender_address},
            {"senderDomain", sender_domain},
            {"summary", summary},
            {"reason", reason},
            {"preview", preview},
            {"labelKeys", label_keys},
            {"labelNames", label_names},
            {"flowName", flow_name ? json(*flow_name) : json()},
            {"hasWorkflow", has_workflow},
            {"labels", std::move(defs)},
            {"flows", std::move(views)}};
}

// The order matters beyond display: settle takes the first enabled rule that covers the e-mail, so
// the lower priority value wins and the older rule wins a tie.
std::expected<std::vector<json>, Error> flow_rows(const account::remote::Remote& remote, std::string_view columns) {
    Query q;
    q.param("select", std::string(columns))
        .filter("team_id", "eq", remote.scope.team_id)
        .order("priority.asc,created_at.asc")
        .param("limit", std::uint64_t{kMaxFlows});
    return remote.rows("team_work_assign_rules", q);
}

std::expected<std::vector<Flow>, Error> list_flows(const account::remote::Remote& remote) {
    auto rows = flow_rows(remote, "id,name,enabled,priority,label_keys,assignee_profile_id");
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<Flow> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(Flow::from_row(r));
    return out;
}

std::expected<std::variant<Chat, NotFound>, Error> load_chat(const account::remote::Remote& remote, std::string_view email_id) {
    using Out = std::variant<Chat, NotFound>;
    auto catalog = labels::catalog::load_catalog(remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    auto row = remote.row("email_messages",
                          remote.in_team()
                              .param("select", "id,subject,sender_address,sender_name,ai_labels,ai_summary,ai_reason,body_preview")
                              .filter("id", "eq", email_id)
                              .filter("deleted_at", "is", "null"));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return Out(NotFound{});
    const json& r = **row;
    const auto& ai_labels = api::http::member_or_null(r, "ai_labels");
    // A hidden e-mail gives the same result as a missing one, so the answer does not reveal that
    // it exists.
    if (!labels::catalog::email_visible_to(*catalog, ai_labels, remote.scope.profile_id)) return Out(NotFound{});
    auto flows = list_flows(remote);
    if (!flows) return std::unexpected(std::move(flows.error()));
    Chat c;
    c.email_id = api::http::text_or_empty(r, "id");
    c.subject = api::http::text_or_empty(r, "subject");
    c.sender_address = api::http::text_or_empty(r, "sender_address");
    c.summary = api::http::text_or_empty(r, "ai_summary");
    c.reason = api::http::text_or_empty(r, "ai_reason");
    c.preview = units_prefix(api::http::text_or_empty(r, "body_preview"), kPreviewUnits);
    c.label_keys = labels::catalog::string_list(ai_labels);
    // The labels are moved out of the catalogue, so nothing may read it after this loop; the
    // visibility check above has to come first.
    for (auto& l : *catalog)
        if (l.visible_to(remote.scope.profile_id)) c.labels.push_back(std::move(l));
    c.flows = std::move(*flows);
    settle(c);
    return Out(std::move(c));
}

// The AI code is tested first, so a coded error of status 500 or more keeps its code instead of
// becoming a 502. Without a code, 503 is logged and answered as 502 with the pair's text, its own
// message going only to the log, while 404 passes through untouched.
Error failure(std::string_view lang, Error error, Pair pair) {
    if (error.code) return account::ai::api_copy(lang, std::move(error));
    if (error.status >= 500) {
        core::logging::write("[AI-GUIDANCE] 判错对话：" + error.message);
        return Error(502, pair.in(lang));
    }
    return error;
}

}  // namespace tidepost::feedback::team_feedback

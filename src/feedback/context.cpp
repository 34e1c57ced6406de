/*
 * Gathers what the feedback requests need to know about one e-mail: its labels, its work, the
 * active guidance and the last manual label edit. context_of first settles that the e-mail exists
 * and may be seen by the profile, then runs three independent reads side by side and fills the
 * Context from their results. The read helpers return plain errors, which context_of passes
 * through failed to get user texts, and they report a missing row as an empty value, not as an
 * error. The server-call and error helpers also serve the confirmation.
 */
#include "feedback/context.hpp"

#include "account/ai.hpp"
#include "core/logging.hpp"
#include "core/page_text.hpp"
#include "core/util.hpp"
#include "guidance/content/text.hpp"
#include "labels/catalog/catalog.hpp"
#include "server/serverdb.hpp"
#include "works/kit/entries.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

namespace tidepost::feedback {

using nlohmann::json;
using server::serverdb::Query;
namespace util = core::util;

namespace {

constexpr std::size_t kPreviewChars = 500;
// context_of reads its members from exactly these columns; one left out would arrive as empty text
// or null without an error.
constexpr std::string_view kEmailColumns =
    "id,subject,sender_address,received_at,ai_labels,ai_summary,ai_reason,body_preview,handling_state,action_type";
// The row is also handed to the kit to build a title, and the confirmation reads title, status and
// email_count from it.
constexpr std::string_view kWorkColumns =
    "id,organization_id,team_id,app_id,matter_key,title,next_step,status,due_at,fields,field_changes,suggest_close,"
    "suggest_close_reason,email_count,last_email_at,user_touched_at,created_at,updated_at,closed_at,closed_by,"
    "close_note,owner_profile_id,level,enforcement";

// The display title of the work: the kit's for plug-in works, else the stored one.
std::string title_of(const core::state::AppState& state, const account::remote::Remote& remote, const json& work,
                     std::string_view lang) {
    std::string title = api::http::text_or_empty(work, "title");
    const auto app = text_opt(work, "app_id");
    if (!app || app->empty() || app->starts_with("us:")) return title;
    // A kit failure does not fail the context: it is logged and the stored title is used, as it is
    // for a result that is not a string.
    auto made = works::kit::work_title(state, remote.credentials(), work, lang);
    if (!made) {
        core::logging::write("[FEEDBACK] 拼工作标题没跑起来，用存的标题：" + made.error());
        return title;
    }
    if (made->is_string()) return made->get<std::string>();
    return title;
}

}  // namespace

// 2,592,000 seconds are 30 days of 86,400 seconds, a fixed span and not a calendar month: from 31
// March it reaches back to 1 March.
std::string thirty_days_ago() {
    return util::iso_millis(std::chrono::system_clock::now() - std::chrono::seconds(2'592'000));
}

// The code is tested before the status, so a coded 503 such as schema_missing goes to api_copy and
// is not flattened into the general 502. Uncoded errors from 500 up are logged and replaced by the
// failure text; uncoded ones below 500, such as a 404, pass unchanged.
Error failed(Error error, std::string_view lang, Pair failure) {
    if (error.code) return account::ai::api_copy(lang, std::move(error));
    if (error.status >= 500) {
        core::logging::write("[FEEDBACK] " + std::string(failure.zh) + "：" + error.message);
        return Error(502, failure.in(lang));
    }
    return error;
}

Error no_thread() { return Error::internal("feedback: no thread could be started"); }

// A 404 on the call is taken to mean that the function itself is unavailable on the server, and
// becomes a 503 with a code of its own. Other failures go through the usual database error
// mapping, and a successful reply is still examined by rpc_result.
std::expected<json, Error> call_function(const account::remote::Remote& remote, std::string_view function,
                                         const json& args, std::string_view lang) {
    auto reply = remote.db->rpc(remote.token, function, args);
    if (reply) return server::serverdb::rpc_result(*reply, function);
    if (reply.error().status == 404) {
        core::logging::write("[FEEDBACK] " + std::string(function) + " 不可用：" + reply.error().text());
        return std::unexpected(
            Error(503, Pair{"服务暂不可用，请稍后再试", "The service isn't available right now. Please try again later."}.in(lang))
                .with_code("schema_missing"));
    }
    return std::unexpected(account::remote::db_error(std::move(reply.error())));
}

// Follows the link row to the work row, both within the caller's team. No link, a link without a
// text id and a missing work row all give an empty value, so callers must test for that apart from
// the error.
std::expected<std::optional<json>, Error> work_of_email(const account::remote::Remote& remote, std::string_view email_id) {
    auto link = remote.row("work_emails", remote.in_team().param("select", "work_id").filter("email_id", "eq", email_id));
    if (!link) return std::unexpected(std::move(link.error()));
    if (!*link) return std::optional<json>();
    const auto* work_id = api::http::text_member(**link, "work_id");
    if (!work_id) return std::optional<json>();
    return remote.row("works", remote.in_team().param("select", kWorkColumns).filter("id", "eq", *work_id));
}

// A row without a text id is treated as no active guidance, because callers need the id to tell
// versions apart.
std::expected<std::optional<std::pair<std::string, guidance::content::Content>>, Error> active_guidance(
    const account::remote::Remote& remote) {
    using Out = std::optional<std::pair<std::string, guidance::content::Content>>;
    auto row = remote.row("ai_guidance_versions", Query()
                                                      .param("select", "id,content")
                                                      .filter("team_id", "eq", remote.scope.team_id)
                                                      .filter("status", "eq", "active"));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return Out();
    const auto* id = api::http::text_member(**row, "id");
    if (!id) return Out();
    return Out(std::pair{*id, guidance::content::read_content(api::http::member_or_null(**row, "content"))});
}

// Takes the newest label edit made by a user, with the id deciding between equal times. Null means
// there was none.
std::expected<json, Error> last_label_edit(const account::remote::Remote& remote, std::string_view email_id) {
    auto row = remote.row("email_handling_events", remote.in_team()
                                                       .param("select", "id,metadata,created_at")
                                                       .filter("email_message_id", "eq", email_id)
                                                       .filter("action_key", "eq", "labels_edited")
                                                       .filter("actor_type", "eq", "user")
                                                       .order("created_at.desc,id.desc")
                                                       .param("limit", std::uint64_t{1}));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return json();
    return api::http::member_or_null(**row, "metadata");
}

std::vector<std::string> key_list(const json& value, const char* member) {
    return core::page_text::label_keys_of(api::http::member_or_null(value, member));
}

// Finds the labels the last edit took away, provided the e-mail still has the labels that edit
// left. An edit from [a, b] to [b, c] with current labels [c, b] gives [a], if a is visible.
std::vector<std::string> labels_before_edit(const json& edit, const std::vector<std::string>& current,
                                            const std::vector<std::string>& visible) {
    if (!edit.is_object()) return {};
    const auto to = key_list(edit, "to");
    // Compared as sets, so order does not matter. If the labels have changed since the edit, it no
    // longer explains them and nothing is returned.
    if (std::set<std::string>(to.begin(), to.end()) != std::set<std::string>(current.begin(), current.end())) return {};
    std::vector<std::string> out;
    for (const auto& key : key_list(edit, "from"))
        if (holds(visible, key) && !holds(current, key) && !holds(out, key)) out.push_back(key);
    return out;
}

// Keeps the examples that have a handling and fit the sender. Each rule carries its position in
// the full list, not in the filtered one: if examples 0 and 2 are kept, their indexes are 0 and 2.
// rule_change counts positions in the full active list too.
std::vector<Rule> rules_of(const guidance::content::Examples& examples, std::string_view sender_domain) {
    std::vector<Rule> out;
    for (std::size_t i = 0; i < examples.size(); ++i) {
        const auto& e = examples[i];
        const auto handling = handling_of_action(e.action_type);
        if (!handling) continue;
        // An example without a domain applies to every sender.
        if (!e.sender_domain.empty() && !guidance::content::domain_matches(sender_domain, e.sender_domain)) continue;
        out.push_back(Rule{e.sender_domain, e.subject, e.note, *handling, i});
    }
    return out;
}

std::expected<Context, Error> context_of(const core::state::AppState& state, const account::remote::Remote& remote,
                                         std::string_view email_id, std::string_view lang, Pair failure) {
    // Shared by the missing and the hidden e-mail, so the answer does not reveal that a hidden one
    // exists.
    const auto not_found = [&] { return std::unexpected(Error(404, kNotFound.in(lang))); };
    auto row = remote.row("email_messages", remote.in_team()
                                                .param("select", kEmailColumns)
                                                .filter("id", "eq", email_id)
                                                .filter("deleted_at", "is", "null"));
    if (!row) return std::unexpected(failed(std::move(row.error()), lang, failure));
    if (!*row) return not_found();
    const json& email = **row;
    auto catalog = labels::catalog::load_catalog(remote);
    if (!catalog) return std::unexpected(failed(std::move(catalog.error()), lang, failure));
    const auto& stored_labels = api::http::member_or_null(email, "ai_labels");
    if (!labels::catalog::email_visible_to(*catalog, stored_labels, remote.scope.profile_id)) return not_found();

    Context c;
    c.lang = std::string(lang);
    c.sender_address = api::http::text_or_empty(email, "sender_address");
    c.sender_domain = guidance::content::normalize_domain(c.sender_address).value_or("");

    // The three reads that do not depend on each other run side by side.
    using Work = std::expected<std::optional<json>, Error>;
    using Guidance = std::expected<std::optional<std::pair<std::string, guidance::content::Content>>, Error>;
    std::optional<Work> work;
    std::optional<Guidance> active;
    std::expected<json, Error> edit = json();
    try {
        core::scoped::ThreadScope scope;
        auto a = scope.start([&] { return work_of_email(remote, email_id); });
        auto b = scope.start([&] { return active_guidance(remote); });
        // An exception in the read on this thread is turned into an error here, so that control
        // still reaches the two joins below.
        try {
            edit = last_label_edit(remote, email_id);
        } catch (...) {
            edit = std::unexpected(Error(500, kLoadCrashed.in(lang)));
        }
        work = join(a, lang);
        active = join(b, lang);
    } catch (const std::system_error&) {
        // Starting a thread throws std::system_error when the system cannot provide one. The same
        // exception from the label-edit read does not end up here, as the inner catch takes it.
        return std::unexpected(no_thread());
    }
    // The first star opens the optional filled by the join, and the test then asks whether the
    // read succeeded. Only a further star below tells whether a row was found.
    if (!*work) return std::unexpected(failed(std::move(work->error()), lang, failure));
    if (!*active) return std::unexpected(failed(std::move(active->error()), lang, failure));
    if (!edit) return std::unexpected(failed(std::move(edit.error()), lang, failure));

    std::vector<std::string> visible;
    // Disabled labels and those the profile cannot see are not offered. The same keys limit which
    // removed labels labels_before_edit may return.
    for (const auto& l : *catalog) {
        if (!l.enabled || !l.visible_to(remote.scope.profile_id)) continue;
        c.labels.push_back(FeedbackLabel{l.key, l.name, l.description});
        visible.push_back(l.key);
    }
    // These are the stored labels without the visibility filter, so they can include keys absent
    // from c.labels.
    c.ai_labels = labels::catalog::string_list(stored_labels);
    c.labels_before_edit = labels_before_edit(*edit, c.ai_labels, visible);
    if (**active) {
        c.guidance_version_id = (**active)->first;
        c.guidance = std::move((**active)->second);
        // Reads the examples from the context because the loaded guidance was moved into it on the
        // line above.
        c.rules = rules_of(c.guidance->examples, c.sender_domain);
    }
    c.id = api::http::text_or_empty(email, "id");
    c.subject = api::http::text_or_empty(email, "subject");
    c.received_at = api::http::member_or_null(email, "received_at");
    c.ai_summary = api::http::text_or_empty(email, "ai_summary");
    c.ai_reason = api::http::text_or_empty(email, "ai_reason");
    c.body_preview = util::char_prefix(api::http::text_or_empty(email, "body_preview"), kPreviewChars);
    c.handling_state = api::http::text_or_empty(email, "handling_state");
    c.action_type = text_opt(email, "action_type");
    // Without a work both members keep their defaults. The row is moved in first, and the title is
    // then built from its new place.
    if (**work) {
        c.work = std::move(***work);
        c.work_title = title_of(state, remote, *c.work, lang);
    }
    return c;
}

// ---- the context's three forms ----

}  // namespace tidepost::feedback

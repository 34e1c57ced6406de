/*
 * Builds one workflow suggestion for one label. generate gathers the context, leaves early on an
 * error, a refusal or a covered label, then tries the stored row, and only when that cannot be
 * used loads the history and asks the AI. Stored rows and AI replies both pass through
 * clean_suggestion and then answer, so the page gets the same shape from either source. The
 * Context is read by nearly every helper and stays unchanged, while History serves only the AI
 * input. Audit and cache writes happen only for a fresh suggestion that survived cleaning.
 */
#include "workflows/suggest/generate.hpp"

#include "account/ai.hpp"
#include "core/page_text.hpp"
#include "core/util.hpp"
#include "workflows/shapes.hpp"
#include "workflows/suggest/cache.hpp"
#include "workflows/suggest/context.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace tidepost::workflows::suggest {

using nlohmann::json;
using api::http::member_or_null;

namespace {

// Sent as the first user message of every AI call, so the message list is never empty even when
// the chat is. The answer language is passed separately in the input's "language" member.
constexpr std::string_view kOpening = "请根据这个分类的邮件情况，建议一条邮件工作流。";

json parent_name_json(const Context& c) { return c.parent_name ? json(*c.parent_name) : json(nullptr); }

// The AI's "ready": missing, null, false, the integer 0 and "" say no.
bool ready(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return true;
}

// Works on an AI reply and on a stored row alike, since both keep the text under "reply". Trimming
// comes before the cut, so leading blanks do not use up the 500 UTF-16 units. A missing or
// non-text reply gives "".
std::string reply_of(const json& source) {
    const auto* text = api::http::text_member(source, "reply");
    return text ? core::page_text::slice_utf16(core::page_text::js_trim(*text), 500) : std::string();
}

// The name of the member with that id (of all members), else the fallback.
std::string member_name(const Context& c, const std::string& id, std::string fallback) {
    // The first member with the id decides: if it has no text name the search stops and the
    // fallback is used.
    for (const auto& m : c.members)
        if (const auto* mid = api::http::text_member(m, "id"); mid && *mid == id) {
            if (const auto* name = api::http::text_member(m, "name")) return *name;
            break;
        }
    return fallback;
}

// Shows at most one level above the label, as in "Work / Invoices". A key not in the catalogue is
// shown as it is, and a parent that cannot be found is shown by its key, so the result still tells
// the user something.
std::string label_name(const Context& c, const std::string& key) {
    const auto* label = labels::catalog::find(c.catalog, key);
    if (!label) return key;
    if (!label->parent_key) return label->name;
    const auto* parent = labels::catalog::find(c.catalog, *label->parent_key);
    return (parent ? parent->name : *label->parent_key) + " / " + label->name;
}

// Without a suggestion the page still gets the coverage, the reply and the quick replies, but no
// "matching" member. "ready" follows from whether a cleaned suggestion exists, not from the
// source's own "ready", so an AI reply that claims to be ready with an unusable suggestion is
// reported as not ready.
json answer(const Context& c, const std::optional<Suggestion>& suggestion, const json& source, bool cached) {
    json out = {{"coverage", c.coverage},
                {"parentName", parent_name_json(c)},
                {"cached", cached},
                {"reply", reply_of(source)},
                {"replies", clean_replies(member_or_null(source, "replies"))},
                {"ready", suggestion.has_value()},
                {"suggestion", nullptr},
                {"estimate", nullptr}};
    if (!suggestion) return out;
    // Worked out from the current priorities on each answer, cached ones included, and used twice
    // below, so the shown suggestion and the draft for the estimate agree.
    const auto priority = priority_for(suggestion->position, c.priorities);
    auto presented = suggestion->present();
    presented["priority"] = priority;
    json names = json::array();
    for (const auto& key : suggestion->label_keys) names.push_back(label_name(c, key));
    presented["labelNames"] = std::move(names);
    presented["assigneeName"] = member_name(c, suggestion->assignee_profile_id, suggestion->assignee_profile_id);
    out["suggestion"] = std::move(presented);
    json emails = json::array();
    for (const auto& e : c.recent) emails.push_back(email_match(e));
    out["matching"] = {{"days", 30},
                       {"draft", {{"name", suggestion->name}, {"labelKeys", suggestion->label_keys}, {"priority", priority}}},
                       {"workflows", c.rules},
                       {"emails", std::move(emails)},
                       {"catalog", catalog_parents(c.catalog)}};
    return out;
}

// Everything the AI sees is put together here, and each list is capped to bound the size of the
// request: 100 labels, 30 sample mails, 50 workflows and 60 members. The caps keep the first
// entries, so the order of the source lists decides what is left out.
json ai_input(const account::remote::Remote& remote, const Context& c, const History& h,
              const std::vector<json>& chat, const std::optional<Suggestion>& draft) {
    const auto& focus = c.focus_label();
    json messages = json::array({{{"role", "user"}, {"content", kOpening}}});
    for (const auto& m : chat) messages.push_back(m);

    // Only direct children of the focus label, by name.
    json children = json::array();
    for (const auto& l : c.catalog)
        if (l.parent_key && *l.parent_key == focus.key) children.push_back(l.name);

    json labels = json::array();
    for (std::size_t i = 0; i < h.sorted_labels.size() && i < 100; ++i) {
        const auto* l = h.sorted_labels[i];
        labels.push_back({{"key", l->key}, {"name", l->name}, {"parent_key", l->parent_key ? json(*l->parent_key) : json()}});
    }

    // Subjects and summaries go to the AI and its reply to the page: mail
    // the caller may not see by its labels stays out.
    json samples = json::array();
    // The matched entries are indexes into c.recent. The cap counts samples kept, not mails looked
    // at, so mails skipped for visibility do not take up any of the 30 places.
    for (auto i : c.matched) {
        if (samples.size() == 30) break;
        const auto& e = c.recent[i];
        if (!labels::catalog::email_visible_to(c.catalog, member_or_null(e, "ai_labels"), remote.scope.profile_id)) continue;
        const auto* subject = api::http::text_member(e, "subject");
        samples.push_back({{"subject", subject ? *subject : std::string()},
                           {"summary", member_or_null(e, "ai_summary")},
                           {"action_type", member_or_null(e, "action_type")},
                           {"importance", member_or_null(e, "importance")}});
    }

    json workflows = json::array();
    for (std::size_t i = 0; i < c.rules.size() && i < 50; ++i) {
        const auto& r = c.rules[i];
        const auto* assignee = api::http::text_member(r, "assigneeProfileId");
        // A rule without a text assignee gives an empty id, which is also the fallback name.
        const std::string id = assignee ? *assignee : std::string();
        workflows.push_back({{"name", member_or_null(r, "name")},
                             {"label_keys", member_or_null(r, "labelKeys")},
                             {"assignee_name", member_name(c, id, id)},
                             {"enabled", member_or_null(r, "enabled")},
                             {"priority", member_or_null(r, "priority")}});
    }

    // Looks up without inserting. The count maps hold no zero entries, so a member missing from
    // them counts as 0.
    auto count = [](const std::map<std::string, std::size_t>& counts, const std::string& id) {
        auto it = counts.find(id);
        return it == counts.end() ? std::size_t{0} : it->second;
    };
    json members = json::array();
    for (std::size_t i = 0; i < h.ranked.size() && i < 60; ++i) {
        const auto& m = *h.ranked[i].first;
        // Each ranked member must have a text "id" that is also a key of channel_options, because
        // the at() below throws for an unknown id.
        const auto& id = m["id"].get_ref<const std::string&>();
        members.push_back({{"id", id},
                           {"name", member_or_null(m, "name")},
                           {"role", member_or_null(m, "role")},
                           {"notify_options", c.checks.channel_options.at(id)},
                           {"handled_count", count(h.handled, id)},
                           {"assigned_count", count(h.assigned, id)}});
    }

    return {{"contract_version", 1},
            {"language", c.language},
            {"messages", std::move(messages)},
            {"focus_label",
             {{"key", focus.key},
              {"name", focus.name},
              {"description", focus.description},
              {"examples", focus.examples},
              {"parent_name", parent_name_json(c)},
              {"child_names", std::move(children)}}},
            {"labels", std::move(labels)},
            {"stats", h.stats},
            {"sample_emails", std::move(samples)},
            {"workflows", std::move(workflows)},
            {"members", std::move(members)},
            {"current_draft", draft ? draft->draft() : json(nullptr)}};
}

}  // namespace

// The steps run from cheap to costly, and each early return spares the ones after it. Errors from
// gathering, from the history and from the AI call are passed on as they are, while an AI reply
// without a usable suggestion is an ordinary answer.
api::http::Result generate(const server::zentrel::Zentrel& gateway, const account::remote::Remote& remote,
                           std::string_view lang, const json& body, std::string_view label_key,
                           const std::vector<json>& chat) {
    auto gathered = gather(remote, lang, label_key);
    if (!gathered) return std::unexpected(std::move(gathered.error()));
    if (gathered->refusal) return std::move(*gathered->refusal);
    // Refers into gathered, which must therefore stay alive and unmoved until the function
    // returns.
    const Context& c = gathered->context;
    // A covered label is answered without the cache or the AI, with empty reply fields and no
    // suggestion.
    if (gathered->covered)
        return api::http::Resp::json({{"coverage", c.coverage},
                                      {"parentName", parent_name_json(c)},
                                      {"reply", ""},
                                      {"replies", json::array()},
                                      {"ready", false},
                                      {"suggestion", nullptr},
                                      {"estimate", nullptr}});

    // Taken before the cache is read because both sides need it: the read compares it with the
    // stored one and the write below stores it.
    const auto print = fingerprint(c.fingerprint_inputs());
    const auto& focus = c.focus_label();
    // The cache serves only the opening request. A chat turn needs an answer to its own messages,
    // and a "refresh" that is the JSON value true asks for a new proposal; the number 1 or the
    // text "true" does not count.
    if (chat.empty() && member_or_null(body, "refresh") != json(true)) {
        if (auto row = read_cache(remote, focus.key)) {
            const auto& stored = *row;
            // A row is used only if its fingerprint matches, it is still fresh and its suggestion
            // passes cleaning against the current checks. If one of these fails, control falls
            // through to the AI call and no error is raised.
            if (member_or_null(stored, "fingerprint") == json(print) &&
                cache_fresh(member_or_null(stored, "updated_at"), std::chrono::system_clock::now()))
                if (auto s = clean_suggestion(member_or_null(stored, "suggestion"), c.checks))
                    return api::http::Resp::json(answer(c, s, stored, true));
        }
    }

    auto h = history(remote, c);
    if (!h) return std::unexpected(std::move(h.error()));
    std::optional<Suggestion> draft;
    // The body may be null, so its type and the member are tested before indexing. A draft that
    // fails cleaning is dropped, and the AI then gets null as "current_draft".
    if (body.is_object() && body.contains("draft")) draft = clean_suggestion(body["draft"], c.checks);
    const auto input = ai_input(remote, c, *h, chat, draft);

    const account::ai::Invocation inv{.resource_id = focus.key,
                                      .team_id = remote.scope.team_id,
                                      .mode = "preview",
                                      .resource_type = "email_label",
                                      .actor_id = remote.scope.profile_id};
    auto reply = account::ai::invoke_with(gateway, remote, account::ai::MAIL_WORKFLOW_SUGGEST, inv, input,
                                          "mail_workflow_suggest:" + core::util::new_id());
    if (!reply) return std::unexpected(std::move(reply.error()));
    const json& ai = *reply;
    std::optional<Suggestion> suggestion;
    // Both conditions are needed: the AI must say it is ready and its suggestion must survive
    // cleaning. Otherwise the answer below carries only the AI's words, and nothing is audited or
    // stored.
    if (ready(member_or_null(ai, "ready"))) suggestion = clean_suggestion(member_or_null(ai, "suggestion"), c.checks);
    if (!suggestion) return api::http::Resp::json(answer(c, std::nullopt, ai, false));

    auto changes = suggestion->draft();
    changes["priority"] = priority_for(suggestion->position, c.priorities);
    std::size_t turns = 0;
    // Adds 1 for each user message and 0 for others, so a chat of user, assistant, user gives 2.
    for (const auto& m : chat) turns += member_or_null(m, "role") == json("user");
    changes["turns"] = turns;
    remote.audit("mail_workflow_suggest.generate", "email_label", focus.key, std::move(changes));
    // After a chat the suggestion is stored without reply texts. A later opening request can then
    // reuse the suggestion, but does not show words that answered somebody's chat message.
    if (chat.empty())
        write_cache(remote, focus.key, print, *suggestion, reply_of(ai), clean_replies(member_or_null(ai, "replies")));
    else
        write_cache(remote, focus.key, print, *suggestion, "", {});
    return api::http::Resp::json(answer(c, suggestion, ai, false));
}

}  // namespace tidepost::workflows::suggest

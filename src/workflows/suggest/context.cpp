/*
 * Collects the material for a suggestion in two stages. gather() loads the catalogue and the rules
 * first, because an unknown or already covered label can be answered from them without further
 * reads; it then fetches the rest side by side and derives candidates, checks and matching mail.
 * history() takes the finished Context and adds scores, label order and counts. Its result points
 * into that Context, which must therefore stay in place and unchanged while the History is in use.
 */
#include "workflows/suggest/context.hpp"

#include "core/page_text.hpp"
#include "integrations/readers/readers.hpp"
#include "integrations/team_assign/match_rules.hpp"
#include "workflows/listing.hpp"
#include "workflows/members.hpp"
#include "workflows/records.hpp"
#include "workflows/shapes.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace tidepost::workflows::suggest {

using nlohmann::json;
using api::http::member_or_null;
using account::remote::Rows;
using account::remote::Task;
using core::page_text::label_keys_of;
using server::serverdb::Query;

namespace {

constexpr Pair kNobody{"还没有在职成员，无法建议负责人", "There are no active members to suggest as the assignee"};
constexpr std::string_view kCrashed = "并发请求崩溃了";

// `parallel`, with a task that throws answered as a failure.
std::expected<std::vector<Rows>, api::http::ApiError> run_all(std::vector<Task<Rows>> tasks) {
    // Turns an exception into an ordinary error, so callers have one failure path; the exception's
    // own text is dropped.
    try {
        return account::remote::parallel(std::move(tasks));
    } catch (...) {
        return std::unexpected(api::http::ApiError(500, std::string(kCrashed)));
    }
}

std::expected<std::vector<json>, api::http::ApiError> rules_of(const account::remote::Remote& remote) {
    // A personal space builds its rules from its workflow rows, any other space from match_rules.
    // Both must yield the member names of match_input, since coverage_of and the fingerprint read
    // them.
    if (!remote.scope.personal) return integrations::team_assign::match_rules(remote);
    auto workflows = list_workflows(remote);
    if (!workflows) return std::unexpected(std::move(workflows.error()));
    std::vector<json> out;
    out.reserve(workflows->size());
    for (const auto& w : *workflows) out.push_back(match_input(w));
    return out;
}

json coverage_of(const std::vector<json>& rules, const labels::catalog::Label& focus) {
    json listed = json::array();
    std::size_t disabled = 0;
    for (const auto& rule : rules) {
        const auto keys = label_keys_of(member_or_null(rule, "labelKeys"));
        auto has = [&](std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
        // The label itself is tested before its parent. With focus "invoice" under "finance", a
        // rule listing both gives "self", one listing just "finance" gives "parent", and one
        // listing "travel" is skipped.
        const char* via = has(focus.key) ? "self" : focus.parent_key && has(*focus.parent_key) ? "parent" : nullptr;
        if (!via) continue;
        // A JSON true is required; null or the number 1 puts the rule among the disabled.
        if (member_or_null(rule, "enabled") == json(true))
            listed.push_back({{"id", member_or_null(rule, "id")}, {"name", member_or_null(rule, "name")}, {"via", via}});
        else
            ++disabled;
    }
    return {{"workflows", std::move(listed)}, {"disabled", disabled}};
}

}  // namespace

std::expected<Gathered, api::http::ApiError> gather(const account::remote::Remote& remote, std::string_view lang,
                                                    std::string_view label_key) {
    Gathered out;
    Context& c = out.context;
    auto catalog = labels::catalog::load_catalog(remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    c.catalog = std::move(*catalog);
    auto rules = rules_of(remote);
    if (!rules) return std::unexpected(std::move(rules.error()));
    c.rules = std::move(*rules);

    // A disabled label is treated like a missing one.
    auto focus = std::find_if(c.catalog.begin(), c.catalog.end(), [&](const auto& l) { return l.key == label_key && l.enabled; });
    if (focus == c.catalog.end()) {
        out.refusal = reject(lang, 404, kNoLabel.zh, kNoLabel.en);
        return out;
    }
    // An index, unlike a pointer or iterator, stays right when the Context is moved or copied.
    c.focus = static_cast<std::size_t>(focus - c.catalog.begin());
    const auto& label = c.focus_label();
    if (label.parent_key) {
        const auto* parent = labels::catalog::find(c.catalog, *label.parent_key);
        // A parent key that the catalogue does not hold stands in for the name itself.
        c.parent_name = parent ? parent->name : *label.parent_key;
    }
    c.coverage = coverage_of(c.rules, label);
    // Disabled rules do not make a label covered. On this return the members, candidates and mail
    // are still empty, so the caller has to look at `covered` and `refusal` before using them.
    if (!c.coverage["workflows"].empty()) {
        out.covered = true;
        return out;
    }

    // the reads that do not depend on each other, side by side
    std::vector<Task<Rows>> reads;
    // The order of these four pushes fixes the positions read below: 0 apps, 1 organization, 2
    // memberships, 3 mail.
    reads.push_back([&]() { return integrations::readers::list_im_apps(remote); });
    reads.push_back([&]() {
        Query q;
        q.param("select", "platform_cairn_enabled").filter("id", "eq", remote.scope.organization_id).param("limit", std::uint64_t{1});
        return remote.rows("organizations", q);
    });
    reads.push_back([&]() {
        Query q;
        q.param("select", "profile_id")
            .filter("team_id", "eq", remote.scope.team_id)
            .filter("status", "eq", "active")
            .param("limit", std::uint64_t{1000});
        return remote.rows("team_members", q);
    });
    // history() reports this same window as "days", so the two numbers must change together.
    reads.push_back([&]() {
        return sample_emails(remote, "id,subject,ai_summary,ai_labels,action_type,importance,processing_status", 30);
    });
    auto first = run_all(std::move(reads));
    if (!first) return std::unexpected(std::move(first.error()));
    // Guards the fixed indexes that follow.
    if (first->size() != 4) return std::unexpected(api::http::ApiError(500, "读取工作流建议的素材出错"));
    const auto& apps = (*first)[0];
    const auto& organization = (*first)[1];
    c.platforms = integrations::readers::im_app_statuses(apps);
    // No organization row, or a null switch, counts as off.
    c.cairn = !organization.empty() && member_or_null(organization.front(), "platform_cairn_enabled") == json(true);

    // Runs after the parallel reads because it needs the app rows from them.
    auto members = load_members(remote, apps);
    if (!members) return std::unexpected(std::move(members.error()));
    c.members = std::move(*members);
    // Membership rows supply just the ids; the records come from load_members, whose order is
    // kept.
    std::unordered_set<std::string> active;
    for (const auto& row : (*first)[2])
        if (const auto* id = api::http::text_member(row, "profile_id")) active.insert(*id);
    for (const auto& m : c.members)
        if (const auto* id = api::http::text_member(m, "id"); id && active.contains(*id)) c.active_members.push_back(m);
    if (c.active_members.empty()) {
        out.refusal = reject(lang, 409, kNobody.zh, kNobody.en);
        return out;
    }

    c.checks.label_key = label.key;
    c.checks.label_name = label.name;
    for (const auto& m : c.active_members) {
        // The reference to the text cannot throw here, because a member without a text id was not
        // admitted to active_members.
        const auto& id = m["id"].get_ref<const std::string&>();
        auto options = notify_options(m, c.platforms, c.cairn);
        // Copies the options before the next line moves them away.
        c.checks.channel_options.emplace(id, options);
        c.candidates.emplace_back(id, std::move(options));
    }
    // Holds pointers into the catalogue, which must not change while the map is in use. Disabled
    // labels are included, so mail tagged with a disabled child still counts for its parent.
    std::unordered_map<std::string, const std::optional<std::string>*> parents;
    for (const auto& l : c.catalog) {
        if (l.enabled) c.checks.valid_label_keys.insert(l.key);
        parents.emplace(l.key, &l.parent_key);
    }
    // A language other than "en" is recorded as "zh".
    c.language = lang == "en" ? "en" : "zh";

    // Moves out the fourth result alone; `apps` and `organization` refer to other elements of the
    // same vector.
    c.recent = std::move((*first)[3]);
    for (std::size_t i = 0; i < c.recent.size(); ++i) {
        // With focus "finance" and "invoice" as its child, mail labelled ["travel", "invoice"]
        // matches at its second key. Stopping at the first hit lists a mail once even if it
        // carries both labels. One parent step is followed, so a grandchild does not match.
        for (const auto& key : label_keys_of(member_or_null(c.recent[i], "ai_labels"))) {
            if (key == label.key) {
                c.matched.push_back(i);
                break;
            }
            auto p = parents.find(key);
            if (p != parents.end() && *p->second && **p->second == label.key) {
                c.matched.push_back(i);
                break;
            }
        }
    }
    // Rules whose priority is not a number are left out, so this list can be shorter than `rules`.
    for (const auto& rule : c.rules)
        if (const auto& p = member_or_null(rule, "priority"); p.is_number()) c.priorities.push_back(p.get<double>());
    return out;
}

std::expected<History, api::http::ApiError> history(const account::remote::Remote& remote, const Context& c) {
    History h;
    std::vector<std::string> ids;
    // `recent` is newest first, so this takes the newest 300 matches. A row without a text id uses
    // up a place but adds nothing. The counts at the end cover the whole of `matched`, not just
    // these.
    for (std::size_t i = 0; i < c.matched.size() && i < 300; ++i)
        if (const auto* id = api::http::text_member(c.recent[c.matched[i]], "id")) ids.push_back(*id);

    Rows events, runs;
    if (!ids.empty()) {
        // a failed read counts as one that found nothing (`db_error` has logged it)
        auto or_empty = [](std::expected<Rows, api::http::ApiError> rows) -> std::expected<Rows, api::http::ApiError> {
            // Replaces a failed read with an empty one, so losing one source still leaves the
            // other for the scores.
            return rows ? std::move(rows) : Rows{};
        };
        std::vector<Task<Rows>> reads;
        reads.push_back([&]() {
            // Asks for changes to "done" made by users, so automatic closings earn no score.
            Query q;
            q.param("select", "actor_profile_id")
                .filter("event_kind", "eq", "state")
                .filter("to_state", "eq", "done")
                .filter("actor_type", "eq", "user")
                .param("limit", std::uint64_t{1000});
            return or_empty(remote.rows_in("email_handling_events", "email_message_id", ids, q));
        });
        reads.push_back([&]() {
            Query q;
            q.param("select", "assignee_profile_id")
                .filter("team_id", "eq", remote.scope.team_id)
                .param("limit", std::uint64_t{1000});
            return or_empty(remote.rows_in("mail_workflow_runs", "email_id", ids, q));
        });
        auto second = run_all(std::move(reads));
        if (!second) return std::unexpected(std::move(second.error()));
        if (second->size() != 2) return std::unexpected(api::http::ApiError(500, "读取成员处理记录出错"));
        events = std::move((*second)[0]);
        runs = std::move((*second)[1]);
    }
    h.handled = count_by(events, "actor_profile_id");
    h.assigned = count_by(runs, "assignee_profile_id");

    // Looks up without inserting; a member absent from the tally scores 0.
    auto count = [](const std::map<std::string, std::size_t>& counts, const std::string& id) {
        auto it = counts.find(id);
        return it == counts.end() ? std::size_t{0} : it->second;
    };
    for (const auto& m : c.active_members) {
        const auto& id = m["id"].get_ref<const std::string&>();
        // Three closed mails and two assigned runs score 5; a mail may count on both sides. The
        // stored pointer refers to the element in c.active_members.
        h.ranked.emplace_back(&m, count(h.handled, id) + count(h.assigned, id));
    }
    // Stable, so scores 2, 5, 2 give the second member first, then the first and third in their
    // old order.
    std::stable_sort(h.ranked.begin(), h.ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

    for (const auto& l : c.catalog)
        if (l.enabled) h.sorted_labels.push_back(&l);
    std::stable_sort(h.sorted_labels.begin(), h.sorted_labels.end(),
                     [](const auto* a, const auto* b) { return labels::catalog::sorts_before(*a, *b); });

    std::size_t total = 0, reply = 0, action = 0, fyi = 0, noise = 0, pending = 0;
    for (auto i : c.matched) {
        const auto& e = c.recent[i];
        ++total;
        if (const auto* type = api::http::text_member(e, "action_type")) {
            // Each comparison adds 0 or 1. Mail of another type, or none, raises `total` alone, so
            // the four kinds can sum to less than the total.
            reply += *type == "reply_required";
            action += *type == "action_required";
            fyi += *type == "fyi";
            noise += *type == "noise";
        }
        const auto* status = api::http::text_member(e, "processing_status");
        pending += !(status && *status == "completed");
    }
    h.stats = {{"days", 30},          {"total", total}, {"reply_required", reply}, {"action_required", action},
               {"fyi", fyi},          {"noise", noise}, {"pending", pending}};
    return h;
}

}  // namespace tidepost::workflows::suggest

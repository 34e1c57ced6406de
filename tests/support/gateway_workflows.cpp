/*
 * Turns a change to an e-mail row into an assignment run, the records of its notice and the cards
 * to post. An update trigger picks the workflow, adds the run and calls `notify_run`; the server
 * function calls `notify_run` for a run that already exists. Both then pass the cards to the
 * poster in the gateway's `CardsHolder`, which they share so that a poster set later serves them
 * both. `serve_workflows` has to come before the caller's own `serve_workflow_notices`, because it
 * starts with a fresh holder that has no poster.
 */
#include "support/gateway_workflows.hpp"

#include "core/util.hpp"
#include "support/gateway_mailboxes.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tidepost::testsupport {

using nlohmann::json;

namespace {


bool screened_for_work(const json& row) {
    auto action = text_of(row, "action_type");
    return action == "reply_required" || action == "action_required";
}

// The first enabled workflow of the e-mail's team, by priority then
// creation, whose labels cover one of the e-mail's labels or its parent.
const json* covering_workflow(const json& email, Gateway::Tables& tables) {
    // Works in three steps: gather the e-mail's labels and their parents, collect the team's
    // enabled workflows that name one of them, then take the first in order. The answer points
    // into the `mail_workflows` rows, so those must not change while it is in use.
    const auto team = text_of(email, "team_id");
    std::vector<std::string> labels;
    if (auto l = email.find("ai_labels"); l != email.end() && l->is_array())
        for (const auto& k : *l)
            if (k.is_string()) labels.push_back(k.get<std::string>());
    // each label's parent (by `parent_id`) covers it too
    const auto& catalogue = tables["email_labels"];
    // Parents are looked up for this copy only, so cover reaches one level up and the loop does
    // not feed on its own additions. With "refund" under "billing" under "finance", an e-mail
    // labelled "refund" is covered by workflows on "refund" or "billing", but not by one on
    // "finance".
    const auto direct = labels;
    for (const auto& l : catalogue) {
        if (text_of(l, "team_id") != team || std::find(direct.begin(), direct.end(), text_of(l, "key")) == direct.end()) continue;
        const auto parent_id = text_of(l, "parent_id");
        for (const auto& p : catalogue)
            if (!parent_id.empty() && text_of(p, "id") == parent_id) labels.push_back(text_of(p, "key"));
    }
    std::vector<const json*> candidates;
    for (const auto& w : tables["mail_workflows"]) {
        // A workflow row without an `enabled` field counts as switched off.
        if (text_of(w, "team_id") != team || w.value("enabled", false) != true) continue;
        const auto keys = w.value("label_keys", json::array());
        if (!keys.is_array()) continue;
        for (const auto& k : keys)
            if (k.is_string() && std::find(labels.begin(), labels.end(), k.get<std::string>()) != labels.end()) {
                candidates.push_back(&w);
                // One matching key is enough; going on would enter the same workflow twice.
                break;
            }
    }
    // The lower number goes first and a missing priority counts as 0. Equal priorities are settled
    // by comparing `created_at` as text, which gives time order as long as the stamps share one
    // format.
    auto before = [](const json* a, const json* b) {
        auto pa = a->value("priority", json(0)), pb = b->value("priority", json(0));
        if (pa != pb) return pa < pb;
        return text_of(*a, "created_at") < text_of(*b, "created_at");
    };
    auto best = std::min_element(candidates.begin(), candidates.end(), before);
    return best == candidates.end() ? nullptr : *best;
}

// Where the notice job of a gateway hands its cards: none until the caller
// gives a poster (`serve_workflow_notices`).
struct CardsHolder {
    // Guards `cards`, which may be replaced while another thread is posting.
    std::mutex mu;
    Cards cards;
};

std::mutex holders_mu;
// Keyed by the gateway's address. The handlers hold their holder by shared pointer, so replacing
// an entry here does not pull it away from them.
std::map<const Gateway*, std::shared_ptr<CardsHolder>> holders;

// Makes the holder on first request, so the notice function can also be served on a gateway that
// never had `serve_workflows`.
std::shared_ptr<CardsHolder> holder_of(const Gateway& gw) {
    std::lock_guard lock(holders_mu);
    auto& h = holders[&gw];
    if (!h) h = std::make_shared<CardsHolder>();
    return h;
}

const json* row_with_id(const std::vector<json>& rows, const std::string& id) {
    for (const auto& r : rows)
        if (text_of(r, "id") == id) return &r;
    return nullptr;
}

// The server's notice job for one run, on tables the caller holds: the run
// is marked notified on "auto", the notice is recorded, its assignee gets an
// in-app notification, and the workflow's enabled generic channels are
// answered as the cards to post.
std::vector<std::pair<json, json>> notify_run(Gateway::Tables& tables, json& run) {
    // Adds a new notice on every call, also for a run that was notified before. `run` is a row of
    // `mail_workflow_runs`; nothing here may add to that table, or the reference could dangle.
    const auto now = core::util::now_iso();
    const auto run_id = text_of(run, "id");
    const auto workflow_id = text_of(run, "workflow_id");
    // Takes every target of the workflow, whatever its provider and whether or not it is enabled.
    // The notice records this full list; the filter comes only when the cards are made.
    std::vector<std::string> channel_ids;
    for (const auto& t : tables["mail_workflow_webhook_targets"])
        if (text_of(t, "workflow_id") == workflow_id) channel_ids.push_back(text_of(t, "channel_id"));
    tables["mail_workflow_notices"].push_back({{"id", core::util::new_id()},
                                               {"run_id", run_id},
                                               {"workflow_id", workflow_id},
                                               {"team_id", run.value("team_id", json())},
                                               {"assignee_profile_id", run.value("assignee_profile_id", json())},
                                               {"channel_ids", channel_ids},
                                               {"created_at", now}});
    run["notified_at"] = now;
    run["notify_channel"] = "auto";
    // The e-mail or the workflow may have no row. The subject or the name is then empty, and an
    // empty subject gives the notification a fixed title.
    const json* email = row_with_id(tables["email_messages"], text_of(run, "email_id"));
    const std::string subject = email ? text_of(*email, "subject") : std::string();
    const json* workflow = row_with_id(tables["mail_workflows"], workflow_id);
    if (const auto assignee = text_of(run, "assignee_profile_id"); !assignee.empty())
        tables["notifications"].push_back(
            {{"id", core::util::new_id()},
             {"profile_id", assignee},
             {"organization_id", run.value("organization_id", json())},
             {"team_id", run.value("team_id", json())},
             {"kind", "mail_workflow_assigned"},
             {"title", subject.empty() ? std::string("新的派单") : subject},
             {"body", "工作流「" + (workflow ? text_of(*workflow, "name") : std::string()) + "」把这封邮件派给了你"},
             {"link", "/open/mail/" + text_of(run, "email_id")},
             {"read_at", nullptr},
             {"created_at", now}});
    // Pairs a copy of the channel row with the card, so the caller can post after it has let go of
    // the tables.
    std::vector<std::pair<json, json>> out;
    const json card = {{"event", "mail_workflow.assigned"},
                       {"runId", run_id},
                       {"workflowId", workflow_id},
                       {"assigneeProfileId", run.value("assignee_profile_id", json())},
                       {"subject", subject}};
    for (const auto& c : tables["mail_alert_group_channels"])
        if (std::find(channel_ids.begin(), channel_ids.end(), text_of(c, "id")) != channel_ids.end() &&
            text_of(c, "provider") == "generic" && c.value("enabled", false) == true)
            out.emplace_back(c, card);
    return out;
}

// The lock is held while the poster runs, so a poster must not call `serve_workflow_notices` for
// the same gateway: it would wait for itself. Without a poster the cards are dropped.
void post(const std::shared_ptr<CardsHolder>& holder, const std::vector<std::pair<json, json>>& cards) {
    std::lock_guard lock(holder->mu);
    if (holder->cards)
        for (const auto& [channel, card] : cards) holder->cards(channel, card);
}

// The run maker, with the server's notice job for the run it makes.
void make_run(const json& before, const json& after, Gateway::Tables& tables, const std::shared_ptr<CardsHolder>& holder) {
    // Goes on when the e-mail has just become one to act on, or when its labels changed while it
    // was one. A change of the subject alone stops here.
    if (!screened_for_work(after) || (screened_for_work(before) && before.value("ai_labels", json()) == after.value("ai_labels", json())))
        return;
    const auto* workflow = covering_workflow(after, tables);
    if (!workflow) return;
    const auto email_id = text_of(after, "id");
    auto& runs = tables["mail_workflow_runs"];
    // Keeps an e-mail to one assignment run, whatever that run's status and even if new labels
    // would now pick another workflow.
    for (const auto& r : runs)
        if (text_of(r, "email_id") == email_id && text_of(r, "run_type") == "assignment") return;
    const auto now = core::util::now_iso();
    runs.push_back({{"id", core::util::new_id()},
                    {"organization_id", after.value("organization_id", json())},
                    {"team_id", after.value("team_id", json())},
                    {"workflow_id", workflow->value("id", json())},
                    {"email_id", email_id},
                    {"assignee_profile_id", workflow->value("assignee_profile_id", json())},
                    {"run_type", "assignment"},
                    {"status", "pending"},
                    {"notified_at", nullptr},
                    {"notify_channel", nullptr},
                    {"completed_at", nullptr},
                    {"created_at", now},
                    {"updated_at", now}});
    // The poster is called inside the trigger here, whereas the server function below posts after
    // its table update has returned.
    post(holder, notify_run(tables, runs.back()));
}

}  // namespace

void serve_workflows(Gateway& gw) {
    serve_mail_tables(gw);
    gw.unique("mail_workflows", {"team_id", "name"});
    gw.unique("mail_workflow_webhook_targets", {"workflow_id", "channel_id"});
    // a gateway made where an earlier one stood starts without its poster
    auto holder = std::make_shared<CardsHolder>();
    {
        // The lock must end with this block: `serve_workflow_notices` below takes the same mutex
        // through `holder_of`. The entry must also be in place by then, so that it finds the
        // holder the trigger captures.
        std::lock_guard lock(holders_mu);
        holders[&gw] = holder;
    }
    gw.on_update("email_messages", [holder](const json& before, const json& after, Gateway::Tables& tables) {
        make_run(before, after, tables, holder);
    });
    // Registers the server function at once with an empty poster, so a call is answered and
    // recorded even if no poster follows.
    serve_workflow_notices(gw, {});
}

void serve_workflow_notices(Gateway& gw, Cards cards) {
    // A repeated call finds the same holder and only swaps the poster in it, which the run trigger
    // sees too.
    auto holder = holder_of(gw);
    {
        std::lock_guard lock(holder->mu);
        holder->cards = std::move(cards);
    }
    gw.on_rpc("enqueue_mail_workflow_notify_job", [&gw, holder](const json& args, const Call&) -> Answer {
        const auto run_id = text_of(args, "p_run_id");
        // Kept apart from `cards`, since a run without an enabled generic channel is found and
        // still yields none.
        bool found = false;
        std::vector<std::pair<json, json>> cards;
        // Names the tables that the loop and `notify_run` use; keep the list in step with that
        // function.
        gw.update({"mail_workflow_runs", "mail_workflow_notices", "notifications", "mail_workflow_webhook_targets",
                   "mail_alert_group_channels", "email_messages", "mail_workflows"},
                  [&](Gateway::Tables& tables) {
                      for (auto& r : tables["mail_workflow_runs"])
                          if (text_of(r, "id") == run_id) {
                              found = true;
                              cards = notify_run(tables, r);
                              break;
                          }
                  });
        // P0002 is PostgreSQL's "no data found".
        if (!found) return Answer::json({{"code", "P0002"}, {"message", "run not found"}}, 400);
        post(holder, cards);
        return Answer::json(json(run_id));
    });
}

}  // namespace tidepost::testsupport

/*
 * Offers recent team mail for a trial and compares how one e-mail is judged under the active
 * guidance and under the tried one. A trial run spans several requests: the first gets a new run
 * id, later ones send it back, and the results collected so far live in the draft row's test
 * summary between them. Each request is tied to the draft revision it read, so a changed draft
 * ends the run. Looser judgements outlive a restart at the same revision, because they are carried
 * from the previous summary into the next.
 */
#include "guidance/page/trial.hpp"

#include "api/http.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "guidance/content/content.hpp"
#include "guidance/page/overview.hpp"
#include "guidance/versions/looser.hpp"
#include "guidance/versions/versions.hpp"
#include "mail/emails.hpp"
#include "screening/preview.hpp"

#include <fmt/format.h>

namespace tidepost::guidance::page {

using nlohmann::json;
using api::http::member_or_null;
namespace util = core::util;

namespace {


// An absent value, one that is not text and a blank one all give the empty string, so test_run
// starts a new run for each of them in "runId" and refuses each in "emailId".
std::string trimmed_text(const json& body, const char* name) {
    const json v = member_or_null(body, name);
    return v.is_string() ? std::string(util::trim(v.get_ref<const std::string&>())) : std::string();
}

// A preview that failed is stored as a null "screening"; its reason goes to the log and not into
// the entry.
json side(const screening::preview::Outcome& o) {
    return {{"screening", o ? outcome(*o) : json()}, {"finance", nullptr}};
}

json side_detail(const screening::preview::Outcome& o) {
    return {{"screening", o ? detail(*o) : json()}, {"finance", nullptr}};
}

// The code tells this 409 apart from the others test_run gives, such as "run_expired" or a missing
// draft.
api::http::ApiError changed_during(const char* text) {
    return api::http::ApiError(409, text).with_code("changed_during_test");
}

}  // namespace

// "%" and "_" are wildcards of a like pattern and "\" is its escape, so typed ones would change
// what test_emails matches. Trimming comes after the removal, so spaces next to a removed sign go
// as well: "% 50_off" becomes "50off".
std::string search_text(std::string_view q) {
    std::string kept;
    for (char c : q)
        if (c != '%' && c != '*' && c != ',' && c != '\\' && c != '_') kept.push_back(c);
    return util::char_prefix(util::trim(kept), kSearchLimit);
}

json offered_emails(const core::state::AppState& state, const std::vector<json>& rows,
                    const labels::catalog::Catalog& catalog, std::string_view profile_id) {
    json out = json::array();
    for (const auto& row : rows) {
        // Up to kSampled rows come in for at most kOffered places, which leaves room for rows
        // dropped below. The loop stops once the list is full, so no further body is looked up.
        if (out.size() >= kOffered) break;
        if (!labels::catalog::email_visible_to(catalog, member_or_null(row, "ai_labels"), profile_id)) continue;
        const json id = member_or_null(row, "id");
        if (!id.is_string()) continue;
        if (!mail::emails::body_reachable(state, id.get_ref<const std::string&>(), !member_or_null(row, "mailbox_gone_at").is_null()))
            continue;
        const json subject = member_or_null(row, "subject");
        out.push_back({{"id", id},
                       {"subject", subject.is_string() ? subject : json("（无主题）")},
                       {"senderName", member_or_null(row, "sender_name")},
                       {"senderAddress", member_or_null(row, "sender_address")},
                       {"receivedAt", member_or_null(row, "received_at")},
                       {"actionType", member_or_null(row, "action_type")},
                       {"importance", member_or_null(row, "importance")},
                       {"handlingState", member_or_null(row, "handling_state")}});
    }
    return out;
}

json outcome(const screening::preview::Preview& p) {
    return {{"actionType", p.action_type ? json(*p.action_type) : json()}, {"importance", p.importance}, {"labels", p.labels}};
}

json detail(const screening::preview::Preview& p) {
    json d = outcome(p);
    d["summary"] = p.summary;
    d["destination"] = p.state_label;
    return d;
}

// Leaving out this e-mail's earlier result lets a retry replace it instead of taking a second
// place. With 5 stored results, retrying one of them leaves 4 and passes; a sixth e-mail finds 5
// others and gets 400.
std::expected<json, api::http::ApiError> other_results(const json& summary, std::string_view email_id) {
    json others = json::array();
    if (const json results = member_or_null(summary, "results"); results.is_array())
        for (const auto& e : results) {
            const json id = member_or_null(e, "emailId");
            if (id.is_string() && id.get_ref<const std::string&>() == email_id) continue;
            others.push_back(e);
        }
    if (others.size() >= kTestLimit)
        return std::unexpected(api::http::ApiError(400, fmt::format("一次最多试 {} 封，请重新开始一轮", kTestLimit)));
    return others;
}

api::http::Result test_emails(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = manager(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    const auto search = search_text(req.query("q").value_or(""));
    auto q = remote->in_team();
    // The labels and the mailbox_gone_at time are read for the checks in offered_emails and do not
    // reach the page.
    q.param("select", "id,subject,sender_name,sender_address,received_at,action_type,importance,handling_state,ai_labels,mailbox_gone_at")
        .filter("deleted_at", "is", "null")
        .order("received_at.desc")
        .param("limit", std::uint64_t{kSampled});
    if (!search.empty()) q.filter("subject", "like", "%" + search + "%");
    auto rows = remote->rows("email_messages", q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto catalog = labels::catalog::load_catalog(*remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    return api::http::Resp::json(
        {{"emails", offered_emails(state, *rows, *catalog, remote->scope.profile_id)}, {"limit", kTestLimit}});
}

// Everything that can refuse the request by what is stored is checked before the two previews,
// since those call the AI. The draft is read once at the start and written at the end, and the
// update's result shows whether it was still the same draft.
api::http::Result test_run(const core::state::AppState& state, const api::http::Req& req) {
    json body = req.json().value_or(json::object());
    const auto email_id = trimmed_text(body, "emailId");
    auto run_id = trimmed_text(body, "runId");
    const json item_value = member_or_null(body, "itemKey");
    const std::string item_key = item_value.is_string() ? item_value.get<std::string>() : std::string();
    const bool item_test = !item_key.empty();
    // The length check narrows what is_uuid accepts to the 36-character form.
    if (util::char_length(email_id) != 36 || !util::is_uuid(email_id))
        return std::unexpected(api::http::ApiError(400, "请选择要试的邮件"));

    auto remote = manager(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto draft_row = versions::load_version(*remote, "draft");
    if (!draft_row) return std::unexpected(std::move(draft_row.error()));
    if (!*draft_row) return std::unexpected(api::http::ApiError(409, "还没有草稿：先改一改、保存成草稿再试"));
    auto active_row = versions::load_version(*remote, "active");
    if (!active_row) return std::unexpected(std::move(active_row.error()));
    auto catalog = labels::catalog::load_catalog(*remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    const json& draft = **draft_row;

    auto eq = remote->in_team();
    eq.param("select", "id,subject,ai_labels,mailbox_gone_at").filter("id", "eq", email_id).filter("deleted_at", "is", "null");
    auto email = remote->row("email_messages", eq);
    if (!email) return std::unexpected(std::move(email.error()));
    // The same mail the list offers: visible to the caller and with a body
    // this desktop can read, checked before any AI call.
    if (!*email || !labels::catalog::email_visible_to(*catalog, member_or_null(**email, "ai_labels"), remote->scope.profile_id) ||
        !mail::emails::body_reachable(state, email_id, !member_or_null(**email, "mailbox_gone_at").is_null()))
        return std::unexpected(api::http::ApiError(404, "没找到这封邮件"));
    const json subject_value = member_or_null(**email, "subject");
    const json subject = subject_value.is_string() ? subject_value : json("（无主题）");

    json top = member_or_null(draft, "test_summary");
    if (!top.is_object()) top = json::object();
    // A whole-draft test continues the top-level summary, an item test only the one stored under
    // its own key, so the runs of different items do not mix. A missing earlier summary is null
    // and carries nothing.
    const json previous = item_test ? member_or_null(member_or_null(top, "itemTests"), item_key.c_str()) : top;
    const auto r = versions::revision(draft);

    json earlier = json::array();
    json carried;
    if (run_id.empty()) {
        run_id = util::new_id();
        // A new run drops the old results, so their looser entries are taken over here. A
        // continued run keeps those results in its entries and takes only what was already
        // carried.
        carried = versions::carried_looser(previous, r, true);
    } else {
        if (member_or_null(previous, "runId") != json(run_id))
            return std::unexpected(api::http::ApiError(409, "这一轮试一试已经过期（可能有人重新开始了），请重新开始").with_code("run_expired"));
        // The run id alone is not enough: results from two revisions in one summary would compare
        // different drafts.
        const auto tested = versions::whole(previous, "testedRevision");
        if (!tested || *tested != r) return std::unexpected(changed_during("草稿在试的过程中被改过，请重新开始试一试"));
        auto others = other_results(previous, email_id);
        if (!others) return std::unexpected(std::move(others.error()));
        earlier = std::move(*others);
        carried = versions::carried_looser(previous, r, false);
    }

    const auto active_content = *active_row ? content::read_content(member_or_null(**active_row, "content")) : content::Content{};
    const auto draft_content = content::read_content(member_or_null(draft, "content"));
    content::Content tried = draft_content;
    if (item_test) {
        const content::Example* item = nullptr;
        for (const auto& e : draft_content.examples)
            if (content::example_key(e) == item_key) {
                item = &e;
                break;
            }
        if (!item) return std::unexpected(api::http::ApiError(404, "没找到这条草稿"));
        for (const auto& e : active_content.examples)
            if (content::example_key(e) == item_key) return std::unexpected(api::http::ApiError(409, "这条已经发布了"));
        // An item test tries the active guidance plus this single item, so a difference comes from
        // that item and not from other changes in the draft.
        auto examples = active_content.examples;
        examples.push_back(*item);
        tried = active_content.with_examples(std::move(examples));
    }

    // With nothing published, the active side is passed as a null pointer rather than as empty
    // content. An error of the pair ends the request; an error of one side becomes a failed entry
    // that is still stored.
    auto pair = screening::preview::preview_pair(state, *remote, email_id, *active_row ? &active_content : nullptr, &tried);
    if (!pair) return std::unexpected(std::move(pair.error()));
    const auto& [before, after] = *pair;
    if (!before) core::logging::write(fmt::format("[AI-GUIDANCE] 试一试 {} {}没跑成：{}", email_id, "现在的判断", before.error().message));
    if (!after) core::logging::write(fmt::format("[AI-GUIDANCE] 试一试 {} {}没跑成：{}", email_id, "加上这一条", after.error().message));
    // One missing side leaves nothing to compare, so a failed entry has no looser reasons and
    // cannot count as looser.
    const bool failed = !before || !after;
    json entry = {{"emailId", email_id},
                  {"subject", subject},
                  {"before", side(before)},
                  {"after", side(after)},
                  {"looserReasons", failed ? std::vector<std::string>{}
                                           : versions::looser_reasons(outcome(*before), outcome(*after))},
                  {"error", failed ? json("AI 这次没跑成，请稍后再试这封") : json()}};
    const bool entry_looser = versions::is_looser(entry);

    json entries = earlier;
    entries.push_back(entry);
    json summary = versions::summarize(entries, r);
    json kept_carried = json::array();
    // A carried entry gives way only when this run found the same e-mail looser again, which
    // avoids counting it twice. If the retry came out fine, the carried entry stays. With A and B
    // carried and A looser again, only B is kept and the answer's looserCount is 1 + 1 = 2.
    for (const auto& c : carried) {
        bool replaced = false;
        for (const auto& e : entries)
            if (versions::is_looser(e) && member_or_null(e, "emailId") == member_or_null(c, "emailId")) replaced = true;
        if (!replaced) kept_carried.push_back(c);
    }
    if (!kept_carried.empty()) {
        summary["looser"] = true;
        summary["looserCarried"] = kept_carried;
    }
    summary["runId"] = run_id;
    const auto tested = summary["tested"].get<std::int64_t>();

    const auto query = versions::draft_query(*remote, draft);
    std::expected<account::remote::Rows, api::http::ApiError> stored;
    if (!item_test) {
        // The mark is written ahead of the summary and in an update of its own, so a failure while
        // storing the summary does not undo it.
        if (entry_looser) {
            auto q = query;
            q.param("select", "id");
            auto seen = remote->update(versions::kTable, q, {{"looser_seen_revision", r}});
            if (!seen) return std::unexpected(std::move(seen.error()));
        }
        json to_store = summary;
        // The update replaces the whole summary column, so the item tests must be copied over or a
        // whole-draft test would erase them.
        if (const json items = member_or_null(top, "itemTests"); items.is_object()) to_store["itemTests"] = items;
        stored = remote->update(versions::kTable, query,
                                {{"test_summary", std::move(to_store)},
                                 {"tested_at", tested > 0 ? summary["testedAt"] : json()},
                                 {"tested_revision", tested > 0 ? json(r) : json()}});
    } else {
        // An item test changes just its own entry; the draft's own results, tested_at and
        // tested_revision stay as they were.
        json to_store = top;
        if (!to_store["itemTests"].is_object()) to_store["itemTests"] = json::object();
        to_store["itemTests"][item_key] = summary;
        stored = remote->update(versions::kTable, query, {{"test_summary", std::move(to_store)}});
    }
    if (!stored) return std::unexpected(std::move(stored.error()));
    // No updated row means the draft read at the start is no longer there to write to, so the
    // result of this trial is not kept.
    if (stored->empty()) return std::unexpected(changed_during("草稿在试的过程中被改过或已经发布，请重新开始试一试"));

    const json draft_id = member_or_null(draft, "id").is_string() ? member_or_null(draft, "id") : json("");
    remote->audit("ai_guidance.test", "ai_guidance_version", draft_id.get<std::string>(),
                  {{"team_id", remote->scope.team_id},
                   {"version_no", member_or_null(draft, "version_no")},
                   {"revision", r},
                   {"run_id", run_id},
                   {"email_message_id", email_id},
                   {"looser_reasons", entry["looserReasons"]},
                   {"failed", failed}});

    bool looser = summary["looser"] == json(true);
    // A whole-draft run also reports looser when an earlier one left its mark at this revision. A
    // mark from another revision does not count.
    if (!item_test && !looser) {
        const auto seen = versions::whole(stored->front(), "looser_seen_revision");
        looser = seen && *seen == r;
    }
    // Details and the e-mail's own looser flag are added to a copy after storing, so summary text
    // and destination reach the page but not the draft row.
    json result = entry;
    result["details"] = {{"before", side_detail(before)}, {"after", side_detail(after)}};
    result["looser"] = entry_looser;
    // At most 4 other results plus this one make the count 5 at the highest, so "remaining" cannot
    // wrap below zero.
    const auto count = entries.size();
    return api::http::Resp::json(
        {{"runId", run_id},
         {"result", std::move(result)},
         {"summary",
          {{"count", count},
           {"tested", tested},
           {"failed", summary["failed"]},
           {"looser", looser},
           {"looserCount", summary["looserCount"].get<std::int64_t>() + static_cast<std::int64_t>(kept_carried.size())},
           {"remaining", kTestLimit - count},
           {"testedAt", tested > 0 ? summary["testedAt"] : json()},
           {"canPublish", tested > 0}}},
         {"hasActive", active_row->has_value()}});
}

}  // namespace tidepost::guidance::page

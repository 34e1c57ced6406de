/*
 * Tries a proposed change on real e-mails, once as things stand and once with the change, and
 * builds the JSON answer from the differences. Control starts in preview, which opens the request,
 * loads a context, reads the proposal against it and refuses outdated rules before it hands over
 * to preview_labels or preview_handling. Both load recent mail, narrow it to the same kind, pick
 * samples and do their slow runs on scoped threads. A run that failed travels on as an empty
 * optional or a JSON null, so the conclusions can count it apart from "nothing changed".
 */
#include "feedback/trial.hpp"

#include "core/logging.hpp"
#include "feedback/chat.hpp"
#include "mail/emails.hpp"
#include "screening/label_ai/access.hpp"
#include "screening/label_ai/preview.hpp"
#include "screening/preview.hpp"
#include "screening/records.hpp"
#include "server/serverdb.hpp"

#include <algorithm>
#include <set>
#include <system_error>

namespace tidepost::feedback {

using nlohmann::json;
namespace content = guidance::content;

namespace {

constexpr Pair kTrialCrashed{"试一试中途出错了", "Something went wrong during the trial. Please try again."};

// A missing classification becomes JSON null, while an e-mail classified into no label becomes an
// object with an empty "labels" array. The page's data keeps the two cases apart this way.
json keys_json(const std::optional<std::vector<std::string>>& keys, const Context& c) {
    if (!keys) return nullptr;
    json labels = json::array();
    for (const auto& k : *keys) labels.push_back({{"key", k}, {"name", c.name_of(k)}});
    return {{"labels", std::move(labels)}};
}

// A failed screening is logged here and turned into null. Its error text goes no further on this
// path, so the sample shows that one side is missing but not why.
json outcome_of(const screening::preview::Outcome& outcome) {
    if (!outcome) {
        core::logging::write("[FEEDBACK] 试一试有一封没跑成：" + outcome.error().message);
        return nullptr;
    }
    // becomesWork is derived from the state alone: "open" gives true, while for example
    // "no_action" or "triaging" gives false. The action type is optional and is sent as null when
    // absent.
    return {{"becomesWork", outcome->state == "open"},
            {"state", outcome->state},
            {"actionType", outcome->action_type ? json(*outcome->action_type) : json()}};
}

// Gives no value unless becomesWork is a real boolean, so a side that failed is not mistaken for
// one that makes no work.
std::optional<bool> becomes_work(const json& outcome) {
    const auto& b = api::http::member_or_null(outcome, "becomesWork");
    if (!b.is_boolean()) return std::nullopt;
    return b.get<bool>();
}

}  // namespace

// Key order does not matter: [a, b] against [b, a] is unchanged. The size test has to come first,
// because the search runs from the first side to the second and would miss an added key, as in [a]
// against [a, b]. A pair with a missing side counts as unchanged here; callers count failures
// separately.
bool keys_changed(const KeysPair& pair) {
    if (!pair.first || !pair.second) return false;
    if (pair.first->size() != pair.second->size()) return true;
    return std::any_of(pair.first->begin(), pair.first->end(), [&](const auto& k) { return !holds(*pair.second, k); });
}

// Keeps records whose AI labels hold at least one rewritten key: with A and B rewritten, a record
// labelled [B, C] stays and one labelled [C] goes. The e-mail under discussion is left out because
// it is added as the first sample by the caller, and records with edited labels are left out too.
std::vector<SameKind> label_same_kind(const std::vector<SameKind>& pool, std::string_view context_id,
                                      const std::vector<std::string>& rewritten) {
    std::vector<SameKind> out;
    for (const auto& r : pool) {
        if (r.id == context_id || r.labels_edited) continue;
        if (std::any_of(r.ai_labels.begin(), r.ai_labels.end(), [&](const auto& k) { return holds(rewritten, k); }))
            out.push_back(r);
    }
    return out;
}

std::vector<KeysPair> label_conclusion(const std::vector<KeysPair>& pairs) {
    std::vector<KeysPair> out;
    for (const auto& p : pairs)
        if (p.first && p.second) out.push_back(p);
    return out;
}

std::expected<json, Error> preview_labels(const core::state::AppState& state, const account::remote::Remote& remote,
                                          const Context& c, const LabelsProposal& proposal) {
    // The rewrites are split into the keys, which choose the similar e-mails, and a
    // key-to-description map, which is what sets the second run apart from the first.
    std::vector<std::string> rewritten;
    std::map<std::string, std::string> overrides;
    for (const auto& r : proposal.rewrites) {
        rewritten.push_back(r.label_key);
        overrides.emplace(r.label_key, r.description);
    }
    // The work loader returns an empty map, so a labels trial spends no requests on looking up
    // works, unlike the handling trial, which passes work_of_emails.
    auto pool = load_recent(remote, std::nullopt,
                            [](const std::vector<std::string>&) { return std::map<std::string, WorkInfo>(); });
    if (!pool) return std::unexpected(std::move(pool.error()));
    const auto same = label_same_kind(pool->records, c.id, rewritten);
    const auto picked = pick_samples(same, c.sender_domain, c.subject, kTriedOthers);
    // ids and samples run in parallel, with the e-mail itself at index 0. The result loop below
    // relies on both: it pairs them by index and marks index 0 as the current one.
    std::vector<std::string> ids{c.id};
    std::vector<json> samples{current_sample(c)};
    for (const auto& p : picked) {
        ids.push_back(p.id);
        samples.push_back(p.sample());
    }
    std::vector<std::string> allowed;
    for (const auto& l : c.labels) allowed.push_back(l.key);

    using Keys = std::expected<screening::label_ai::PreviewKeys, Error>;
    std::optional<Keys> before;
    std::optional<Keys> after;
    // The run with the current descriptions goes to a second thread while the run with the
    // overrides uses this one, so the wait is about that of the slower run. Both get the same ids
    // and allowed keys, which leaves the descriptions as the one difference between them.
    try {
        core::scoped::ThreadScope scope;
        auto t = scope.start(
            [&]() -> Keys { return screening::label_ai::preview_label_keys(state, remote, ids, allowed, {}); });
        // Exceptions of this run are caught here, before the join. Otherwise a std::system_error
        // thrown by the classification would reach the outer handler and be reported as a thread
        // that could not start.
        try {
            after = screening::label_ai::preview_label_keys(state, remote, ids, allowed, overrides);
        } catch (...) {
            after = std::unexpected(Error(500, kLoadCrashed.in(c.lang)));
        }
        before = join(t, c.lang);
    } catch (const std::system_error&) {
        return std::unexpected(no_thread());
    }
    // When both runs failed, the error of the run with the current descriptions is the one
    // returned.
    if (!*before) return std::unexpected(std::move(before->error()));
    if (!*after) return std::unexpected(std::move(after->error()));

    std::vector<KeysPair> pairs;
    json results = json::array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // A result list shorter than ids is read as missing entries rather than indexed past its
        // end; such an e-mail then counts as failed.
        KeysPair p{i < (*before)->size() ? (**before)[i] : std::nullopt,
                   i < (*after)->size() ? (**after)[i] : std::nullopt};
        results.push_back(sample_result(samples[i], i == 0, keys_json(p.first, c), keys_json(p.second, c),
                                        keys_changed(p)));
        pairs.push_back(std::move(p));
    }
    // Pairs with a missing side are dropped first, so both optionals can be dereferenced in the
    // counting below. With 5 pairs of which 1 lacks a side, tried is 4 and failed_count is 1.
    const auto tried_pairs = label_conclusion(pairs);
    const std::size_t tried = tried_pairs.size();
    const std::size_t changed =
        static_cast<std::size_t>(std::count_if(tried_pairs.begin(), tried_pairs.end(), keys_changed));
    const std::size_t failed_count = pairs.size() - tried;
    const bool en = c.lang == "en";
    json concl;
    if (tried == 0) {
        concl = conclusion(0, 0, failed_count, kTrialNotRun.in(c.lang));
    } else {
        std::vector<std::string> moves;
        for (const auto& r : proposal.rewrites) {
            const auto name = c.name_of(r.label_key);
            // The proposal's own labels decide which direction is counted for a rewritten label:
            // arrivals if the proposal files the e-mail there, departures if not. Say A and B are
            // rewritten and the proposal's labels are [A]: an e-mail going from [B] to [A] adds
            // one to "move into A" and one to "leave B", so the counts can add up to more than the
            // e-mails tried.
            const bool gains = holds(proposal.labels, r.label_key);
            std::size_t count = 0;
            for (const auto& [b, a] : tried_pairs) {
                const bool in_before = holds(*b, r.label_key), in_after = holds(*a, r.label_key);
                if (gains ? (!in_before && in_after) : (in_before && !in_after)) ++count;
            }
            if (count == 0) continue;
            const auto n = std::to_string(count);
            if (gains)
                moves.push_back(en ? n + " would move into \"" + name + "\"" : n + " 封会分到『" + name + "』");
            else
                moves.push_back(en ? n + " would leave \"" + name + "\"" : n + " 封会从『" + name + "』移出");
        }
        const auto t = std::to_string(tried);
        std::string sentence;
        // There are three wordings: nothing changed, the moves by label, and a plain count. The
        // last is needed because changed compares whole key sets, while moves covers rewritten
        // labels in one direction; an e-mail that merely gains an unrelated label changes without
        // giving a move.
        if (changed == 0) {
            sentence = nothing_changed(tried, c.lang);
        } else if (!moves.empty()) {
            std::string joined;
            for (const auto& m : moves) joined += (joined.empty() ? "" : (en ? ", " : "，")) + m;
            sentence = en ? "With the new rules: " + of_the_tried(tried) + ", " + joined : "改了之后：这 " + t + " 封里 " + joined;
        } else {
            const auto n = std::to_string(changed);
            sentence = en ? "With the new rules: " + of_the_tried(tried) + ", " + n + " would change category"
                          : "改了之后：这 " + t + " 封里 " + n + " 封的分类有变化";
        }
        concl = conclusion(tried, changed, failed_count, sentence + untried_suffix(failed_count, c.lang));
    }
    // sameKind reports the size of the whole matching pool, not of the few samples tried from it.
    return json{{"issue", "label"},
                {"samples", std::move(results)},
                {"conclusion", std::move(concl)},
                {"sameKind", same_kind_summary("label", same.size(), pool->capped, c.lang)}};
}

// Works are found in two steps, from e-mails to links and from links to works, and the results are
// joined in memory. Either request's error ends the lookup. An e-mail without a link, or whose
// work was not returned, is simply absent from the map, so callers must treat a missing key as "no
// work".
std::expected<std::map<std::string, WorkInfo>, Error> work_of_emails(const account::remote::Remote& remote,
                                                                     const std::vector<std::string>& ids) {
    std::map<std::string, WorkInfo> out;
    if (ids.empty()) return out;
    auto links = remote.rows_in("work_emails", "email_id", ids, remote.in_team().param("select", "email_id,work_id"));
    if (!links) return std::unexpected(std::move(links.error()));
    std::vector<std::string> work_ids;
    // Several e-mails can belong to one work, so repeated ids are filtered and the second query
    // asks for each work once.
    std::set<std::string> seen;
    for (const auto& l : *links)
        if (const auto* w = api::http::text_member(l, "work_id"); w && seen.insert(*w).second) work_ids.push_back(*w);
    if (work_ids.empty()) return out;
    auto works = remote.rows_in("works", "id", work_ids,
                                remote.in_team().param("select", "id,app_id,status,user_touched_at,email_count"));
    if (!works) return std::unexpected(std::move(works.error()));
    std::map<std::string, WorkInfo> by_id;
    for (const auto& w : *works)
        if (const auto* id = api::http::text_member(w, "id")) by_id[*id] = WorkInfo::from_row(w);
    for (const auto& l : *links) {
        const auto* w = api::http::text_member(l, "work_id");
        const auto* e = api::http::text_member(l, "email_id");
        if (!w || !e) continue;
        if (auto found = by_id.find(*w); found != by_id.end()) out[*e] = found->second;
    }
    return out;
}

std::pair<content::Examples, std::optional<content::Example>> with_new_example(const content::Examples& examples,
                                                                              const content::Example& added,
                                                                              const std::vector<std::uint64_t>& positions) {
    // Positions refer to the list as it was passed in, so they are applied before anything is
    // pushed out and shifts the indexes. A position past the end matches nothing.
    content::Examples kept;
    for (std::size_t i = 0; i < examples.size(); ++i)
        if (std::find(positions.begin(), positions.end(), i) == positions.end()) kept.push_back(examples[i]);
    std::optional<content::Example> pushed;
    // Room is made for exactly one addition. From 20 kept examples one is pushed out and the new
    // one brings the list back to 20; from 25, one is pushed out, the resize cuts 24 to 19 and the
    // result is again 20. With 19 or fewer nothing is pushed out, as when one of 20 was dropped by
    // position.
    if (kept.size() >= kMaxExamples) {
        auto at = std::find_if(kept.begin(), kept.end(),
                               [&](const content::Example& e) { return e.sender_domain == added.sender_domain; });
        if (at == kept.end()) at = kept.begin();
        pushed = *at;
        kept.erase(at);
    }
    if (kept.size() > kMaxExamples - 1) kept.resize(kMaxExamples - 1);
    kept.push_back(added);
    return {std::move(kept), std::move(pushed)};
}

std::expected<json, Error> preview_handling(const core::state::AppState& state, const account::remote::Remote& remote,
                                            const Context& c, const HandlingProposal& proposal) {
    const auto example = example_of_proposal(proposal);
    if (!example) return std::unexpected(Error(400, kPlanIncomplete.in(c.lang)));
    // Samples come from mail whose present state is the opposite of what is proposed, since that
    // is where a change can show: "skip" is tried on open mail, other handlings on mail being
    // triaged or needing no action.
    const std::vector<std::string> states =
        proposal.handling == "skip" ? std::vector<std::string>{"open"} : std::vector<std::string>{"triaging", "no_action"};
    const std::string pattern = proposal.subject_hint.empty() ? c.subject : proposal.subject_hint;
    auto recent = load_recent(remote, states, [&](const std::vector<std::string>& ids) { return work_of_emails(remote, ids); });
    if (!recent) return std::unexpected(std::move(recent.error()));
    auto same = handling_same_kind(recent->records, c.id, proposal, pattern);
    // The count is taken before unreachable bodies are removed, so sameKind reports the similar
    // e-mails found, including those that cannot be tried.
    const std::size_t same_count = same.size();
    std::erase_if(same, [&](const SameKind& r) { return !mail::emails::body_reachable(state, r.id, r.mailbox_gone); });
    // The queue is picked without the limit of four, so that records found to be gone during the
    // trial can be replaced by later ones.
    const auto queue = pick_samples(std::move(same), c.sender_domain, pattern, kNoLimit);

    // With no guidance stored, the current side gets a null pointer while the candidate is built
    // on empty content, so the new example is then its only one.
    const content::Content* current = c.guidance ? &*c.guidance : nullptr;
    const content::Content base = c.guidance.value_or(content::Content{});
    const content::Content candidate =
        base.with_examples(with_new_example(base.examples, *example, proposal.conflicts).first);

    struct Item {
        std::string id;
        bool current;
        // Points into queue, or is null for the e-mail itself. queue is const and outlives the
        // items, so the pointer stays valid until the samples are built.
        const SameKind* record;
        screening::preview::Pair pair{std::unexpected(Error(500, "")), std::unexpected(Error(500, ""))};
    };
    std::vector<Item> kept;
    std::size_t next = 0;  // the next record of `queue`; the e-mail itself comes first
    bool first = true;
    std::size_t tried = 0;
    // Runs batches of at most 2 until four others were tried or the queue is used up. With nothing
    // gone, the first batch is the e-mail and 1 other, then come 2 others, then 1, and the next
    // batch is empty and ends the loop. Skipped records do not raise tried, so a further batch
    // makes up for them.
    for (;;) {
        const std::size_t need = tried >= kTriedOthers ? 0 : kTriedOthers - tried;
        const std::size_t take = std::min(kBatch, need + (first ? 1 : 0));
        std::vector<Item> batch;
        if (first && take > 0) batch.push_back(Item{c.id, true, nullptr});
        while (batch.size() < take && next < queue.size()) {
            batch.push_back(Item{queue[next].id, false, &queue[next]});
            ++next;
        }
        first = false;
        if (batch.empty()) break;
        using Screened = std::expected<screening::preview::Pair, Error>;
        std::vector<Screened> results;
        try {
            core::scoped::ThreadScope scope;
            std::vector<core::scoped::ThreadScope::Handle<Screened>> handles;
            // The threads hold references to the batch items, so the batch is filled completely
            // before the first start and not touched until the joins are done. Joining in start
            // order keeps results[i] matched to batch[i].
            for (const auto& item : batch)
                handles.push_back(scope.start([&state, &remote, &item, current, &candidate]() -> Screened {
                    return screening::preview::preview_pair(state, remote, item.id, current, &candidate);
                }));
            for (auto& h : handles) results.push_back(join(h, c.lang, kTrialCrashed));
        } catch (const std::system_error&) {
            return std::unexpected(no_thread());
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto& item = batch[i];
            auto& result = results[i];
            // Mail that has vanished is left out of the samples altogether, and this applies to
            // the e-mail itself as well. Other errors keep their item, as a failed sample that
            // uses up one of the four tries.
            if (!result && result.error().code == "mailbox_gone") {
                core::logging::write("[FEEDBACK] 试一试跳过 " + item.id + "：邮箱里都找不到了");
                continue;
            }
            if (result) {
                item.pair = std::move(*result);
            } else {
                // One error has to fill both sides, so the first gets a copy of status and message
                // before the second takes the original by move.
                item.pair[0] = std::unexpected(Error(result.error().status, result.error().message));
                item.pair[1] = std::unexpected(std::move(result.error()));
            }
            if (!item.current) ++tried;
            kept.push_back(std::move(item));
        }
    }
    if (kept.empty())
        return std::unexpected(Error(410, Pair{"这封和同类邮件在邮箱里都找不到了，本机也没有正文，没法试",
                                               "This email and similar ones can no longer be found in the mailbox, "
                                               "and this computer has no copy, so they can't be tried"}
                                              .in(c.lang))
                                   .with_code("mailbox_gone"));
    json samples = json::array();
    std::vector<std::pair<std::optional<bool>, std::optional<bool>>> pairs;
    bool all_failed = true;
    for (const auto& item : kept) {
        json before = outcome_of(item.pair[0]);
        json after = outcome_of(item.pair[1]);
        const auto b = becomes_work(before), a = becomes_work(after);
        pairs.emplace_back(b, a);
        const json sample = item.current ? current_sample(c) : item.record->sample();
        // A change needs both sides known and different; one failed side makes the sample
        // unchanged here.
        auto result = sample_result(sample, item.id == c.id, std::move(before), std::move(after), b && a && *b != *a);
        if (!result["failed"].get<bool>()) all_failed = false;
        samples.push_back(std::move(result));
    }
    // When no sample succeeded, the first screening error is returned in place of a conclusion
    // drawn from nothing. If no such error is found, the normal answer is still built.
    if (all_failed) {
        std::vector<screening::preview::Pair> all;
        for (const auto& item : kept) all.push_back(item.pair);
        if (auto first_error = screening::preview::first_failure(all)) return std::unexpected(std::move(*first_error));
    }
    return json{{"issue", "handling"},
                {"samples", std::move(samples)},
                {"conclusion", handling_conclusion(pairs, proposal.handling, c.lang)},
                {"sameKind", same_kind_summary("handling", same_count, recent->capped, c.lang)}};
}

api::http::Result preview(const core::state::AppState& state, const api::http::Req& req) {
    auto opened = open_request(state, req, kReadOnlyChat);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const json& body = opened->body;
    const auto& remote = opened->remote;
    // A failed lookup and a switched-off app are different answers: the first passes its own error
    // on, the second is a 403. Both come before the context is loaded.
    auto on = screening::records::app_enabled(remote);
    if (!on) return std::unexpected(std::move(on.error()));
    if (!*on) return std::unexpected(Error(403, std::string(screening::label_ai::kAppOff)));
    auto context = context_of(state, remote, opened->email_id, req.lang, kTrialFailed);
    if (!context) return std::unexpected(std::move(context.error()));
    // The raw proposal is kept next to the typed one, because the checks for changed rules compare
    // what the page sent with the fresh context.
    const auto& sent = api::http::member_or_null(body, "proposal");
    const auto proposal = read_proposal(sent, *context);
    if (!proposal) return std::unexpected(Error(400, kPlanIncomplete.in(req.lang)));
    std::expected<json, Error> trial;
    if (const auto* labels = proposal->labels()) {
        // Label changes without a rewritten description would make both runs identical, so they
        // are refused before any classification is started.
        if (labels->rewrites.empty()) return std::unexpected(Error(400, kNothingToTry.in(req.lang)));
        if (!same_label_rules(sent, labels->rewrites, context->labels)) return std::unexpected(rules_changed(req.lang));
        trial = preview_labels(state, remote, *context, *labels);
    } else {
        if (!same_rules_version(sent, *context)) return std::unexpected(rules_changed(req.lang));
        trial = preview_handling(state, remote, *context, *proposal->handling());
    }
    if (!trial) return std::unexpected(failed(std::move(trial.error()), req.lang, kTrialFailed));
    // The answer carries the proposal as it was read here, not as it was sent, merged with the
    // trial's own members.
    return api::http::Resp::json(merged(json{{"proposal", proposal->to_json()}}, *trial));
}

}  // namespace tidepost::feedback

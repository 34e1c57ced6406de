/*
 * Assigns catalogue labels to a set of e-mails and stores them. classify_rows drops hand-edited
 * rows and disabled labels, then takes one of two ways: with a gateway each e-mail is decided on
 * its own in a worker pool and the results are written afterwards in row order; without one a
 * single batch workflow call covers all rows, and its numbered results are matched back by
 * position. Both ways store through write_keys and tally through count_keys.
 */
#include "screening/label_ai/classify.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "screening/examples.hpp"
#include "screening/label_ai/helpers.hpp"
#include "screening/reclassify/round/decide.hpp"
#include "screening/reclassify/round/pool.hpp"
#include "labels/ai_map.hpp"

#include <algorithm>
#include <mutex>

namespace tidepost::screening::label_ai {

using nlohmann::json;
using reclassify::round::Cause;
using reclassify::round::Decided;
using reclassify::round::Undecided;

namespace {

// A 1-based position: an unsigned number, or decimal digits with an
// optional "+" (trimmed).
std::optional<std::uint64_t> position(const json& n) {
    if (n.is_number_unsigned()) return n.get<std::uint64_t>();
    if (n.is_number_integer()) {
        auto v = n.get<std::int64_t>();
        // A negative number is refused before the cast, which would turn -1 into a huge position.
        // Zero passes here and is refused by batch_results. A number with a fraction part, even
        // 1.0, falls through to none.
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (n.is_string()) return core::util::parse_unsigned(core::util::trim(n.get_ref<const std::string&>()));
    return std::nullopt;
}

// Writes the keys of one e-mail; true when a row came back.
std::expected<bool, api::http::ApiError> write_keys(const account::remote::Remote& remote, const json& row,
                                                    const std::vector<std::string>& keys, bool untagged_only) {
    auto q = remote.in_team();
    // The conditions are part of the update itself, not only of the earlier read: if a person
    // edits the labels in between, no row matches, nothing is overwritten and the result is false.
    q.param("select", "id")
        .filter("id", "eq", api::http::text_or_empty(row, "id"))
        .filter("labels_edited_at", "is", "null");
    // Narrows the write further to rows whose stored label list is still empty at that moment.
    if (untagged_only) q.filter("ai_labels", "eq", "[]");
    auto written = remote.update("email_messages", q, json{{"ai_labels", keys}});
    if (!written) return std::unexpected(std::move(written.error()));
    return !written->empty();
}

void count_keys(Classified& out, const std::vector<std::string>& keys) {
    for (const auto& k : keys) {
        auto& n = out.label_counts[k];
        // A key met for the first time has no number yet and starts from 0.
        n = (n.is_number_unsigned() ? n.get<std::uint64_t>() : 0) + 1;
    }
}

// Without a classifier: one batch workflow call for all rows.
std::expected<Classified, api::http::ApiError> classify_by_batch(const core::state::AppState& state,
                                                                 const account::remote::Remote& remote,
                                                                 const std::vector<const json*>& rows,
                                                                 const labels::catalog::Catalog& labels,
                                                                 std::string_view batch_key, bool clear_unmatched,
                                                                 bool untagged_only) {
    json emails = json::array();
    // The order of this array is the only link between an e-mail and its result: rows[0] is
    // position 1 in the answer.
    for (const auto* row : rows) emails.push_back(sample(*row));
    auto answer = run_batch(state, remote, batch_key, json{{"emails", emails}, {"labels", labels::catalog::for_workflow_list(labels)}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto results = batch_results(*answer, rows.size(), labels);
    if (!results) return std::unexpected(std::move(results.error()));
    Classified out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto found = results->find(i + 1);
        // Being left out of the answer differs from being answered with no labels; only the second
        // says that nothing fits.
        const bool answered = found != results->end();
        // The exact subject match is applied even to an e-mail the answer left out, so such a row
        // can still get labels.
        auto keys = with_exact(api::http::text_or_empty(*rows[i], "subject"),
                               answered ? found->second : std::vector<std::string>{}, labels);
        if (!keys.empty()) {
            auto ok = write_keys(remote, *rows[i], keys, untagged_only);
            // Rows are written one at a time, so a failure here ends the call while the rows
            // before it keep their new labels.
            if (!ok) return std::unexpected(std::move(ok.error()));
            ++out.updated;
            count_keys(out, keys);
        } else if (answered) {
            ++out.unmatched;
            // An empty list is written only for an e-mail the AI did answer; one it left out keeps
            // what it has.
            if (clear_unmatched) {
                auto ok = write_keys(remote, *rows[i], {}, untagged_only);
                if (!ok) return std::unexpected(std::move(ok.error()));
                ++out.updated;
            }
        } else if (!clear_unmatched) {
            ++out.unmatched;
        }
    }
    return out;
}

}  // namespace

std::expected<json, api::http::ApiError> run(const server::zentrel::Zentrel* gateway, const account::remote::Remote& remote,
                                             const account::ai::Feature& feature, std::string_view mode,
                                             const Resource& resource, const json& input) {
    // Checked before the pointer is dereferenced below, so callers may pass the gateway as they
    // hold it, null included.
    if (!gateway) return std::unexpected(account::ai::error("AI_SERVICE_UNAVAILABLE"));
    account::ai::Invocation inv{resource.id, remote.scope.team_id, std::string(mode), resource.type, remote.scope.profile_id};
    return account::ai::invoke_with(*gateway, remote, feature, inv, input, std::nullopt);
}

std::expected<json, api::http::ApiError> run_batch(const core::state::AppState& state, const account::remote::Remote& remote,
                                                   std::string_view resource_id, const json& input) {
    const Resource resource{"email_batch", std::string(resource_id)};
    const auto& feature = account::ai::LABEL_RELABEL;
    auto answer = run(state.gateway.get(), remote, feature, "execute", resource, input);
    if (answer) return answer;
    const auto& code = answer.error().code;
    // Only these two codes lead to a second attempt; any other error, or one without a code, is
    // returned at once. The second answer is final, whatever it is.
    if (code && (*code == "AI_TIMEOUT" || *code == "AI_SERVICE_UNAVAILABLE")) {
        core::logging::write("[AI] {} 这批失败（{}），再试一次", feature.workflow, *code);
        return run(state.gateway.get(), remote, feature, "execute", resource, input);
    }
    return answer;
}

std::expected<std::map<std::size_t, std::vector<std::string>>, api::http::ApiError> batch_results(
    const json& answer, std::size_t count, const labels::catalog::Catalog& labels) {
    const auto& results = api::http::member_or_null(answer, "results");
    if (!results.is_array()) return std::unexpected(api::http::ApiError(502, "AI 没有返回分类结果，请重试"));
    std::map<std::size_t, std::vector<std::string>> out;
    for (const auto& item : results) {
        auto n = position(api::http::member_or_null(item, "n"));
        const auto& texts = api::http::member_or_null(item, "labels");
        // An unusable item is skipped instead of failing the batch, and its e-mail then counts as
        // left out. With a count of 3, positions 0 and 4 are skipped, while 2 and the text "2"
        // both name the second e-mail.
        if (!n || *n == 0 || *n > count || !texts.is_array()) continue;
        std::vector<std::string> keys;
        for (const auto& t : texts) {
            if (!t.is_string()) continue;
            // Names that match no label are dropped, and two names for the same label give one
            // key. If none resolves, the e-mail still gets an entry with an empty list and so
            // counts as answered.
            auto key = labels::ai_map::resolve_key(labels, t.get_ref<const std::string&>());
            if (key && std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
        }
        // If a position occurs twice, the later item replaces the earlier one.
        out[static_cast<std::size_t>(*n)] = std::move(keys);
    }
    return out;
}

std::vector<std::string> with_exact(std::string_view subject, const std::vector<std::string>& ai_keys,
                                    const labels::catalog::Catalog& labels) {
    // Exact matches go in first because settle_keys cuts from the end. With a and b exact and b,
    // c, d from the AI, the list is a, b, c, d and ends as a, b, c when no parent or exclusive
    // rule applies.
    auto keys = examples::exact_example_keys(subject, labels);
    for (const auto& k : ai_keys)
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    return examples::settle_keys(keys, labels);
}

std::expected<Classified, api::http::ApiError> classify_rows(const core::state::AppState& state,
                                                             const account::remote::Remote& remote,
                                                             const std::vector<json>& all_rows, std::string_view batch_key,
                                                             bool clear_unmatched, bool untagged_only) {
    auto catalog = labels::catalog::load_catalog(remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    const auto labels = enabled(std::move(*catalog));
    // Pointers into all_rows, which outlives the call, so the rows are filtered without copying
    // them.
    std::vector<const json*> rows;
    for (const auto& row : all_rows)
        if (api::http::member_or_null(row, "labels_edited_at").is_null()) rows.push_back(&row);
    Classified out;
    if (rows.empty()) return out;
    // With nothing to choose from no AI is asked, and every remaining row counts as unmatched.
    if (labels.empty()) {
        out.unmatched = rows.size();
        return out;
    }
    if (!state.gateway) return classify_by_batch(state, remote, rows, labels, batch_key, clear_unmatched, untagged_only);

    // One slot per row, filled by index, keeps the results in row order however the workers
    // finish. The slots are read below without the lock, so the pool must have finished its work
    // when it returns.
    std::vector<std::optional<std::expected<Decided, Undecided>>> slots(rows.size());
    std::mutex slots_mu;
    reclassify::round::bounded_pool(rows.size(), kWorkers, [&](std::size_t at) {
        auto decided = reclassify::round::decide_keys_with_cause(state, remote, labels, *rows[at]);
        // Taken only after the decision is made; held any earlier it would make the workers wait
        // for each other's AI calls.
        std::lock_guard lock(slots_mu);
        slots[at] = std::move(decided);
        return true;
    });
    // A classifier that could not be asked for any e-mail is no answer of
    // "no label fits": say so rather than report every e-mail unmatched.
    const bool all_unavailable = std::all_of(slots.begin(), slots.end(), [](const auto& s) {
        return s && !*s && s->error().cause == Cause::Unavailable;
    });
    if (all_unavailable) return std::unexpected(account::ai::error("AI_SERVICE_UNAVAILABLE", slots.front()->error().text));

    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The tests run in this order because each one dereferences what the one before it has
        // checked.
        if (!slots[i] || !*slots[i] || (*slots[i])->empty()) {
            ++out.unmatched;
            continue;
        }
        const auto& keys = **slots[i];
        auto written = write_keys(remote, *rows[i], keys, untagged_only);
        if (!written) return std::unexpected(std::move(written.error()));
        // No row came back, so the e-mail no longer met the write conditions; it counts neither as
        // updated nor as unmatched.
        if (!*written) continue;
        ++out.updated;
        count_keys(out, keys);
    }
    return out;
}

}  // namespace tidepost::screening::label_ai

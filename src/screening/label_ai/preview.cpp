/*
 * Asks the classify workflows what labels mail would get and returns the answer without storing
 * it. preview_label_keys works on stored e-mails and a chosen, possibly reworded part of the
 * catalogue; test works on typed text and the whole enabled catalogue. Both resolve the returned
 * keys against the labels that were sent, so a key outside them cannot come back as an AI choice.
 */
#include "screening/label_ai/preview.hpp"

#include "labels/ai_map.hpp"
#include "labels/catalog/catalog.hpp"
#include "screening/examples.hpp"
#include "screening/label_ai/access.hpp"
#include "screening/label_ai/classify.hpp"
#include "screening/label_ai/helpers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::screening::label_ai {

using nlohmann::json;

std::expected<PreviewKeys, api::http::ApiError> preview_label_keys(const core::state::AppState& state,
                                                                   const account::remote::Remote& remote,
                                                                   const std::vector<std::string>& email_ids,
                                                                   const std::vector<std::string>& label_keys,
                                                                   const std::map<std::string, std::string>& rewrites) {
    // Repeated ids stay in, so entry i of the result belongs to entry i of the caller's list.
    const std::vector<std::string> used(email_ids.begin(), email_ids.begin() + std::min(email_ids.size(), kPreviewLimit));
    PreviewKeys out(used.size());
    if (used.empty()) return out;

    auto catalog = labels::catalog::load_catalog(remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    labels::catalog::Catalog candidates;
    // Walking the catalogue rather than label_keys keeps catalogue order and drops keys that are
    // unknown or disabled. A rewritten description changes only this local copy, never the stored
    // label.
    for (auto& label : enabled(std::move(*catalog))) {
        if (std::find(label_keys.begin(), label_keys.end(), label.key) == label_keys.end()) continue;
        if (auto it = rewrites.find(label.key); it != rewrites.end()) label.description = it->second;
        candidates.push_back(std::move(label));
    }

    auto q = team_emails(remote);
    q.param("select", kSampleColumns);
    auto rows = remote.rows_in("email_messages", "id", used, q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // (position in `used`, row), in id order.
    std::vector<std::pair<std::size_t, const json*>> pairs;
    // Ids in the trash, or not found for the team, get no pair and keep their empty entry. The
    // pairs point into rows, which must therefore stay unchanged until the last loop is done; a
    // repeated id yields two pairs to the same row.
    for (std::size_t i = 0; i < used.size(); ++i) {
        auto it = std::find_if(rows->begin(), rows->end(),
                               [&](const json& r) { return api::http::member_or_null(r, "id") == used[i]; });
        if (it != rows->end()) pairs.emplace_back(i, &*it);
    }
    // Without an e-mail or a candidate label there is nothing to ask, so the workflow call is
    // saved and each entry stays undecided.
    if (pairs.empty() || candidates.empty()) return out;

    json emails = json::array();
    for (const auto& [_, row] : pairs) emails.push_back(sample(*row));
    auto answer = run_batch(state, remote, remote.scope.team_id,
                            json{{"emails", emails}, {"labels", labels::catalog::for_workflow_list(candidates)}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto results = batch_results(*answer, pairs.size(), candidates);
    if (!results) return std::unexpected(std::move(results.error()));

    // The answer counts e-mails from 1 in the order they were sent, which is the order of pairs
    // and not of used. With three ids of which the second was not found, pairs holds positions 0
    // and 2, so answer position 2 is k = 1 and fills out[2].
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const auto& [at, row] = pairs[k];
        const auto subject = api::http::text_or_empty(*row, "subject");
        auto found = results->find(k + 1);
        // A position the workflow answered counts as decided even when its keys come out empty.
        // One it left out is decided only if an exact example matches the subject; otherwise it
        // stays without a value.
        if (found != results->end()) {
            out[at] = with_exact(subject, found->second, candidates);
        } else if (auto exact = examples::exact_example_keys(subject, candidates); !exact.empty()) {
            out[at] = std::move(exact);
        }
    }
    return out;
}

// The body is checked before any server access, so an empty one costs no connection. The subject
// may be empty.
api::http::Result test(const api::http::Req& req, const core::state::AppState& state) {
    const auto body = req.json().value_or(json::object());
    const auto subject = cut(api::http::text_or_empty(body, "subject"), 500);
    const auto text = cut(api::http::text_or_empty(body, "body"), 5000);
    if (text.empty()) return std::unexpected(api::http::ApiError(400, "请填写邮件正文"));
    auto remote = manager_with_app(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto catalog = labels::catalog::load_catalog(*remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    const auto labels = enabled(std::move(*catalog));
    if (labels.empty())
        return api::http::Resp::json({{"labels", json::array()}, {"note", "还没有启用的分类，请先创建或让 AI 建议分类"}});

    // This is a single call without the second try of run_batch, so a time-out goes straight back
    // to the manager.
    auto answer = run(state.gateway.get(), *remote, account::ai::LABEL_CLASSIFY, "preview", {"team", remote->scope.team_id},
                      json{{"subject", subject}, {"body", text}, {"labels", labels::catalog::for_workflow_list(labels)}});
    if (!answer) return std::unexpected(std::move(answer.error()));

    std::vector<std::pair<std::string, std::string>> pairs;  // key, reason
    const auto& given = api::http::member_or_null(*answer, "labels");
    if (given.is_array()) {
        for (const auto& item : given) {
            const auto* text_key = api::http::text_member(item, "key");
            if (!text_key) continue;
            auto key = labels::ai_map::resolve_key(labels, *text_key);
            // Two returned texts can resolve to the same label; the first one wins and its reason
            // is kept.
            if (!key || std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == *key; })) continue;
            pairs.emplace_back(*key, cut(api::http::text_or_empty(item, "reason"), 200));
        }
    }
    std::vector<std::string> keys;
    for (const auto& p : pairs) keys.push_back(p.first);
    json out_labels = json::array();
    // Settling needs the complete key list and may change it, so the reasons wait in pairs and are
    // looked up again by key.
    for (const auto& key : examples::settle_keys(keys, labels)) {
        const auto* label = labels::catalog::find(labels, key);
        auto reason = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
        out_labels.push_back({{"key", key}, {"name", label ? label->name : key}, {"reason", reason->second}});
    }
    auto note = cut(api::http::text_or_empty(*answer, "note"), 300);
    // The fallback note appears only when there is neither a label nor a note, so the page never
    // gets an answer with both empty.
    if (note.empty() && out_labels.empty()) note = "不属于任何现有分类";
    return api::http::Resp::json({{"labels", out_labels}, {"note", note}});
}

}  // namespace tidepost::screening::label_ai

/*
 * Applies one handling action to a selection of e-mails and reports on each. The request is
 * checked as a whole before connecting; after that every e-mail succeeds or fails alone, and a
 * failure neither stops the loop nor undoes earlier ones. Failures are kept both as result entries
 * and as a list, from which the summary sentence is built. One connection and one loaded catalogue
 * serve the whole batch.
 */
#include "labels/handling/batch.hpp"

#include "account/remote.hpp"
#include "core/util.hpp"
#include "labels/catalog/catalog.hpp"
#include "labels/handling/body.hpp"
#include "labels/handling/machine.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <set>

namespace tidepost::labels::handling {

namespace {

using api::http::ApiError;
using nlohmann::json;

// Each action listed here has its own sentence in first_sentence; a new one needs adding there
// too, or it gets the general wording.
bool batchable(std::string_view action) {
    for (auto a : {"no_action", "undo_no_action", "reopen", "triage", "done"})
        if (action == a) return true;
    return false;
}

std::string first_sentence(std::string_view action, std::size_t n) {
    if (action == "done") return fmt::format("已完成 {} 封", n);
    if (action == "no_action") return fmt::format("已确认无需处理 {} 封", n);
    if (action == "triage") return fmt::format("{} 封已移回待判定", n);
    if (action == "reopen") return fmt::format("{} 封已改为需要处理", n);
    if (action == "undo_no_action") return fmt::format("已撤销 {} 封，回到原来的状态", n);
    return fmt::format("已处理 {} 封", n);
}

json failure_json(const Failure& f) {
    json out = {{"emailId", f.first}, {"error", f.second.message}, {"status", f.second.status}};
    // The key is left out when the error has no code.
    if (f.second.code) out["code"] = *f.second.code;
    return out;
}

}  // namespace

std::string batch_notice(std::string_view action, std::size_t succeeded, const std::vector<Failure>& failures) {
    std::size_t human = 0, scope = 0, other = 0;
    // Points into the failures passed in, so it is valid only during this call.
    const ApiError* first_other = nullptr;
    for (const auto& failure : failures) {
        const auto& e = failure.second;
        // An error without a code equals neither name and lands in the last group. With one
        // "needs_human", a 404 and then a 502, the notice counts 1 and 2 and quotes the 404's
        // message.
        if (e.code == "needs_human") ++human;
        else if (e.code == "conversation_needs_scope") ++scope;
        else if (++other == 1) first_other = &e;
    }
    std::string out = first_sentence(action, succeeded);
    if (human) out += fmt::format("，{} 封 AI 认为重要，需人工判断，请点开看过再处理", human);
    if (scope) out += fmt::format("，{} 封所在的往来邮件还有别的没处理完，请在详情里选择整组还是只这一封", scope);
    if (other) out += fmt::format("，{} 封没处理（{}）", other, first_other->message);
    return out;
}

api::http::Result batch_state(const core::state::AppState& state, const api::http::Req& req) {
    const auto body = lenient_body(req, {{"ids", Kind::Array}, {"action", Kind::Text}, {"reason", Kind::Text}});
    const auto action = text_of(body, "action").value_or("");
    // These two actions are answered before the ids are looked at, so they get the same reply with
    // or without a selection.
    if (action == "assign") return std::unexpected(ApiError(403, "个人空间没有负责人可以改派"));
    if (action == "confirm_sender")
        return api::http::Resp::json(
            {{"success", true}, {"succeeded", 0}, {"failed", 0}, {"notice", "没有可确认的邮件"}, {"results", json::array()}, {"more", false}});
    const auto& ids = api::http::member_or_null(body, "ids");
    if (!ids.is_array()) return std::unexpected(ApiError(400, "没有选中邮件"));
    // The limit applies to the array as sent, before duplicates and unusable entries are dropped.
    if (ids.size() > kBatchLimit) return std::unexpected(ApiError(400, fmt::format("一次最多处理 {} 封", kBatchLimit)));
    std::vector<std::string> selection;
    std::set<std::string, std::less<>> seen;
    // Non-strings and empty strings are skipped without a result entry. The set detects repeats
    // while the vector keeps the order sent: ["b","a","b"] gives b, a.
    for (const auto& id : ids)
        if (id.is_string() && !id.get_ref<const std::string&>().empty() && seen.insert(id.get<std::string>()).second)
            selection.push_back(id.get<std::string>());
    if (selection.empty()) return std::unexpected(ApiError(400, "没有选中邮件"));
    if (!batchable(action)) return std::unexpected(ApiError(400, "这个动作不能批量执行"));
    const auto reason = prepared_reason(text_of(body, "reason"));

    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    auto catalog = catalog::load_catalog(*remote);
    if (!catalog) return std::unexpected(catalog.error());

    json results = json::array();
    std::vector<Failure> failures;
    json undo_ids = json::array();
    for (const auto& id : selection) {
        // The lambda turns each early return into the outcome of this one e-mail instead of
        // leaving the batch.
        auto outcome = [&]() -> std::expected<ActionResult, ApiError> {
            auto visible = catalog::visible_in(*remote, *catalog, id);
            if (!visible) return std::unexpected(visible.error());
            if (!*visible) return std::unexpected(ApiError(404, "未找到该邮件"));
            return act(state, *remote, id, action, reason, std::nullopt, true);
        }();
        if (outcome) {
            // An e-mail the action left unchanged is not offered for undo, as this batch did not
            // alter it.
            if (action == "no_action" && !outcome->unchanged) undo_ids.push_back(outcome->email_id);
            results.push_back(outcome->to_json());
        } else {
            // The error is moved into the list first and the JSON is built from that stored copy;
            // the moved-from outcome must not be read again.
            failures.emplace_back(id, std::move(outcome.error()));
            results.push_back(failure_json(failures.back()));
        }
    }
    // Taken before results is moved into the answer below, after which its size is no longer
    // reliable.
    const std::size_t succeeded = results.size() - failures.size();
    json out = {{"success", failures.empty()},
                {"results", std::move(results)},
                {"succeeded", succeeded},
                {"failed", failures.size()},
                {"notice", batch_notice(action, succeeded, failures)}};
    if (!undo_ids.empty()) {
        out["undoIds"] = std::move(undo_ids);
        // Counted from the end of the loop, so a slow batch does not shorten the time offered.
        out["undoUntil"] = core::util::iso_millis(now() + kUndoWindow);
    }
    return api::http::Resp::json(std::move(out));
}

}  // namespace tidepost::labels::handling

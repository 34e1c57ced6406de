/*
 * Replaces the labels of one e-mail and lets the change feed back into the labels' example texts.
 * The request handler resolves the wanted keys against the labels the caller can see, compares
 * them with the stored ones and hands both lists to the server call. Only once that call has
 * succeeded does the follow-up run, working from the difference between the two lists. Example
 * texts are edited as lists of lines, and each edit is written on condition that the text is still
 * the one that was read, so concurrent edits are not overwritten.
 */
#include "labels/corrections.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "core/words.hpp"
#include "labels/ai_map.hpp"
#include "labels/catalog/catalog.hpp"
#include "screening/reclassify/trigger.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::labels::corrections {

namespace {

using api::http::ApiError;
using nlohmann::json;

// Serves both as the function called and as the name under which its result is unpacked, so the
// two cannot drift apart.
constexpr const char* kFunction = "apply_email_label_correction_with_evidence";
constexpr std::size_t kMaxExampleLines = 10;

// The trimmed, non-empty lines of an examples text.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    // The "<=" lets an empty text make one pass, whose empty line is dropped. For "a\nb" (size 3)
    // start goes 0, 2, 4, and 4 ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = core::util::trim(text.substr(start, end - start));
        if (!line.empty()) out.emplace_back(line);
        start = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        // Compares addresses, not contents: a later line with the same text as the first still
        // gets its separator. An empty list never reaches front().
        if (&l != &lines.front()) out += '\n';
        out += l;
    }
    return out;
}

// Teaches or unteaches one label, at most `kExampleWrites` conditional writes.
void learn(const account::remote::Remote& remote, const std::string& key, const std::string& line, bool adding) {
    // Optimistic update: read the examples, compute the new text, write only if the stored text is
    // unchanged, else start over with a fresh read. Only writes are counted, and each pass that
    // does not return has made one, so the loop ends.
    for (int writes = 0; writes < kExampleWrites;) {
        auto q = remote.in_team();
        q.param("select", "id,examples").filter("key", "eq", key);
        auto row = remote.row("email_labels", q);
        if (!row || !*row) return;
        // A label that never had examples holds NULL: an empty list, and the
        // condition below must name it as such or it matches nothing.
        const bool none = api::http::member_or_null(**row, "examples").is_null();
        // NULL reads as an empty text here, which is why the flag above has to be taken
        // separately.
        const std::string current = api::http::text_or_empty(**row, "examples");
        auto next = adding ? with_example(current, line) : without_example(current, line);
        // Nothing to change: the line is already there when adding, or not there when removing. No
        // write and no audit entry follow.
        if (!next) return;
        auto w = remote.in_team();
        w.filter("id", "eq", api::http::text_or_empty(**row, "id")).param("select", "id");
        // In SQL an equality test never matches NULL, so a label without examples needs the "is
        // null" form. Otherwise every attempt would update no row and look like a concurrent
        // change.
        if (none) w.filter("examples", "is", "null");
        else w.filter("examples", "eq", current);
        json body = {{"examples", *next}, {"updated_by", remote.scope.profile_id}, {"updated_at", core::util::now_iso()}};
        auto written = remote.db->write(remote.token, "PATCH", "email_labels", w, body);
        ++writes;
        // A failed write is not tried again; only a write that matched no row is.
        if (!written) {
            core::logging::write("[LABELS] 把主题写进分类 {} 的示例失败：{}", key, written.error().text());
            return;
        }
        if (written->empty()) continue;  // the examples changed since the read: read them again
        remote.audit("email_label.update", "email_label", key,
                     {{"changes", {{"examples", {{"from", current}, {"to", *next}}}}}, {"source", "email_correction"}});
        return;
    }
    core::logging::write("[LABELS] 分类 {} 的示例一直在变，{} 次都没写上，这次不学了", key, kExampleWrites);
}

}  // namespace

// Checks run from cheap to costly: the body before connecting, the keys before the e-mail is read,
// and the comparison with the stored labels before anything is written.
api::http::Result set_email_labels(const core::state::AppState& state, const api::http::Req& req, std::string_view email_id,
                                   const account::remote::Remote* as) {
    auto body = req.json();
    if (!body || !body->is_object() || !api::http::member_or_null(*body, "labels").is_array())
        return std::unexpected(ApiError(400, "请选择分类"));
    const auto* instruction_text = api::http::text_member(*body, "instruction");
    // Trimmed before it is cut, so blanks around the text do not use up the limit. An overlong
    // instruction is shortened, not refused.
    const std::string instruction =
        core::util::char_prefix(core::util::trim(instruction_text ? *instruction_text : std::string()), kInstructionLimit);

    auto remote = account::remote::connect_or(state, as);
    if (!remote) return std::unexpected(remote.error());
    auto cat = catalog::load_catalog(*remote);
    if (!cat) return std::unexpected(cat.error());
    // Points into the loaded catalogue, which must stay alive and unchanged while the keys are
    // resolved.
    std::vector<const catalog::Label*> candidates;
    for (const auto& l : *cat)
        if (l.visible_to(remote->scope.profile_id)) candidates.push_back(&l);
    std::vector<std::string> target;
    for (const auto& element : (*body)["labels"]) {
        // A non-string element is looked up as an empty string. One key that does not resolve
        // refuses the whole request, so labels are never applied in part.
        auto key = ai_map::resolve_key(candidates, element.is_string() ? element.get_ref<const std::string&>() : std::string());
        if (!key) return std::unexpected(ApiError(400, "有分类不存在或已被删除，请刷新后重选"));
        // Duplicates are dropped after resolving, so two inputs that lead to one key count once.
        // The limit below applies to what is left: six elements with one repeat pass as five.
        if (std::find(target.begin(), target.end(), *key) == target.end()) target.push_back(std::move(*key));
    }
    if (target.size() > kMaxLabels) return std::unexpected(ApiError(400, "一封邮件最多 5 个分类"));

    auto q = remote->in_team();
    q.param("select", "id,ai_labels").filter("id", "eq", email_id).filter("deleted_at", "is", "null");
    auto row = remote->row("email_messages", q);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(ApiError(404, "未找到该邮件"));
    const auto previous = catalog::string_list(api::http::member_or_null(**row, "ai_labels"));
    // The comparison respects order: stored ["a","b"] against a target of ["b","a"] is a change
    // and goes on to the write. An equal list skips the event and the follow-up as well.
    if (previous == target) return api::http::Resp::json({{"success", true}, {"labels", target}, {"unchanged", true}});

    auto corrected = correct_email_labels(*remote, email_id, previous, target,
                                          instruction.empty() ? "用户手动调整了这封邮件的分类，但没有补充原因" : instruction);
    if (!corrected) return std::unexpected(corrected.error());
    after_correction(state, *remote, email_id, previous, target);
    return api::http::Resp::json({{"success", true}, {"labels", target}});
}

std::expected<void, ApiError> correct_email_labels(const account::remote::Remote& remote, std::string_view email_id,
                                                   const std::vector<std::string>& previous, const std::vector<std::string>& target,
                                                   std::string_view instruction) {
    auto reply = remote.rpc(kFunction, {{"p_organization_id", remote.scope.organization_id},
                                        {"p_team_id", remote.scope.team_id},
                                        {"p_email_message_id", email_id},
                                        {"p_target_label_keys", target},
                                        {"p_instruction", instruction},
                                        {"p_actor_profile_id", remote.scope.profile_id}});
    if (!reply) return std::unexpected(reply.error());
    const json result = server::serverdb::rpc_result(*reply, kFunction);
    // Anything but a JSON true counts as a refusal, including a missing "ok". The unpacked result
    // is kept in a local because the error below is a reference into it.
    if (api::http::member_or_null(result, "ok") != json(true)) {
        const json& error = api::http::member_or_null(result, "error");
        if (error == "permission_denied") return std::unexpected(ApiError(403, "邮件或分类的可见范围已经变化，请重新打开后再操作"));
        if (error == "email_not_found") return std::unexpected(ApiError(404, "要纠正的邮件不存在"));
        return std::unexpected(ApiError(502, "邮件分类纠错写入失败"));
    }
    // The labels are already written at this point, so returning an error would report a change
    // that did happen as failed.
    if (auto event = remote.add_action_event(email_id, "labels_edited", std::nullopt, {{"from", previous}, {"to", target}}); !event)
        core::logging::write("[LABELS] 分类已改，处理记录没写上：{}", event.error().message);
    return {};
}

void after_correction(const core::state::AppState& state, const account::remote::Remote& remote, std::string_view email_id,
                      const std::vector<std::string>& previous, const std::vector<std::string>& target) {
    // Without a gateway the whole follow-up is skipped, the teaching as well as the request.
    if (!state.gateway) return;
    auto q = remote.in_team();
    q.param("select", "subject").filter("id", "eq", email_id);
    auto row = remote.row("email_messages", q);  // a failure is logged by the mapping and counts as no subject
    const std::string subject = row && *row ? api::http::text_or_empty(**row, "subject") : std::string();
    const auto line = example_line(subject);
    const bool manager = remote.scope.team_role == "team_admin";

    // Only the difference is taught: from previous {a,b} to target {b,c}, c gains the line, a
    // loses it and b stays untouched. Both loops finish before the trigger below, so the request
    // goes out after the example writes.
    if (manager && line) {
        for (const auto& key : target)
            if (std::find(previous.begin(), previous.end(), key) == previous.end()) learn(remote, key, *line, true);
        for (const auto& key : previous)
            if (std::find(target.begin(), target.end(), key) == target.end()) learn(remote, key, *line, false);
    }
    // A correction by someone who is not a manager asks for untagged mail only, with no label keys
    // or subjects.
    screening::reclassify::Scope scope;
    scope.include_untagged = true;
    if (manager) {
        scope.label_keys = previous;
        scope.label_keys.insert(scope.label_keys.end(), target.begin(), target.end());
        // std::unique removes only neighbouring duplicates, hence the sort. With {a,b} and {b,c}
        // the list becomes {a,b,b,c}, then {a,b,c}.
        std::sort(scope.label_keys.begin(), scope.label_keys.end());
        scope.label_keys.erase(std::unique(scope.label_keys.begin(), scope.label_keys.end()), scope.label_keys.end());
        if (line) scope.subjects = {*line};
    }
    screening::reclassify::trigger(state, remote, scope);
}

std::optional<std::string> example_line(std::string_view subject) {
    auto out = core::words::join_words(subject);
    // The length is measured after joining, so runs of blanks in the subject do not count against
    // the limit.
    if (out.empty() || core::util::char_length(out) > kExampleLineLimit) return std::nullopt;
    return out;
}

std::optional<std::string> with_example(std::string_view examples, std::string_view line) {
    auto lines = lines_of(examples);
    const auto wanted = core::util::lower_full(line);
    // Only letter case is folded here, not blanks: a stored line with a double blank inside does
    // not count as the same line.
    if (std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return core::util::lower_full(l) == wanted; }))
        return std::nullopt;
    lines.emplace_back(line);
    while (lines.size() > kMaxExampleLines) lines.erase(lines.begin());
    // The size includes the separators, so the text is joined again after each removal. The new
    // line is last and thus goes last; if it exceeds the limit even alone, the examples stay as
    // they were.
    while (core::util::char_length(joined(lines)) > catalog::kExamplesLimit) {
        if (lines.size() == 1) return std::nullopt;
        lines.erase(lines.begin());
    }
    return joined(lines);
}

std::optional<std::string> without_example(std::string_view examples, std::string_view line) {
    auto lines = lines_of(examples);
    const auto wanted = core::util::lower_full(line);
    const auto before = lines.size();
    std::erase_if(lines, [&](const std::string& l) {
        // Stored lines pass through the same folding as a subject, so "Monthly  report" matches
        // "monthly report". A stored line over the example line limit folds to nothing and is
        // kept.
        auto folded = example_line(l);
        return folded && core::util::lower_full(*folded) == wanted;
    });
    // Counting lines tells "nothing removed" from "the last line removed"; the latter returns an
    // empty text, which is a change to write.
    if (lines.size() == before) return std::nullopt;
    return joined(lines);
}

}  // namespace tidepost::labels::corrections

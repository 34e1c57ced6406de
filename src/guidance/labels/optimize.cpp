/*
 * Runs one turn of a label's rule chat: it checks the caller and the chat, reads the catalogue,
 * the open suggestion and its evidence, asks the AI, and then saves and rereads the draft if there
 * is one. The suggestion's id, revision and evidence time are taken before the AI call, sent with
 * the save as expected values, and compared again in save_counted. When the AI result holds no
 * draft for the label, the save is skipped and the answer carries the suggestion as first read. A
 * failed remote or AI call ends the turn with its error.
 */
#include "guidance/labels/optimize.hpp"

#include "account/ai.hpp"
#include "core/util.hpp"
#include "guidance/labels/operations.hpp"
#include "guidance/labels/suggestions.hpp"
#include "labels/catalog/catalog.hpp"
#include "labels/fields.hpp"
#include "screening/label_ai/classify.hpp"
#include "screening/label_ai/helpers.hpp"
#include "server/serverdb.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tidepost::guidance::label_design {

using nlohmann::json;
using screening::label_ai::cut;

namespace {

constexpr std::size_t kChatMessages = 18;
constexpr std::size_t kMessageChars = 500;
constexpr std::size_t kTextChars = 500;
// Shared by the label's own lines and the AI's, with the label's first: a label with ten distinct
// lines leaves no room for a proposed one.
constexpr std::size_t kExampleLines = 10;
constexpr std::uint64_t kEvidenceRows = 100;
constexpr const char* kSaveFunction = "save_email_label_rule_suggestion_generation";

api::http::ApiError turn_error(long status, const char* text) { return api::http::ApiError(status, text); }

// A row's "revision" when it is a non-negative whole number.
std::optional<std::uint64_t> revision_of(const json& row) {
    const auto& v = api::http::member_or_null(row, "revision");
    // Unsigned is tested first because the JSON library also reports unsigned values as integers,
    // and a value above the signed range must not go through the signed branch. 7 is read from
    // either kind, while -1, 7.0 and "7" give nothing.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// The draft the AI declared ready for this label.
struct Draft {
    std::string description;
    std::string examples;
    std::string reason;
    std::string status;  // "ready" or "conflict"
};

// The draft of an AI result, when it is ready and about `key`.
std::optional<Draft> rule_draft(const json& result, std::string_view key, const labels::catalog::Label& label) {
    if (api::http::member_or_null(result, "ready") != true) return std::nullopt;
    const auto& s = api::http::member_or_null(result, "suggestion");
    // The AI is given a list of labels, so its answer has to name the label in focus before it may
    // become that label's draft.
    if (!s.is_object() || api::http::member_or_null(s, "label_key") != key) return std::nullopt;
    std::vector<std::string> proposed;
    if (const auto& examples = api::http::member_or_null(s, "examples"); examples.is_array())
        for (const auto& e : examples)
            if (e.is_string()) proposed.push_back(e.get<std::string>());
    const auto& issue = api::http::member_or_null(result, "structure_issue");
    // The description is taken from the AI alone, but the examples are merged behind those the
    // label has, so proposed lines add to the existing ones instead of replacing them.
    return Draft{cut(api::http::text_or_empty(s, "description"), kTextChars), merge_examples(label.examples, proposed),
                 cut(api::http::text_or_empty(s, "reason"), kTextChars),
                 issue == true || issue.is_string() ? "conflict" : "ready"};
}

// The stored row is exactly the draft saved at `next`, on the evidence read.
bool save_counted(const json& reply, const std::optional<json>& fresh, const Draft& draft, std::uint64_t next,
             const json& evidence_updated_at) {
    if (api::http::member_or_null(reply, "ok") != true || !fresh) return false;
    const auto& row = *fresh;
    auto col = [&](const char* name) -> const json& { return api::http::member_or_null(row, name); };
    // The reply must point at the row read back, and the row must hold what was sent. With
    // revision 4 read before the AI call, only a row at 5 passes; one that another save has moved
    // on to 6 does not. When no suggestion was open, the evidence time compared is null, so the
    // new row must have none either.
    return api::http::member_or_null(reply, "suggestion_id") == col("id") &&
           api::http::member_or_null(reply, "revision") == col("revision") && revision_of(row) == next &&
           col("generation_status") == draft.status && col("proposed_description") == draft.description &&
           col("proposed_examples") == draft.examples && col("evidence_updated_at") == evidence_updated_at;
}

json stale_answer() {
    return {{"reply", kOptimizeStale}, {"replies", json::array()}, {"ready", false},    {"structureIssue", false},
            {"structureNote", ""},     {"suggestion", nullptr},    {"stale", true}};
}

}  // namespace

std::string merge_examples(std::string_view current, const std::vector<std::string>& proposed) {
    std::vector<std::string_view> texts;
    // The <= lets the text after a final line break through as an empty line, which is dropped
    // below, and the loop still ends: for "a\nb" start goes 0, 2, 4 and stops past the size of 3.
    for (std::size_t start = 0; start <= current.size();) {
        auto end = current.find('\n', start);
        if (end == std::string_view::npos) end = current.size();
        texts.push_back(current.substr(start, end - start));  // a "\r" before "\n" goes with the trim
        start = end + 1;
    }
    for (const auto& p : proposed) texts.emplace_back(p);
    std::vector<std::string_view> kept;
    for (auto t : texts) {
        t = core::util::trim(t);
        // Repeats are compared after the trim and by exact text, so "A" and " A" count once but
        // "a" stays; the first one keeps its place.
        if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
        kept.push_back(t);
        if (kept.size() == kExampleLines) break;
    }
    std::string joined;
    for (auto t : kept) {
        if (!joined.empty()) joined += '\n';
        joined += t;
    }
    // The cut comes after normalising so that the limit holds for the final text; it counts
    // characters, not lines, so the last example can end partway.
    return core::util::char_prefix(labels::fields::normalize_examples(joined), labels::catalog::kExamplesLimit);
}

json optimize_messages(const json& messages) {
    json kept = json::array();
    if (!messages.is_array()) return kept;
    for (const auto& m : messages) {
        const auto& role = api::http::member_or_null(m, "role");
        const auto* content = api::http::text_member(m, "content");
        if ((role != "user" && role != "assistant") || !content) continue;
        auto text = cut(*content, kMessageChars);
        if (!text.empty()) kept.push_back({{"role", role}, {"content", std::move(text)}});
    }
    // Needed before the subtraction below, which would reach before the start of a shorter array.
    // Of 20 kept messages, those at positions 2 to 19 remain.
    if (kept.size() <= kChatMessages) return kept;
    return json(kept.end() - kChatMessages, kept.end());
}

api::http::Result optimize(const api::http::Req& req, const core::state::AppState& state, std::string_view path_key) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (remote->scope.team_role != "team_admin") return std::unexpected(turn_error(403, "只读成员不能优化分类规则"));
    const auto key = std::string(core::util::trim(path_key));
    if (key.empty()) return std::unexpected(turn_error(400, "缺少要优化的分类"));
    const auto messages = optimize_messages(api::http::member_or_null(req.json().value_or(json(nullptr)), "messages"));
    // The empty test must come first, because back() needs an element. The check is on the
    // filtered chat: if the last user message was blank it is gone, and an assistant message
    // before it makes the turn fail here.
    if (messages.empty() || messages.back()["role"] != "user")
        return std::unexpected(turn_error(400, "请先告诉 AI 你希望怎样分析或优化这个分类"));
    auto catalog = labels::catalog::load_catalog(*remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    const auto& me = remote->scope.profile_id;
    // a label hidden from the caller counts as missing
    const auto* label = visible_label(*catalog, key, me);
    if (!label) return std::unexpected(turn_error(404, "要优化的分类不存在或你看不到"));

    // the version the draft is built on, read before the AI call
    auto open = pending_suggestion(*remote, key);
    if (!open) return std::unexpected(std::move(open.error()));
    std::vector<json> evidence;
    if (*open) {
        // Newest first with a limit keeps the latest 100 rows; the reversal when assigning then
        // puts them in order of time, oldest first.
        server::serverdb::Query q;
        q.param("select", kEvidenceColumns)
            .filter("suggestion_id", "eq", api::http::text_or_empty(**open, "id"))
            .order("created_at.desc")
            .param("limit", kEvidenceRows);
        auto rows = remote->rows("email_label_rule_suggestion_evidence", q);
        if (!rows) return std::unexpected(std::move(rows.error()));
        evidence.assign(rows->rbegin(), rows->rend());
    }
    auto found = evidence_emails(*remote, evidence, screening::label_ai::kSampleColumns);
    if (!found) return std::unexpected(std::move(found.error()));
    // mail hidden from the caller counts as not found, for the AI as for the page
    const auto emails = visible_email_map(*found, *catalog, me);
    // 0 stands for no open suggestion as well as for one without a readable revision; in both
    // cases the AI gets no current draft and a save aims at revision 1.
    const auto revision = *open ? revision_of(**open).value_or(0) : 0;
    const json expected_id = *open ? api::http::member_or_null(**open, "id") : json(nullptr);
    const json expected_evidence_at = *open ? api::http::member_or_null(**open, "evidence_updated_at") : json(nullptr);

    json ai_evidence = json::array();
    for (const auto& row : evidence) {
        // Stays null when the mail is not found or hidden; the row's effect and instruction are
        // still passed on.
        json email = nullptr;
        if (const auto* id = api::http::text_member(row, "email_message_id"))
            if (auto it = emails.find(*id); it != emails.end()) email = screening::label_ai::sample(it->second);
        ai_evidence.push_back({{"effect", api::http::member_or_null(row, "effect")},
                               {"instruction", api::http::member_or_null(row, "instruction")},
                               {"email", std::move(email)}});
    }
    json current_draft = nullptr;
    if (*open && revision > 0)
        current_draft = {{"description", api::http::member_or_null(**open, "proposed_description")},
                         {"examples", api::http::member_or_null(**open, "proposed_examples")},
                         {"reason", api::http::member_or_null(**open, "reason")},
                         {"revision", revision}};
    const json input = {{"language", req.lang},
                        {"messages", messages},
                        {"evidence", std::move(ai_evidence)},
                        {"labels", labels::catalog::for_workflow_list(*catalog)},
                        {"focus_label_key", key},
                        {"current_draft", std::move(current_draft)}};
    // Nothing here keeps the label or its evidence from changing while this runs, which is why the
    // save below sends what was read before.
    auto result = screening::label_ai::run(state.gateway.get(), *remote, account::ai::LABEL_RULE_OPTIMIZE, "preview",
                                           {"email_label", key}, input);
    if (!result) return std::unexpected(std::move(result.error()));

    const json items = present_evidence(evidence, emails);
    json shown = *open ? present_suggestion(**open, evidence.size(), items) : json(nullptr);
    const auto& issue = api::http::member_or_null(*result, "structure_issue");
    const bool structure_issue = issue == true || issue.is_string();

    if (auto draft = rule_draft(*result, key, *label)) {
        // With no suggestion open, the expected id is null, the expected revision 0 and the next
        // 1. The label's description and examples go along too, since the draft's examples were
        // merged from that text.
        const std::uint64_t next = revision + 1;
        const json params = {{"p_organization_id", remote->scope.organization_id},
                             {"p_team_id", remote->scope.team_id},
                             {"p_label_key", key},
                             {"p_actor_profile_id", me},
                             {"p_expected_suggestion_id", expected_id},
                             {"p_expected_revision", revision},
                             {"p_expected_evidence_updated_at", expected_evidence_at},
                             {"p_expected_description", label->description},
                             {"p_expected_examples", label->examples},
                             {"p_proposed_description", draft->description},
                             {"p_proposed_examples", draft->examples},
                             {"p_reason", draft->reason},
                             {"p_generation_status", draft->status}};
        auto saved = remote->rpc(kSaveFunction, params);
        if (!saved) return std::unexpected(std::move(saved.error()));
        const json reply = server::serverdb::rpc_result(*saved, kSaveFunction);
        auto fresh = pending_suggestion(*remote, key);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        // Leaves before the audit entry, so a draft that does not count is not recorded as
        // created.
        if (!save_counted(reply, *fresh, *draft, next, expected_evidence_at)) return api::http::Resp::json(stale_answer());
        const auto& row = **fresh;
        auto col = [&](const char* name) { return api::http::member_or_null(row, name); };
        shown = present_suggestion(row, evidence.size(), items);
        remote->audit("email_label_rule_suggestion.create", "email_label_rule_suggestion", api::http::text_or_empty(row, "id"),
                      {{"label_key", key},
                       {"revision", col("revision")},
                       {"evidence_count", evidence.size()},
                       {"current", {{"description", col("current_description")}, {"examples", col("current_examples")}}},
                       {"proposed", {{"description", col("proposed_description")}, {"examples", col("proposed_examples")}}},
                       {"reason", col("reason")},
                       {"source", "ai_rule_optimize"}});
    }

    // Worked out while `shown` still holds its value, as it is moved into the answer below and
    // `status` refers into it. The AI's own ready is not enough: with no suggestion to show, the
    // status is null and the answer says false.
    const auto& status = api::http::member_or_null(shown, "generationStatus");
    const bool usable = (status == "ready" || status == "conflict") && revision_of(shown).value_or(0) > 0;
    return api::http::Resp::json({{"reply", cut(api::http::text_or_empty(*result, "reply"), kTextChars)},
                                  {"replies", replies(api::http::member_or_null(*result, "replies"))},
                                  {"ready", api::http::member_or_null(*result, "ready") == true && usable},
                                  {"structureIssue", structure_issue},
                                  {"structureNote", cut(api::http::text_or_empty(*result, "structure_note"), kTextChars)},
                                  {"suggestion", std::move(shown)},
                                  {"stale", false}});
}

}  // namespace tidepost::guidance::label_design

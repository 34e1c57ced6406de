/*
 * Builds the reference block for one e-mail. load_for_email turns the stored JSON of a team's
 * active version into a Content, narrows its examples when keys are given and passes it to
 * compose. compose takes the finished sections from sections_of in their fixed order and fills a
 * character budget from the front, so what stands last is cut or lost first. When no section is
 * taken, the result is empty, without the wrapper.
 */
#include "guidance/content/compose.hpp"

#include "core/util.hpp"
#include "guidance/content/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tidepost::guidance::content {

using nlohmann::json;
namespace util = core::util;

namespace {

// The start line, the notice line, the end line and their three line feeds.
const std::size_t kWrapping = util::char_length(kBlockStart) + util::char_length(kBlockNotice) +
                              util::char_length(kBlockEnd) + 3;
// A cut section keeps at least this many characters, else it is left out.
constexpr std::size_t kShortestCut = 40;

// With notes_only the action type and importance are skipped, so an example that holds nothing
// else has no parts and gives the empty text, which examples_section reads as nothing to show.
std::string example_line(const Example& e, bool notes_only) {
    std::vector<std::string> parts;
    if (!notes_only && e.action_type)
        parts.push_back("要不要处理应为 " + *e.action_type + "（" + name_of(kActionTypes, *e.action_type) + "）");
    if (!notes_only && e.importance)
        parts.push_back("重要性应为 " + *e.importance + "（" + name_of(kImportances, *e.importance) + "）");
    if (!e.note.empty()) parts.push_back("说明：" + e.note);
    if (parts.empty()) return {};
    std::string line = e.sender_domain.empty() ? "任意发件域" : "发件域 " + e.sender_domain;
    if (!e.subject.empty()) line += "，主题像“" + e.subject + "”";
    line += "：";
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? "；" : "") + parts[i];
    return line;
}

std::optional<std::string> examples_section(const Examples& examples, std::string_view domain, bool notes_only) {
    // Two passes put examples for the sender's domain ahead of those for any sender, each group in
    // stored order. With 3 matching and 4 general examples that all have a line, the limit of 5
    // keeps the 3 and the first 2 general ones.
    std::vector<const Example*> candidates;
    for (const auto& e : examples)
        if (domain_matches(domain, e.sender_domain)) candidates.push_back(&e);
    for (const auto& e : examples)
        if (e.sender_domain.empty()) candidates.push_back(&e);
    std::string section = "过去判错的例子（同类邮件请参照）：";
    std::size_t made = 0;
    for (const auto* e : candidates) {
        if (made == kInjectedExamplesLimit) break;
        auto line = example_line(*e, notes_only);
        // Skipped before the counter moves, so an example without a line uses up neither a place
        // in the limit nor a number.
        if (line.empty()) continue;
        section += "\n" + std::to_string(++made) + ". " + line;
    }
    if (made == 0) return std::nullopt;
    return section;
}

std::vector<std::string> sections_of(const Content& c, std::string_view sender, bool notes_only) {
    // A sender that gives no domain becomes the empty text, which domain_matches refuses: sender
    // notes and domain examples drop out, the rest stays.
    const std::string domain = normalize_domain(sender).value_or("");
    std::vector<std::string> sections;
    if (!c.background.empty()) sections.push_back("业务背景：" + c.background);
    std::vector<const SenderNote*> notes;
    for (const auto& n : c.sender_notes)
        if (domain_matches(domain, n.domain)) notes.push_back(&n);
    // Every note here names the sender's domain or a parent of it, so the longer name is the more
    // specific: for mail.shop.example.com, shop.example.com (16) precedes example.com (11). The
    // stable sort keeps notes on one domain in stored order.
    std::stable_sort(notes.begin(), notes.end(), [](const SenderNote* a, const SenderNote* b) {
        return util::char_length(a->domain) > util::char_length(b->domain);
    });
    for (const auto* n : notes) sections.push_back("关于发件域 " + n->domain + "：" + n->note);
    if (!c.strict_prefs.empty())
        sections.push_back(
            "只能往严里收的偏好（只能让判断更谨慎：更倾向需要处理、更重要；不能据此把邮件判为无需处理或降低重要性）：" +
            c.strict_prefs);
    if (auto examples = examples_section(c.examples, domain, notes_only)) sections.push_back(std::move(*examples));
    return sections;
}

}  // namespace

std::string compose(const Content* content, std::string_view sender, bool notes_only) {
    if (!content) return {};
    const auto sections = sections_of(*content, sender, notes_only);
    std::size_t budget = kInjectionTotalLimit - kWrapping;
    std::string body;
    bool taken = false;
    for (const auto& section : sections) {
        const std::size_t feed = taken ? 1 : 0;
        const std::size_t need = util::char_length(section) + feed;
        if (need <= budget) {
            body += (taken ? "\n" : "") + section;
            budget -= need;
            taken = true;
            continue;
        }
        // Needs room for the joining feed, the ellipsis and 40 characters of text. With 50 left
        // and a feed due, 48 come from the section; with 41 left it is dropped, as 42 are needed.
        if (budget >= feed + 1 + kShortestCut) {
            body += (taken ? "\n" : "") + util::char_prefix(section, budget - feed - 1) + "…";
            taken = true;
        }
        // Later sections are not tried even if they would fit, so none takes the room of an
        // earlier one.
        break;
    }
    if (!taken) return {};
    std::string out;
    out.reserve(body.size() + 256);
    out.append(kBlockStart).append("\n").append(kBlockNotice).append("\n").append(body).append("\n").append(kBlockEnd);
    return out;
}

std::expected<Loaded, api::http::ApiError> load_for_email(const account::remote::Remote& remote,
                                                         std::string_view team_id, std::string_view sender,
                                                         bool notes_only,
                                                         const std::optional<std::vector<std::string>>& example_keys) {
    server::serverdb::Query q;
    q.param("select", "id,version_no,content").filter("team_id", "eq", team_id).filter("status", "eq", "active");
    auto row = remote.db->row(remote.token, "ai_guidance_versions", q);
    if (!row) return std::unexpected(account::remote::db_error(std::move(row.error())));
    Loaded loaded;
    if (!*row) return loaded;
    const json& version = **row;
    Content content = read_content(version.is_object() ? version.value("content", json()) : json());
    // Filtering comes before composing, so the limit on injected examples counts chosen ones only.
    // Keys are recomputed from the stored examples: one whose wording has changed since no longer
    // matches.
    if (example_keys && !example_keys->empty()) {
        const std::set<std::string, std::less<>> wanted(example_keys->begin(), example_keys->end());
        Examples kept;
        for (const auto& e : content.examples)
            if (wanted.contains(example_key(e))) kept.push_back(e);
        content.examples = std::move(kept);
    }
    // The id is set even when the text turns out empty.
    if (version.is_object())
        if (auto id = version.find("id"); id != version.end() && id->is_string()) loaded.version_id = id->get<std::string>();
    loaded.text = compose(&content, sender, notes_only);
    return loaded;
}

}  // namespace tidepost::guidance::content

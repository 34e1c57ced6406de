/*
 * Turns a requirement, sample mail and typed senders into a plug-in draft by pattern matching and
 * string cutting, with no outside call. prepare_draft gathers the material into a DraftInput, and
 * fallback_draft reads that input to pick keywords, decide whether dates and money occur, and
 * build the definition around those two answers. The word splitter and the two guessers are
 * separate functions because model drafting uses the guessers too. The patterns are function-local
 * statics, built on first use and kept for the program's life, so pointers to them stay valid.
 */
#include "scenes/draft.hpp"

#include "api/http.hpp"
#include "core/pattern.hpp"
#include "core/util.hpp"
#include "scenes/definition/rules.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace tidepost::scenes::draft {

using core::pattern::Pattern;
using nlohmann::json;
namespace util = core::util;
namespace def = definition;

namespace {

const Pattern& PAY_LIKE() {
    static const Pattern p("缴费|交费|物业费");
    return p;
}

const Pattern& MONEY_HINT() {
    static const Pattern p("(?i)金额|amount|总额|invoice|[¥$€£]");
    return p;
}

// "due" counts only when no letter touches it, so "residue" gives no date. A month name needs a
// one- or two-digit number after it and a boundary on both sides: "Sept. 12" matches, "mayor 12"
// does not.
const std::array<const Pattern*, 5>& DATE_HINTS() {
    static const Pattern words("(?i)到期|截止|deadline|(?:^|[^a-z])due(?:[^a-z]|$)");
    static const Pattern full("[0-9]{4}[-/.][0-9]{1,2}[-/.][0-9]{1,2}");
    static const Pattern month("[0-9]{1,2}月");
    static const Pattern slash("[0-9]{1,2}/[0-9]{1,2}");
    static const Pattern english(
        "(?i)(?:^|[^A-Za-z0-9_])"
        "(?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|sep(?:t(?:ember)?)?|"
        "oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)\\.?\\s+[0-9]{1,2}"
        "(?:$|[^A-Za-z0-9_])");
    static const std::array<const Pattern*, 5> all{&words, &full, &month, &slash, &english};
    return all;
}

struct IconGuess {
    const Pattern* pattern;
    const char* icon;
};

// The order decides, as guess_icon stops at the first match: "机票费用" fits both pay and trip and
// gets "CircleDollarSign".
const std::array<IconGuess, 3>& ICON_GUESSES() {
    static const Pattern pay("(?i)缴费|账单|费|款|invoice|bill|pay");
    static const Pattern trip("(?i)行程|机票|航班|出行|flight|trip");
    static const Pattern notice("(?i)提醒|到期|notice|remind");
    static const std::array<IconGuess, 3> all{{{&pay, "CircleDollarSign"}, {&trip, "Plane"}, {&notice, "BellRing"}}};
    return all;
}

// A Latin full stop is no separator, so "v2.5" stays one word.
bool is_separator(char32_t c) {
    return util::is_space(c) || c == U',' || c == U'，' || c == U'。' || c == U'！' || c == U'？' || c == U'、';
}

std::string text_of(const json& row, const char* member) { return api::http::text_or_empty(row, member); }

json field(const char* name, const char* type, const char* hint, const char* label) {
    return json{{"name", name}, {"type", type}, {"hint", hint}, {"label", label}};
}

}  // namespace

// Cuts fall on whole characters because i advances by the byte length of each one. "缴费, 物业" gives
// "缴费", "" and "物业": the comma ends the first piece and the space ends an empty one. An empty text
// gives one empty piece, so callers filter by length.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, n] = util::next_char(text, i);
        if (is_separator(cp)) {
            out.emplace_back(util::trim(text.substr(start, i - start)));
            start = i + n;
        }
        i += n;
    }
    out.emplace_back(util::trim(text.substr(start)));
    return out;
}

// Earlier tests win: "还款处理" gives "已还款", not "已处理".
std::string guess_done_label(std::string_view text) {
    auto has = [&](std::string_view word) { return text.find(word) != std::string_view::npos; };
    if (has("缴费") || has("交费")) return "已缴费";
    if (has("还款")) return "已还款";
    if (has("完成") || has("处理")) return "已处理";
    return "完成";
}

std::string guess_icon(std::string_view text) {
    for (const auto& g : ICON_GUESSES())
        if (g.pattern->search(text)) return g.icon;
    return "Tags";
}

Prepared prepare_draft(std::string_view prompt, const std::vector<json>& samples,
                       const std::vector<std::string>& typed_senders, std::vector<std::string> fallback_domains) {
    std::vector<std::string> senders;
    senders.reserve(samples.size() + typed_senders.size());
    for (const auto& s : samples) senders.push_back(text_of(s, "sender_address"));
    senders.insert(senders.end(), typed_senders.begin(), typed_senders.end());
    auto found = def::extract_domains(senders);

    Prepared out;
    // The fallback list replaces an empty company list and is never merged with a found one.
    out.input.domains = found.company.empty() ? std::move(fallback_domains) : std::move(found.company);
    out.input.sender_addresses = def::keep_sender_addresses(senders);
    for (const auto& s : samples) {
        out.input.subjects.push_back(text_of(s, "subject"));
        std::string body = text_of(s, "body_text");
        // The preview stands in only when the full body is empty. A sample with neither still adds
        // "", which keeps subjects and bodies at the same index.
        if (body.empty()) body = text_of(s, "body_preview");
        out.input.bodies.push_back(util::char_prefix(body, 800));
    }
    out.input.prompt = prompt;
    out.dropped_public = std::move(found.personal);
    return out;
}

json fallback_draft(const DraftInput& input) {
    // 1, 2
    const std::string prompt = def::clean_text(input.prompt, 200);
    const bool pay_like = PAY_LIKE().search(prompt);

    // 3. the drafting text
    std::string drafting;
    // The newline keeps two texts from fusing: a text ending in "12" followed by one starting with
    // "月" would otherwise read as a month.
    auto add = [&](std::string_view t) {
        t = util::trim(t);
        if (t.empty()) return;
        if (!drafting.empty()) drafting += '\n';
        drafting += t;
    };
    add(prompt);
    for (const auto& s : input.subjects) add(s);
    for (const auto& b : input.bodies) add(b);

    // 4 to 7. keywords
    std::vector<std::string> words;
    for (auto& w : split_words(prompt)) {
        if (words.size() >= 8) break;
        if (util::char_length(w) >= 2) words.push_back(std::move(w));
    }
    // This limit runs across all subjects together, and a word already taken from the prompt still
    // counts towards it. So at most 8 + 8 = 16 words reach unique_strings, and 10 at most are
    // kept.
    std::size_t subject_words = 0;
    for (const auto& subject : input.subjects) {
        for (auto& w : split_words(subject)) {
            if (subject_words >= 8) break;
            auto n = util::char_length(w);
            if (n >= 2 && n <= 20) words.push_back(std::move(w)), ++subject_words;
        }
        if (subject_words >= 8) break;
    }
    auto keywords = def::unique_strings(words);
    if (keywords.size() > 10) keywords.resize(10);
    // Reached when no piece was long enough, as with the prompt "缴 费": both pieces have one
    // character, but the three-character head serves as the keyword. A prompt under 2 characters
    // leaves the list empty.
    if (keywords.empty())
        if (auto head = util::char_prefix(prompt, 20); util::char_length(head) >= 2) keywords.push_back(head);

    // 8, 9
    bool date = false;
    for (const auto* p : DATE_HINTS()) date = date || p->search(drafting);
    const bool money = def::contains_money(drafting) || MONEY_HINT().search(drafting);

    // 10. fields
    json fields = json::array();
    // "title" and "summary" are added unconditionally because matterKey, titleTemplate and the
    // dateless nextStepTemplate refer to them.
    fields.push_back(field("title", "text",
                           pay_like ? "哪套房子、哪一期，不要写金额和截止日期" : "这件事的名称或对象，要能和别的事分开",
                           "名称"));
    fields.push_back(field("summary", "text", "这类邮件在说什么，一句话", "摘要"));
    if (date) fields.push_back(field("dueDate", "date", "日期，写成 YYYY-MM-DD", "日期"));
    if (money) fields.push_back(field("amount", "money", "金额，按币种分开", "金额"));

    // 11 to 15
    std::string name = util::char_prefix(prompt, 40);
    if (name.empty()) name = "自定义插件";
    // nextStepTemplate, dueDateField and reminders depend on the same flag that adds the "dueDate"
    // field, so none of them names a field that is not there. With a date found, "物业费" in the
    // prompt gives "在 {dueDate} 前缴纳"; without one the next step is "{summary}", whatever the
    // prompt says.
    json definition = {
        {"domains", input.domains},
        {"senderAddresses", def::keep_sender_addresses(input.sender_addresses)},
        {"keywords", keywords},
        {"highlight", def::default_highlight(fields)},
        {"fields", fields},
        {"matterKey", json::array({"title"})},
        {"titleTemplate", "{title}"},
        {"nextStepTemplate", !date ? "{summary}" : pay_like ? "在 {dueDate} 前缴纳" : "在 {dueDate} 前处理"},
        {"dueDateField", date ? json("dueDate") : json(nullptr)},
        {"doneLabel", guess_done_label(prompt)},
        {"suggestClose", nullptr},
        {"reminders", date ? json{{"daysBefore", {3, 1, 0}}, {"textTemplate", "{title} 有 1 项要处理"}} : json(nullptr)},
    };
    return json{{"name", name}, {"description", prompt}, {"icon", guess_icon(prompt)}, {"definition", definition}};
}

}  // namespace tidepost::scenes::draft

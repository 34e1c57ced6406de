/*
 * Reads the AI's loosely formed answer step by step into bounded fields. answer_object first has
 * to find a JSON object, and its absence is the one failure normalize_analysis reports; after that
 * a bad member takes a default or stays unset. Whether the mail text is an interception notice is
 * settled before the members are read, because a notice overrides the AI's importance, score and
 * action type and rules out a new label or work item. Nothing is kept between calls.
 */
#include "screening/analysis.hpp"

#include "api/http.hpp"
#include "core/util.hpp"
#include "labels/ai_map.hpp"

#include <cstdlib>

namespace tidepost::screening::analysis {

namespace {

using nlohmann::json;

// The host name a hosted-mail provider puts into its notices of held-back mail.
constexpr std::string_view kInterceptionHost = "exmail.qq.com";

constexpr std::string_view kFence = "```";

std::optional<json> parse_object_text(std::string_view text) {
    return api::http::read_json(text);
}

// Raw TAB, CR and LF inside strings escaped, other control characters there dropped.
std::string repair(std::string_view t) {
    // A scan with one bit of state: an unescaped quote opens or closes a string, and text outside
    // strings is copied as it is, since line breaks between members are legal JSON.
    std::string out;
    out.reserve(t.size());
    bool in_string = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (!in_string) {
            out += c;
            if (c == '"') in_string = true;
            continue;
        }
        if (c == '\\') {
            // An escape is copied as a pair, so the quote in \" does not end the string. A
            // backslash that ends the text is copied alone.
            out += c;
            if (i + 1 < t.size()) out += t[++i];
        } else if (c == '"') {
            out += c;
            in_string = false;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // dropped
        } else {
            out += c;
        }
    }
    return out;
}

// A member that is null counts as absent, so {"a": null, "b": 1} yields b. The result is a
// reference, not a copy, so the object must outlive its use.
const json& pick(const json& o, const char* a, const char* b) {
    const auto& first = api::http::member_or_null(o, a);
    return first.is_null() ? api::http::member_or_null(o, b) : first;
}

// The comparison is exact and case-sensitive: "High" is not "high", and the caller then uses its
// fallback.
bool is_one_of(const json& v, std::initializer_list<std::string_view> words) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    for (auto w : words)
        if (s == w) return true;
    return false;
}

// Runs of white space folded to one blank, trimmed.
std::string fold_spaces(std::string_view text) {
    std::string out;
    bool gap = false;
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, len] = core::util::next_char(text, i);
        if (core::util::is_space(cp)) {
            // The blank is only remembered here and written before the next visible character.
            // Leading space is lost because out is still empty, trailing space because nothing
            // follows it.
            gap = !out.empty();
        } else {
            if (gap) out += ' ';
            gap = false;
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::optional<std::string> clean(const json& value, std::size_t max) {
    if (!value.is_string()) return std::nullopt;
    // Folding comes before the cut, so runs of white space do not use up the limit.
    auto text = core::util::char_prefix(fold_spaces(value.get_ref<const std::string&>()), max);
    if (text.empty()) return std::nullopt;
    return text;
}

// Unlike clean, this keeps line breaks and inner spacing, and gives an empty string instead of
// none for a value that is not text.
std::string cut_text(const json& value, std::size_t max) {
    if (!value.is_string()) return {};
    return core::util::char_prefix(core::util::trim(value.get_ref<const std::string&>()), max);
}

// A filter on characters, not on grammar: it keeps out forms strtod would accept, such as "nan",
// "inf" and "0x1". A text like "--5" passes here and is rejected by the end check in score_of.
bool decimal_text(std::string_view t) {
    bool digit = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c >= '0' && c <= '9') digit = true;
        else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') continue;
        else return false;
    }
    return digit;
}

std::optional<double> score_of(const json& v) {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    // The trimmed view is copied because strtod needs a terminated string.
    const std::string t(core::util::trim(v.get_ref<const std::string&>()));
    if (!decimal_text(t)) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // strtod stops at the first character it cannot use, so "0.5-" ends early and is rejected
    // instead of being read as 0.5.
    if (end != t.c_str() + t.size()) return std::nullopt;
    return d;
}

// Stands in when the AI gave no usable score; "medium" takes the last return.
double default_score(std::string_view importance) {
    if (importance == "urgent") return 0.95;
    if (importance == "high") return 0.8;
    if (importance == "low") return 0.2;
    return 0.5;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Attempts run from strict to loose: the fenced part or whole text as it stands, then the same
// text repaired, then the span between its outer braces. Readable text is therefore never altered
// by the repair.
std::optional<json> answer_object(const json& answer) {
    std::optional<json> parsed;
    if (answer.is_object()) {
        parsed = answer;
    } else if (answer.is_string()) {
        std::string_view t = core::util::trim(answer.get_ref<const std::string&>());
        if (auto open = t.find(kFence); open != std::string_view::npos) {
            auto r = t.substr(open + kFence.size());
            // A size above 3 guarantees the four characters that remove_prefix takes off; removing
            // more than the view holds would be undefined.
            if (r.size() > 3 && (r.starts_with("json") || r.starts_with("JSON"))) r.remove_prefix(4);
            // Without a closing fence t stays the whole text, and the brace search below can still
            // find the object.
            if (auto close = r.find(kFence); close != std::string_view::npos) t = core::util::trim(r.substr(0, close));
        }
        parsed = parse_object_text(t);
        if (!parsed) {
            const auto repaired = repair(t);
            parsed = parse_object_text(repaired);
            if (!parsed) {
                const auto from = repaired.find('{');
                // The first opening and last closing brace keep nested objects whole: from Result:
                // {"a":{"b":1}} done comes {"a":{"b":1}}.
                const auto to = repaired.rfind('}');
                if (from != std::string::npos && to != std::string::npos && to > from)
                    parsed = parse_object_text(std::string_view(repaired).substr(from, to - from + 1));
            }
        }
    }
    // Parsing alone is not enough, as a text may hold an array or a bare number.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

bool is_interception_notice(std::string_view source) {
    for (std::string_view phrase : {"系统邮件拦截通知", "以下为系统拦截邮件", "邮件已被系统拦截"})
        if (source.find(phrase) != std::string_view::npos) return true;
    // Only the host is searched in lower case; the phrases above have no letter case.
    return core::util::ascii_lower(source).find(kInterceptionHost) != std::string::npos;
}

std::optional<std::string> date_only(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    // Digits are checked before std::stoi, which would otherwise throw on letters or accept a sign
    // or leading space.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return std::nullopt;
    // For 2024-02-29 this gives 28 + 1 = 29 and the date passes; for 2023-02-29 it gives 28 and
    // the date is refused.
    const int days = kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
    if (d > days) return std::nullopt;
    return s;
}

std::optional<json> normalize_work(const json& w) {
    if (!w.is_object()) return std::nullopt;
    auto title = clean(api::http::member_or_null(w, "title"), 200);
    auto next = clean(pick(w, "nextStep", "next_step"), 500);
    auto due = date_only(pick(w, "dueDate", "due_date"));
    // One usable member is enough, and the others are then written as null so that the three keys
    // are present. A blank title with the due date 2024-02-30 leaves nothing, hence no work item.
    if (!title && !next && !due) return std::nullopt;
    return json{{"title", title ? json(*title) : json()},
                {"nextStep", next ? json(*next) : json()},
                {"dueDate", due ? json(*due) : json()}};
}

std::expected<Analysis, api::http::ApiError> normalize_analysis(const json& answer, std::string_view source,
                                                                const labels::catalog::Catalog& catalog) {
    auto object = answer_object(answer);
    if (!object) return std::unexpected(api::http::ApiError(502, "AI 未返回有效 JSON"));
    const json& o = *object;
    const bool notice = is_interception_notice(source);
    Analysis a;

    const auto& importance = api::http::member_or_null(o, "importance");
    a.importance = notice ? "low" : is_one_of(importance, {"urgent", "high", "medium", "low"}) ? importance.get<std::string>()
                                                                                                : "medium";
    const auto given = score_of(pick(o, "importance_score", "importanceScore"));

    std::vector<std::string> texts;
    if (const auto& labels = api::http::member_or_null(o, "labels"); labels.is_array())
        for (const auto& l : labels)
            if (l.is_string())
                if (auto t = core::util::trim(l.get_ref<const std::string&>()); !t.empty()) texts.emplace_back(t);
    a.labels = labels::ai_map::normalize_ai_labels(texts, catalog);

    const auto& action = pick(o, "action_type", "actionType");
    if (notice) a.action_type = "noise";
    else if (is_one_of(action, {"fyi", "noise", "reply_required", "action_required"})) a.action_type = action.get<std::string>();

    const auto& enforcement = api::http::member_or_null(o, "enforcement");
    if (is_one_of(enforcement, {"removal", "update_block", "fine", "funds", "throttle", "none"}))
        a.enforcement = enforcement.get<std::string>();

    // Must follow the label normalisation above: a proposal counts only when none of the AI's
    // labels survived it.
    if (!notice && a.labels.empty()) {
        const auto& p = pick(o, "new_label", "newLabel");
        if (const auto* name = api::http::text_member(p, "name")) {
            std::string spaced;
            for (std::size_t i = 0; i < name->size();) {
                auto [cp, len] = core::util::next_char(*name, i);
                // Both the ASCII and the full-width comma become a blank, so "A,B" turns into "A
                // B" and not "AB"; doubled blanks are folded afterwards.
                if (cp == U',' || cp == U'，') spaced += ' ';
                else spaced.append(*name, i, len);
                i += len;
            }
            // The outer trim is needed because a cut at the limit can fall right after a blank
            // between two words.
            auto cut = std::string(core::util::trim(core::util::char_prefix(fold_spaces(spaced), kLabelNameLimit)));
            if (!cut.empty())
                a.new_label = NewLabel{std::move(cut), cut_text(api::http::member_or_null(p, "description"), kLabelDescriptionLimit)};
        }
    }

    // A score outside 0 to 1 is discarded, not clamped: "high" with a score of 7 gets 0.8, not 1.
    // This needs a.importance to be set already.
    a.importance_score = notice ? kInterceptionScore
                         : given && *given >= 0.0 && *given <= 1.0 ? *given
                                                                  : default_score(a.importance);
    a.summary = cut_text(api::http::member_or_null(o, "summary"), kTextLimit);
    a.reason = cut_text(api::http::member_or_null(o, "reason"), kTextLimit);
    a.enforce_deadline = date_only(pick(o, "enforce_deadline", "enforceDeadline"));
    if (!notice) a.work = normalize_work(api::http::member_or_null(o, "work"));
    return a;
}

}  // namespace tidepost::screening::analysis

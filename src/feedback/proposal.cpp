/*
 * Turns loosely shaped proposal JSON into a checked HandlingProposal or LabelsProposal, and tells
 * whether the rules behind a proposal have changed. read_proposal picks the kind; the reader for
 * that kind then cleans texts, resolves labels and drops what the Context does not support. The
 * guidance version and the old label descriptions come from the Context, not from the incoming
 * JSON, and to_json sends them out. same_rules_version and same_label_rules compare such values in
 * a request with the current ones, and rules_changed builds the 409 for a mismatch.
 */
#include "feedback/proposal.hpp"

#include "core/util.hpp"
#include "guidance/content/text.hpp"
#include "labels/ai_map_keys.hpp"
#include "labels/catalog/catalog.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tidepost::feedback {

using nlohmann::json;
namespace util = core::util;

namespace {

constexpr std::size_t kRuleChars = 300;
constexpr std::size_t kHintChars = 200;
constexpr std::size_t kDescriptionChars = 500;

// Decodes `text` one character at a time and re-encodes what `f` returns, so a replacement cannot
// split a multi-byte character.
template <class F>
std::string map_chars(std::string_view text, F f) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto [c, n] = util::next_char(text, i);
        util::append_utf8(out, f(c));
        i += n;
    }
    return out;
}

// Trims before cutting, so leading blanks do not use up the limit.
std::string trimmed_prefix(std::string_view text, std::size_t max) {
    return util::char_prefix(util::trim(text), max);
}

// `text` with every run of two or more characters of one kind (`kind` not
// 0) replaced by `joined(kind)`; a single character of a kind stays.
template <class Kind, class Joined>
std::string collapse_runs(std::string_view text, Kind kind, Joined joined) {
    // The kind is compared as well as tested for 0, so neighbouring runs of different kinds are
    // replaced separately. With spaces as 1 and newlines as 2, two spaces followed by three
    // newlines make two replacements.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto [c, n] = util::next_char(text, i);
        const int k = kind(c);
        std::size_t j = i + n, run = 1;
        while (k != 0 && j < text.size()) {
            auto [d, m] = util::next_char(text, j);
            if (kind(d) != k) break;
            j += m;
            ++run;
        }
        // A lone character is copied as its original bytes, so a single wide space stays wide
        // while two of them become joined(k).
        if (run == 1)
            out.append(text.substr(i, n));
        else
            out += joined(k);
        i = j;
    }
    return out;
}

// The visible labels as catalogue entries, for the catalogue's own resolver.
labels::catalog::Catalog catalog_of(const std::vector<FeedbackLabel>& labels) {
    labels::catalog::Catalog catalog;
    catalog.reserve(labels.size());
    for (const auto& l : labels) {
        labels::catalog::Label label;
        label.key = l.key;
        label.name = l.name;
        catalog.push_back(std::move(label));
    }
    return catalog;
}

// The labels' keys and names looked up once per proposal, since the lists
// of an answer or a page may be long.
labels::ai_map::KeyIndex index_of(const std::vector<FeedbackLabel>& labels) {
    return labels::ai_map::KeyIndex(catalog_of(labels));
}

std::optional<std::string> resolve_in(const json& value, const labels::ai_map::KeyIndex& index) {
    if (!value.is_string()) return std::nullopt;
    return index.resolve(value.get_ref<const std::string&>());
}

// "labelKey" is preferred, and "label" is read only when it is missing or null. A "labelKey" of
// another wrong type does not fall back; resolve_in then rejects it.
const json& label_ref(const json& element) {
    const auto& key = api::http::member_or_null(element, "labelKey");
    return key.is_null() ? api::http::member_or_null(element, "label") : key;
}

std::optional<std::string> base_version_of(const json& value) {
    const auto* base = api::http::text_member(value, "baseVersionId");
    if (!base || base->empty()) return std::nullopt;
    return *base;
}

// Needs a known handling and a rule that is still non-empty after cleaning; other members that are
// missing or malformed fall back to defaults instead of rejecting the proposal.
std::optional<HandlingProposal> read_handling(const json& value, const Context& context) {
    const auto* handling = api::http::text_member(value, "handling");
    if (!handling || (*handling != "handle" && *handling != "skip")) return std::nullopt;
    HandlingProposal p;
    p.handling = *handling;
    p.rule = clean_feedback_text(api::http::member_or_null(value, "rule"), kRuleChars);
    if (p.rule.empty()) return std::nullopt;
    const auto* scope = api::http::text_member(value, "scope");
    // Without a sender domain there is nothing to narrow the rule to, so the scope becomes "any"
    // whatever was sent. Otherwise only an explicit "any" widens it; a missing or unknown scope
    // means "domain".
    p.scope = (scope && *scope == "any") || context.sender_domain.empty() ? "any" : "domain";
    const auto& conflicts = api::http::member_or_null(value, "conflicts");
    if (conflicts.is_array()) {
        for (const auto& element : conflicts) {
            const auto id = conflict_id(element);
            if (!id || std::find(p.conflicts.begin(), p.conflicts.end(), *id) != p.conflicts.end()) continue;
            // A conflict counts only if that number belongs to a rule in the Context with the
            // other handling. For a "skip" proposal, the number of a "handle" rule is kept, while
            // that of another "skip" rule or an unknown one is dropped.
            const bool opposite = std::any_of(context.rules.begin(), context.rules.end(), [&](const Rule& r) {
                return r.number == *id && r.handling != p.handling;
            });
            if (opposite) p.conflicts.push_back(*id);
        }
    }
    if (p.scope == "domain") p.sender_domain = context.sender_domain;
    // Digits are masked after the cut to kHintChars, so the hint can only get shorter here.
    p.subject_hint = mask_numbers(clean_feedback_text(api::http::member_or_null(value, "subjectHint"), kHintChars));
    // Taken from the Context, so the proposal names the version it was checked against even if the
    // JSON claims another.
    p.base_version_id = context.guidance_version_id;
    return p;
}

// Labels are read before rewrites because a rewrite may refer to a label chosen just above.
// Unknown and repeated labels are skipped one by one without failing the proposal.
std::optional<LabelsProposal> read_labels(const json& value, const Context& context) {
    LabelsProposal p;
    const auto catalog = index_of(context.labels);
    const auto& labels = api::http::member_or_null(value, "labels");
    if (labels.is_array()) {
        for (const auto& element : labels) {
            if (p.labels.size() == kMaxProposalLabels) break;  // nothing after the fifth can be kept
            auto key = resolve_in(element, catalog);
            if (key && !holds(p.labels, *key)) p.labels.push_back(std::move(*key));
        }
    }
    const auto& rewrites = api::http::member_or_null(value, "rewrites");
    if (rewrites.is_array()) {
        for (const auto& element : rewrites) {
            if (p.rewrites.size() == kMaxRewrites) break;
            if (!element.is_object()) continue;
            auto key = resolve_in(label_ref(element), catalog);
            if (!key) continue;
            // A description may be rewritten only for a label this e-mail is concerned with: one
            // proposed now, one it carries, or one the user's last edit removed. Other catalogue
            // labels stay out of reach.
            if (!holds(p.labels, *key) && !holds(context.ai_labels, *key) &&
                !holds(context.labels_before_edit, *key))
                continue;
            // Only kept rewrites block a repeat, so after an entry dropped for an empty or
            // unchanged description, a later one for the same label can still count.
            if (std::any_of(p.rewrites.begin(), p.rewrites.end(), [&](const Rewrite& r) { return r.label_key == *key; }))
                continue;
            std::string original;
            for (const auto& l : context.labels)
                if (l.key == *key) {
                    original = l.description;
                    break;
                }
            const auto* description = api::http::text_member(element, "description");
            if (!description) continue;
            auto cleaned = clean_label_description(*description);
            // A rewrite that differs from the current description in white space alone changes
            // nothing and is dropped.
            if (cleaned.empty() || same_text(cleaned, original)) continue;
            p.rewrites.push_back(Rewrite{std::move(*key), std::move(cleaned), std::move(original)});
        }
    }
    const auto& no_fit = api::http::member_or_null(value, "noFit");
    p.no_fit = no_fit.is_boolean() && no_fit.get<bool>();
    // Unless noFit is true, both a label and a rewrite are required; with noFit, both lists may be
    // empty. Only a JSON boolean sets it, so the text "true" does not.
    if (!p.no_fit && (p.labels.empty() || p.rewrites.empty())) return std::nullopt;
    return p;
}

}  // namespace

// A recognised "issue" decides the kind, even when members of the other kind are present.
// Otherwise the members decide, with "handling" tested first; mere presence is enough, so a null
// "handling" still selects that reader, which then returns none.
std::optional<Proposal> read_proposal(const json& value, const Context& context) {
    if (!value.is_object()) return std::nullopt;
    const auto* issue = api::http::text_member(value, "issue");
    bool handling;
    if (issue && *issue == "handling")
        handling = true;
    else if (issue && *issue == "label")
        handling = false;
    else if (value.contains("handling"))
        handling = true;
    else if (value.contains("labels") || value.contains("rewrites"))
        handling = false;
    else
        return std::nullopt;
    if (handling) {
        auto p = read_handling(value, context);
        if (!p) return std::nullopt;
        return Proposal{std::move(*p)};
    }
    auto p = read_labels(value, context);
    if (!p) return std::nullopt;
    return Proposal{std::move(*p)};
}

json Proposal::to_json() const {
    if (const auto* h = handling())
        return {{"issue", "handling"},
                {"handling", h->handling},
                {"rule", h->rule},
                {"scope", h->scope},
                {"senderDomain", h->sender_domain},
                {"subjectHint", h->subject_hint},
                {"conflicts", h->conflicts},
                {"baseVersionId", h->base_version_id ? json(*h->base_version_id) : json()}};
    // Dereferenced without a test, which relies on a proposal holding labels whenever handling()
    // gives nothing.
    const auto& l = *labels();
    json rewrites = json::array();
    for (const auto& r : l.rewrites)
        rewrites.push_back({{"labelKey", r.label_key}, {"description", r.description}, {"original", r.original}});
    return {{"issue", "label"}, {"labels", l.labels}, {"rewrites", std::move(rewrites)}, {"noFit", l.no_fit}};
}

// Makes one line of text: control characters and newlines become spaces, markers are removed, and
// then runs of white space shrink to one space. Collapsing comes after marker removal because that
// can leave two spaces side by side. Anything but a string gives empty text.
std::string clean_feedback_text(const json& value, std::size_t max) {
    if (!value.is_string()) return {};
    auto text = map_chars(value.get_ref<const std::string&>(),
                          [](char32_t c) { return c < 0x21 || c == 0x7F ? char32_t(' ') : c; });
    text = guidance::content::replace_markers(text, "");
    return trimmed_prefix(collapse_runs(text, [](char32_t c) { return util::is_space(c) ? 1 : 0; },
                                        [](int) { return " "; }),
                          max);
}

// Unlike clean_feedback_text, this keeps line structure. A single newline stays, two or more
// become one blank line, and runs of plain or wide spaces become one space: "a", four newlines,
// "b" ends as "a", two newlines, "b". A tab or carriage return becomes a space first.
std::string clean_label_description(std::string_view raw) {
    auto text = map_chars(raw, [](char32_t c) { return (c < 0x20 && c != '\n') || c == 0x7F ? char32_t(' ') : c; });
    text = guidance::content::replace_markers(text, "");
    const auto kind = [](char32_t c) { return c == ' ' || c == 0x3000 ? 1 : c == '\n' ? 2 : 0; };
    return trimmed_prefix(collapse_runs(text, kind, [](int k) { return k == 1 ? " " : "\n\n"; }), kDescriptionChars);
}

// Replaces each run of three or more ASCII digits with one "#", so a subject hint does not hang on
// one order or invoice number: "Order 48213 part 12" becomes "Order # part 12". Working on bytes
// is fine because UTF-8 multi-byte characters contain no ASCII digits.
std::string mask_numbers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j == i) {
            out += text[i++];
            continue;
        }
        if (j - i >= 3)
            out += '#';
        else
            out.append(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::optional<std::string> resolve_label(const json& value, const std::vector<FeedbackLabel>& labels) {
    if (!value.is_string()) return std::nullopt;
    return labels::ai_map::resolve_key(catalog_of(labels), value.get_ref<const std::string&>());
}

// Accepts a rule number in the forms JSON may give it: 3, 3.0 and "3" all yield 3. Negative,
// fractional and non-digit values give none, as does an empty string.
std::optional<std::uint64_t> conflict_id(const json& value) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0) return std::nullopt;
        return static_cast<std::uint64_t>(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || d < 0 || std::trunc(d) != d) return std::nullopt;
        // The bound is 2 to the power of 64, the first double that no longer fits. Casting it or
        // anything larger would be undefined behaviour, so such values become the maximum instead.
        if (d >= 18446744073709551616.0) return kMax;
        return static_cast<std::uint64_t>(d);
    }
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::uint64_t n = 0;
        for (char c : s) {
            const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, since unsigned overflow would wrap silently to another
            // rule's number. With n at 1844674407370955161, a final digit 5 gives exactly kMax and
            // passes, while 6 is refused.
            if (n > (kMax - digit) / 10) return std::nullopt;
            n = n * 10 + digit;
        }
        return n;
    }
    return std::nullopt;
}

// Compares with white space removed entirely, not merely collapsed, so "a b" equals "ab". Case and
// punctuation still count.
bool same_text(std::string_view a, std::string_view b) {
    const auto squeezed = [](std::string_view t) {
        std::string out;
        for (std::size_t i = 0; i < t.size();) {
            auto [c, n] = util::next_char(t, i);
            if (!util::is_space(c)) out.append(t.substr(i, n));
            i += n;
        }
        return out;
    };
    return squeezed(a) == squeezed(b);
}

// The action types are chosen so that handling_of_action maps them back: "fyi" to "skip" and
// "action_required" to "handle". For scope "any" the sender domain is left unset by read_handling.
std::optional<guidance::content::Example> example_of_proposal(const HandlingProposal& p) {
    return guidance::content::read_one_example(json{{"sender_domain", p.sender_domain},
                                                    {"subject", p.subject_hint},
                                                    {"action_type", p.handling == "skip" ? "fyi" : "action_required"},
                                                    {"note", p.rule}});
}

// An absent or empty baseVersionId reads as none, which matches only when the Context has no
// guidance version either.
bool same_rules_version(const json& value, const Context& context) {
    return base_version_of(value) == context.guidance_version_id;
}

// True when the page's "original" for each rewrite equals the description that rewrite now
// replaces. If the page was shown "Bills" and the label has since become "Bills and receipts", the
// texts differ and the result is false. The comparison is exact, unlike same_text.
bool same_label_rules(const json& value, const std::vector<Rewrite>& rewrites, const std::vector<FeedbackLabel>& labels) {
    // one walk of what the page sent finds, for every rewrite, the first
    // object naming its label, and stops once each has one
    std::vector<const json*> match(rewrites.size(), nullptr);
    // Counts down to 0 as rewrites find their entry; an entry that comes later for the same label
    // is ignored, even if its original would match.
    std::size_t unmatched = rewrites.size();
    bool sent = false;
    const auto& list = api::http::member_or_null(value, "rewrites");
    if (list.is_array()) {
        const auto catalog = index_of(labels);
        for (const auto& e : list) {
            if (!e.is_object()) continue;
            // Set before the label is resolved, so an object naming an unknown label still counts
            // as sent.
            sent = true;
            if (unmatched == 0) break;
            const auto key = resolve_in(label_ref(e), catalog);
            if (!key) continue;
            for (std::size_t i = 0; i < rewrites.size(); ++i)
                if (!match[i] && rewrites[i].label_key == *key) {
                    match[i] = &e;
                    --unmatched;
                }
        }
    }
    // With no objects sent there is nothing to compare, so the check passes only if there are no
    // rewrites to apply.
    if (!sent) return rewrites.empty();
    for (std::size_t i = 0; i < rewrites.size(); ++i) {
        if (!match[i]) return false;
        const auto* original = api::http::text_member(*match[i], "original");
        if (!original || *original != rewrites[i].original) return false;
    }
    return true;
}

// The code is the same in both languages, so a caller can recognise this case without reading the
// text.
Error rules_changed(std::string_view lang) {
    return Error(409, Pair{"规则刚变过，请回到聊天重新确认",
                           "The rules just changed. Please go back to the chat and confirm again."}
                          .in(lang))
        .with_code("rules_changed");
}

// A shallow merge in which `value` wins: {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}, and
// nested objects are replaced whole. A non-object `object` starts out empty, and a non-object
// `value` adds nothing.
json merged(json object, const json& value) {
    if (!object.is_object()) object = json::object();
    if (value.is_object())
        for (const auto& [k, v] : value.items()) object[k] = v;
    return object;
}

}  // namespace tidepost::feedback

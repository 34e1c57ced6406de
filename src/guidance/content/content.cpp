/*
 * Converts guidance between JSON and the Content value, with two readers of different temper.
 * read_content takes a stored version and drops or cuts what it cannot use, so it always yields a
 * value; read_one_example takes page input and refuses it as a whole at the first unacceptable
 * field. Both pass texts through clean_text, domains through normalize_domain and options through
 * known, so what they return follows the same rules. example_key then identifies an example by its
 * content for comparison elsewhere.
 */
#include "guidance/content/content.hpp"

#include "core/util.hpp"
#include "guidance/content/text.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::guidance::content {

using nlohmann::json;
namespace util = core::util;

namespace {

// Gives a reference to a shared null when the value is no object or lacks the name, so callers can
// chain lookups without checking each level. The null is static because the reference outlives the
// call; otherwise the reference points into `object`, which must stay alive while it is used.
const json& member(const json& object, const char* name) {
    static const json missing;
    if (!object.is_object()) return missing;
    auto it = object.find(name);
    return it == object.end() ? missing : *it;
}

// Missing, null, or a text.
bool absent_or_text(const json& v) { return v.is_null() || v.is_string(); }

std::optional<SenderNote> read_sender_note(const json& item) {
    const auto& domain = member(item, "domain");
    if (!domain.is_string()) return std::nullopt;
    auto normalised = normalize_domain(domain.get_ref<const std::string&>());
    auto note = clean_text(member(item, "note"), kSenderNoteLimit);
    // Checked after cleaning, so a note made up of white space or control characters alone counts
    // as empty and the item is dropped.
    if (!normalised || note.empty()) return std::nullopt;
    return SenderNote{std::move(*normalised), std::move(note)};
}

std::optional<Example> read_stored_example(const json& item) {
    if (!item.is_object()) return std::nullopt;
    Example e;
    // A domain that cannot be normalised leaves the field empty, which means any sender;
    // read_one_example refuses such a domain instead.
    if (const auto& d = member(item, "sender_domain"); d.is_string())
        e.sender_domain = normalize_domain(d.get_ref<const std::string&>()).value_or("");
    e.subject = clean_text(member(item, "subject"), kExampleSubjectLimit);
    const auto& expected = member(item, "expected");  // a non-object reads as all missing
    // An unknown option value reads as absent and does not reject the example by itself; only the
    // check below, once all fields are read, can drop it.
    e.action_type = known(kActionTypes, member(expected, "action_type"));
    e.importance = known(kImportances, member(expected, "importance"));
    e.note = clean_text(member(expected, "note"), kExampleNoteLimit);
    if (const auto& s = member(item, "source_suggestion_id"); s.is_string() && !s.get_ref<const std::string&>().empty())
        e.source_suggestion_id = util::char_prefix(s.get_ref<const std::string&>(), 64);
    if (!e.action_type && !e.importance && e.note.empty()) return std::nullopt;
    return e;
}

// An option of page input: missing, null or "" is absent (true, none);
// anything else must be one of the table's values exactly.
std::optional<std::optional<std::string>> page_option(OptionTable table, const json& v) {
    // The typed empty optional matters: it fills the outer optional with an absent option, whereas
    // std::nullopt would leave the outer one empty, which means refused.
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return std::optional<std::string>{};
    auto value = known(table, v);
    if (!value) return std::nullopt;
    return value;
}

}  // namespace

json Example::to_json() const {
    json expected = {{"note", note}};
    // An absent option is left out of the object and not written as null, while the note is
    // written even when empty.
    if (action_type) expected["action_type"] = *action_type;
    if (importance) expected["importance"] = *importance;
    json out = {{"sender_domain", sender_domain}, {"subject", subject}, {"expected", std::move(expected)}};
    if (source_suggestion_id) out["source_suggestion_id"] = *source_suggestion_id;
    return out;
}

json Content::to_json() const {
    json notes = json::array();
    for (const auto& n : sender_notes) notes.push_back({{"domain", n.domain}, {"note", n.note}});
    // The qualified content::to_json is needed because the member function of the same name hides
    // the free function for example lists.
    return {{"background", background},
            {"sender_notes", std::move(notes)},
            {"strict_prefs", strict_prefs},
            {"examples", content::to_json(examples)}};
}

Content Content::with_examples(Examples list) const {
    Content copy = *this;
    copy.examples = std::move(list);
    return copy;
}

bool Content::empty() const {
    return background.empty() && sender_notes.empty() && strict_prefs.empty() && examples.empty();
}

Content read_content(const json& value) {
    Content c;
    if (!value.is_object()) return c;
    if (const auto& notes = member(value, "sender_notes"); notes.is_array()) {
        for (const auto& item : notes) {
            // The limit counts kept notes, not items seen, so unusable items take no place: if the
            // first 3 of 60 are unusable, items 4 to 53 are kept. The examples below follow the
            // same rule with their own limit.
            if (c.sender_notes.size() >= kSenderNotesLimit) break;
            if (auto note = read_sender_note(item)) c.sender_notes.push_back(std::move(*note));
        }
    }
    if (const auto& examples = member(value, "examples"); examples.is_array()) {
        for (const auto& item : examples) {
            if (c.examples.size() >= kExamplesLimit) break;
            if (auto e = read_stored_example(item)) c.examples.push_back(std::move(*e));
        }
    }
    // Read with the larger legacy limit, so a stored background of 1500 characters comes through
    // whole although the limit for saving is 1000.
    c.background = clean_text(member(value, "background"), kLegacyBackgroundLimit);
    c.strict_prefs = clean_text(member(value, "strict_prefs"), kStrictPrefsLimit);
    return c;
}

std::optional<Example> read_one_example(const json& value) {
    Example e;
    // A missing, blank or non-text domain means any sender. Text that is not blank must normalise,
    // else the whole example is refused, so a mistyped domain does not widen the example to all
    // mail.
    if (const auto& d = member(value, "sender_domain"); d.is_string() && !util::trim(d.get_ref<const std::string&>()).empty()) {
        auto normalised = normalize_domain(d.get_ref<const std::string&>());
        if (!normalised) return std::nullopt;
        e.sender_domain = std::move(*normalised);
    }
    const auto& subject = member(value, "subject");
    if (!absent_or_text(subject)) return std::nullopt;
    // Cleaned without a cut so that the length can be judged afterwards: 205 characters of which 5
    // are trailing spaces become 200 and pass, while 201 after cleaning are refused. The note
    // below is treated the same way.
    e.subject = clean_text(subject, kNoLimit);
    if (util::char_length(e.subject) > kExampleSubjectLimit) return std::nullopt;
    auto action = page_option(kActionTypes, member(value, "action_type"));
    auto importance = page_option(kImportances, member(value, "importance"));
    // These test the outer optionals, so an option left blank on the page passes and only an
    // unknown value is refused.
    if (!action || !importance) return std::nullopt;
    e.action_type = std::move(*action);
    e.importance = std::move(*importance);
    const auto& note = member(value, "note");
    if (!absent_or_text(note)) return std::nullopt;
    e.note = clean_text(note, kNoLimit);
    if (util::char_length(e.note) > kExampleNoteLimit) return std::nullopt;
    // An example needs at least one expectation or a note, the same condition the stored reader
    // applies.
    if (!e.action_type && !e.importance && e.note.empty()) return std::nullopt;
    return e;
}

// Cleaning removes U+0001, so in cleaned texts the separator cannot occur and neighbouring fields
// cannot run together into the same key. source_suggestion_id takes no part: examples that differ
// only there are duplicates. The trims also even out white space that a cut in clean_text may
// leave at the end.
std::string example_key(const Example& e) {
    std::string key = util::lower_full(util::trim(e.sender_domain));
    key += '\x01';
    key += util::trim(e.subject);
    key += '\x01';
    key += e.action_type.value_or("");
    key += '\x01';
    key += e.importance.value_or("");
    key += '\x01';
    key += util::trim(e.note);
    return key;
}

// Compares exactly, without trimming or folding case: "high" is found, "High" is not.
std::optional<std::string> known(OptionTable table, const json& value) {
    if (!value.is_string()) return std::nullopt;
    for (const auto& o : table)
        if (o.value == value.get_ref<const std::string&>()) return std::string(o.value);
    return std::nullopt;
}

std::string name_of(OptionTable table, std::string_view value) {
    for (const auto& o : table)
        if (o.value == value) return std::string(o.label);
    return {};
}

json options(OptionTable table) {
    json out = json::array();
    for (const auto& o : table) out.push_back({{"value", o.value}, {"label", o.label}});
    return out;
}
json importance_options() { return options(kImportances); }
json action_type_options() { return options(kActionTypes); }

json limits() {
    return {{"background", kBackgroundLimit},
            {"legacyBackground", kLegacyBackgroundLimit},
            {"senderNotes", kSenderNotesLimit},
            {"senderNote", kSenderNoteLimit},
            {"strictPrefs", kStrictPrefsLimit},
            {"examples", kExamplesLimit},
            {"exampleSubject", kExampleSubjectLimit},
            {"exampleNote", kExampleNoteLimit},
            {"injectedExamples", kInjectedExamplesLimit},
            {"injectionTotal", kInjectionTotalLimit}};
}

// The count is capped at the list's size, since an iterator past the end would be invalid; a
// larger `n` gives the whole list.
Examples first_examples(const Examples& examples, std::size_t n) {
    return Examples(examples.begin(), examples.begin() + static_cast<std::ptrdiff_t>(std::min(n, examples.size())));
}

// Only concatenates: duplicates across the lists stay in.
Examples joined(const std::vector<Examples>& lists) {
    Examples out;
    for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
    return out;
}

json to_json(const Examples& examples) {
    json out = json::array();
    for (const auto& e : examples) out.push_back(e.to_json());
    return out;
}

std::vector<std::string> example_keys(const Examples& examples) {
    std::vector<std::string> keys;
    // One place more than needed here, for the key the overload below may append.
    keys.reserve(examples.size() + 1);
    // One key for each example, duplicates included, so key i belongs to example i.
    for (const auto& e : examples) keys.push_back(example_key(e));
    return keys;
}

std::vector<std::string> example_keys(const Examples& examples, const std::optional<Example>& extra) {
    auto keys = example_keys(examples);
    if (extra) keys.push_back(example_key(*extra));
    return keys;
}

}  // namespace tidepost::guidance::content

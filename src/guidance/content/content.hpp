// A team's AI guidance as one value: the business background, notes about
// sender domains, strict preferences and examples of mail judged wrongly
// before. Reads the stored form of a guidance version (leniently: what
// cannot be used is left out, long texts are cut) and one example from the
// guidance page (strictly: refused rather than cut), writes the stored
// form, gives the duplicate key of an example, the option tables of the
// expected action type and importance, and the limits the page shows.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::guidance::content {

// One option of an option table: the stored value and its (Chinese) label.
struct Option {
    std::string_view value;
    std::string_view label;
};
using OptionTable = std::span<const Option>;

inline constexpr std::array<Option, 4> kActionTypes = {{
    {"reply_required", "需回信"},
    {"action_required", "需内部动作"},
    {"fyi", "仅知会"},
    {"noise", "营销与自动通知"},
}};
inline constexpr std::array<Option, 4> kImportances = {{
    {"urgent", "紧急"},
    {"high", "重要"},
    {"medium", "普通"},
    {"low", "低"},
}};

// Limits in characters and counts.
inline constexpr std::size_t kBackgroundLimit = 1000;        // when saved
inline constexpr std::size_t kLegacyBackgroundLimit = 2000;  // when read
inline constexpr std::size_t kSenderNotesLimit = 50;
inline constexpr std::size_t kSenderNoteLimit = 300;
inline constexpr std::size_t kStrictPrefsLimit = 500;
inline constexpr std::size_t kExamplesLimit = 20;
inline constexpr std::size_t kExampleSubjectLimit = 200;
inline constexpr std::size_t kExampleNoteLimit = 300;
inline constexpr std::size_t kInjectedExamplesLimit = 5;
inline constexpr std::size_t kInjectionTotalLimit = 3000;

// A note about mail from one sender domain (always a normalised domain).
struct SenderNote {
    std::string domain;
    std::string note;
    bool operator==(const SenderNote&) const = default;
};

// One example. A read example always has an action type, an importance or
// a non-empty note.
struct Example {
    std::string sender_domain;  // empty: any sender
    std::string subject;
    std::optional<std::string> action_type;
    std::optional<std::string> importance;
    std::string note;
    std::optional<std::string> source_suggestion_id;  // never from page input

    // {"sender_domain", "subject", "expected": {"action_type"?, "importance"?,
    // "note"}, "source_suggestion_id"?}, fields as they are.
    nlohmann::json to_json() const;
    bool operator==(const Example&) const = default;
};
using Examples = std::vector<Example>;

struct Content {
    std::string background;
    std::vector<SenderNote> sender_notes;
    std::string strict_prefs;
    Examples examples;

    // The stored form {"background", "sender_notes": [{"domain", "note"}],
    // "strict_prefs", "examples": [...]}, fields as they are.
    nlohmann::json to_json() const;
    // A copy whose examples are `examples`, unchecked.
    Content with_examples(Examples examples) const;
    // No texts and no list items: a team without guidance.
    bool empty() const;
    bool operator==(const Content&) const = default;
};

// The stored `content` of a guidance version; anything but an object gives
// the empty content. Never fails.
Content read_content(const nlohmann::json& value);

// One example in the page's flat form {"sender_domain", "subject",
// "action_type", "importance", "note"}; none when it is refused.
std::optional<Example> read_one_example(const nlohmann::json& value);

// The duplicate key: the sender domain trimmed and lower-cased, the subject
// trimmed, the action type, the importance and the note trimmed, joined by
// U+0001.
std::string example_key(const Example& example);

// The table's value equal to a JSON text, or none.
std::optional<std::string> known(OptionTable table, const nlohmann::json& value);
// The label of a value, or the empty text when the table lacks it.
std::string name_of(OptionTable table, std::string_view value);
// [{"value", "label"}] in table order.
nlohmann::json options(OptionTable table);
nlohmann::json importance_options();
nlohmann::json action_type_options();
// The ten limits the guidance page receives, keyed in camel case.
nlohmann::json limits();

// ---- lists of examples, each in list order ----
Examples first_examples(const Examples& examples, std::size_t n);
Examples joined(const std::vector<Examples>& lists);
nlohmann::json to_json(const Examples& examples);
std::vector<std::string> example_keys(const Examples& examples);
// The keys of the list, then the key of `extra` when given.
std::vector<std::string> example_keys(const Examples& examples, const std::optional<Example>& extra);

}  // namespace tidepost::guidance::content

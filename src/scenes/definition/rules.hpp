// The small rules a custom plug-in's definition is read with: cleaning a
// line of text, the canonical form of a sender domain and the personal
// mailbox domains, the sender addresses and sample senders worth keeping,
// reminder days, template placeholders, the money test and the default
// highlight. The validator (validate.hpp) and drafting build on them; the
// script kit carries twins of the same rules (kit/src/scenes/definition.ts).
//
// Everything here is a pure function of its arguments, linear in its input.
// Lengths count Unicode characters (code points); nothing is cut inside a
// UTF-8 sequence. The patterns are the program's own, compiled once; text
// from a definition is only ever their subject.
#pragma once

#include "core/pattern.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tidepost::scenes::definition {

// The fixed patterns. A field name and a placeholder key: an ASCII letter
// and up to 39 ASCII letters and digits.
const core::pattern::Pattern& FIELD_KEY();    // ^[a-zA-Z][a-zA-Z0-9]{0,39}$
const core::pattern::Pattern& PLACEHOLDER();  // \{([a-zA-Z][a-zA-Z0-9]{0,39})\}, the key is the group
const core::pattern::Pattern& IPV4();
// The five money patterns: a currency sign, a digit before a Chinese
// currency word, a currency code before a digit, a digit before a currency
// code, digits grouped by commas.
const std::vector<const core::pattern::Pattern*>& MONEY();
const core::pattern::Pattern& NUMBER_RUN();    // [0-9.]+
const core::pattern::Pattern& TWO_DECIMALS();  // ^[0-9]+\.[0-9]{2}$

// A JSON text with every run of Unicode white space made one blank, the
// ends trimmed, then its first `max_chars` characters (without a blank
// the cut leaves at the end); "" for anything that is not a text.
std::string clean_line(const nlohmann::json& value, std::size_t max_chars);
// The same for a text.
std::string clean_text(std::string_view text, std::size_t max_chars);

// The text elements of an array, unchanged and in order; none for anything else.
std::vector<std::string> strings(const nlohmann::json& value);
// Full Unicode lower case (ICU's root locale); ASCII text is lowered
// without the case mapper, which costs far more than such a text.
std::string lower(std::string_view text);

// The non-empty texts, each at its first occurrence only, in order.
std::vector<std::string> unique_strings(const std::vector<std::string>& texts);

// The canonical form of a domain (trimmed, lower case, no trailing dots,
// dot-separated labels of 1 to 63 characters from "a-z0-9-"), or none for
// an IPv4 address, a text without a dot, or one holding "*", "/" or "@".
std::optional<std::string> normalize_domain(std::string_view text);
// One of the personal mailbox domains, or a subdomain of one.
bool is_public_domain(std::string_view text);
// The personal mailbox domains, as the data file lists them.
const std::vector<std::string_view>& public_domains();

// The domains of address texts (bare domains, addresses, or a name followed
// by an address in angle brackets), each once, in order of first sight.
struct Domains {
    std::vector<std::string> company;
    std::vector<std::string> personal;
};
Domains extract_domains(const std::vector<std::string>& texts);

// The trimmed texts that have a company domain, each once ignoring letter
// case (the first one kept as written), at most 200.
std::vector<std::string> keep_sender_addresses(const std::vector<std::string>& texts);

// A sender as typed or as read from a definition: an address text (a bare
// address, or a display name followed by the address in angle brackets)
// and a display name when one is known.
struct SenderPair {
    std::string address;
    std::optional<std::string> name;

    bool operator==(const SenderPair&) const = default;
};
// One pair per typed text; the name is what stands before the angle
// brackets, without the double quotes around it when they enclose one line.
std::vector<SenderPair> typed_senders(const std::vector<std::string>& texts);
// The sample senders worth keeping, as definition members
// {"address": lower-case bare address, "name": text or null}: addresses at a
// company domain, a repeated address only with a new name, at most 10.
nlohmann::json sample_senders(const std::vector<SenderPair>& pairs);
// The words of a name joined by one blank, in full Unicode lower case; ""
// for no name.
std::string sender_name_key(const std::optional<std::string>& name);

// The reminder days of a "daysBefore" value: distinct integers 0 to 30, in
// order (a day named twice, as 0 and as a blank, is kept once); a blank
// text counts as 0; decimal texts with an exponent read.
std::vector<int> reminder_days(const nlohmann::json& value);

// The first placeholder key of `template_text` that is neither "name" nor
// one of `field_names`; none when every key is known.
std::optional<std::string> unknown_placeholder(std::string_view template_text,
                                               const std::unordered_set<std::string>& field_names);

// Whether the text mentions an amount of money.
bool contains_money(std::string_view text);

// The fields shown prominently when a definition names none: the main text
// field followed by the date and money fields, or else two other fields.
// `fields` are definition field objects.
std::vector<std::string> default_highlight(const nlohmann::json& fields);

// The limits of a definition.
inline constexpr std::size_t kMaxDomains = 200;
inline constexpr std::size_t kMaxSenderAddresses = 200;
inline constexpr std::size_t kMaxSenders = 10;
inline constexpr std::size_t kMaxSampleEmailIds = 10;
inline constexpr std::size_t kMaxKeywords = 30;
inline constexpr std::size_t kMaxFields = 12;
inline constexpr std::size_t kMaxReminderDays = 5;
inline constexpr int kMaxReminderDay = 30;

}  // namespace tidepost::scenes::definition

// The conditions of an auto no-action rule, the one definition the rules
// API and screening share: four lists (whole sender addresses, sender
// domains, label keys, subject keywords), how they are read from any JSON
// value, their stored form, and the test of one e-mail against them (every
// non-empty kind must hold through one of its values; no kind, no match).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::labels::rules {

struct Conditions {
    std::vector<std::string> sender_addresses;
    std::vector<std::string> sender_domains;  // without leading "@"
    std::vector<std::string> labels;
    std::vector<std::string> subject_keywords;

    // The most entries of one list.
    static constexpr std::size_t kMaxEntries = 100;

    // Reads the four lists ("senderAddresses", "senderDomains", "labels",
    // "subjectKeywords") from any value; never fails: missing or mistyped
    // parts read as empty lists.
    static Conditions from_value(const nlohmann::json& value);
    // The stored form: an object with exactly the four keys.
    nlohmann::json to_value() const;

    bool empty() const;
    // Whether an e-mail with this sender, subject and label keys meets the
    // conditions; compared trimmed and lower-cased.
    bool matches(std::string_view sender, std::string_view subject, const std::vector<std::string>& label_keys) const;
};

}  // namespace tidepost::labels::rules

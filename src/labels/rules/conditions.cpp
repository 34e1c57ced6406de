/*
 * Reads four loosely typed JSON lists into a bounded struct and tests e-mails against them.
 * Entries keep their letter case when read and stored; trimming and lower-casing for comparison
 * happen inside matches, on both sides. Each non-empty list there can only veto, so the order of
 * the tests affects cost, not the result.
 */
#include "labels/rules/conditions.hpp"

#include "core/util.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::labels::rules {

namespace {

using nlohmann::json;

std::vector<std::string> read_list(const json& value, const char* key) {
    // A const json must not be indexed with a key it lacks, so the contains test comes first and
    // null stands in.
    auto list = catalog::string_list(value.is_object() && value.contains(key) ? value[key] : json());
    // Entries past the limit are dropped without an error: of 130, the first 100 stay.
    if (list.size() > Conditions::kMaxEntries) list.resize(Conditions::kMaxEntries);
    return list;
}

std::string fold(std::string_view text) { return core::util::lower_full(core::util::trim(text)); }

// Some entry, folded, equals the folded value.
bool any_equal(const std::vector<std::string>& entries, const std::string& folded) {
    return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return fold(e) == folded; });
}

}  // namespace

Conditions Conditions::from_value(const json& value) {
    Conditions c;
    c.sender_addresses = read_list(value, "senderAddresses");
    c.sender_domains = read_list(value, "senderDomains");
    // "@@a.com" becomes "a.com"; an entry of nothing but "@" finds npos, is cut to its full size
    // and stays as an empty string.
    for (auto& d : c.sender_domains) d.erase(0, std::min(d.find_first_not_of('@'), d.size()));
    c.labels = read_list(value, "labels");
    c.subject_keywords = read_list(value, "subjectKeywords");
    return c;
}

json Conditions::to_value() const {
    return {{"senderAddresses", sender_addresses}, {"senderDomains", sender_domains}, {"labels", labels}, {"subjectKeywords", subject_keywords}};
}

bool Conditions::empty() const {
    return sender_addresses.empty() && sender_domains.empty() && labels.empty() && subject_keywords.empty();
}

bool Conditions::matches(std::string_view sender, std::string_view subject, const std::vector<std::string>& label_keys) const {
    // Without this, a rule with no conditions would skip all four tests and match every e-mail.
    if (empty()) return false;
    const std::string s = fold(sender);
    if (!sender_addresses.empty() && !any_equal(sender_addresses, s)) return false;
    if (!sender_domains.empty()) {
        const auto at = s.rfind('@');
        const std::string domain = at == std::string::npos ? s : s.substr(at + 1);
        if (!any_equal(sender_domains, domain)) return false;
    }
    if (!labels.empty()) {
        bool held = std::any_of(label_keys.begin(), label_keys.end(), [&](const std::string& k) { return any_equal(labels, fold(k)); });
        if (!held) return false;
    }
    if (!subject_keywords.empty()) {
        const std::string t = fold(subject);
        // Keywords match anywhere in the subject, inside words too: "art" is found in "Party".
        bool held = std::any_of(subject_keywords.begin(), subject_keywords.end(),
                                [&](const std::string& k) { return t.find(fold(k)) != std::string::npos; });
        if (!held) return false;
    }
    return true;
}

}  // namespace tidepost::labels::rules

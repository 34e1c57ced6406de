/*
 * Turns loosely typed definition input into canonical values and answers yes-or-no questions about
 * texts. Address texts pass through angle_address, after_last_at and normalize_domain, and
 * is_public_domain then sorts them into company and personal; keep_sender_addresses and
 * sample_senders use that sorting as their filter. Unusable list elements are dropped without a
 * report, so a caller has to judge the result by what is left. The shared state is function-local
 * statics, built at first use and const afterwards.
 */
#include "scenes/definition/rules.hpp"

#include "core/util.hpp"
#include "public_domains.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <unordered_map>

namespace tidepost::scenes::definition {

using core::pattern::Pattern;
using nlohmann::json;
namespace util = core::util;

namespace {

constexpr std::string_view kCodes = "CNY|RMB|USD|HKD|EUR|GBP|JPY|KRW|SGD|AUD|CAD|TWD|MOP|CHF";
// kBefore and kAfter act as word edges: the edge of the text, or one character that is no ASCII
// letter, digit or underscore. That character becomes part of the match, which does no harm while
// the money patterns are only searched for, not cut out.
constexpr std::string_view kBefore = "(?:^|[^A-Za-z0-9_])";
constexpr std::string_view kAfter = "(?:$|[^A-Za-z0-9_])";

std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

// What lies between the last "<" and a final ">", when the text ends so.
std::string_view angle_address(std::string_view text) {
    if (text.ends_with('>')) {
        auto open = text.rfind('<');
        if (open != std::string_view::npos) return text.substr(open + 1, text.size() - open - 2);
    }
    return text;
}

std::string_view after_last_at(std::string_view text) {
    auto at = text.rfind('@');
    return at == std::string_view::npos ? text : text.substr(at + 1);
}

bool is_line_break(char32_t c) { return c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029; }

// A decimal number text (sign, digits with an optional fraction, an
// optional exponent) as a whole number from 0 to 30; none when it does not
// read, is not whole or lies outside. Exact: no floating point.
std::optional<int> small_whole_number(std::string_view t) {
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    std::string digits;
    // Each digit after the point lowers the scale by one and the exponent is added to it. "1.50e1"
    // gives digits "150" and scale -2 + 1 = -1; moving the trailing zero into the scale leaves
    // "15" and 0, so the result is 15.
    std::int64_t scale = 0;  // the value is digits * 10^scale
    bool any = false;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') digits += t[i++], any = true;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') digits += t[i++], --scale, any = true;
    }
    if (!any) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
        std::int64_t exp = 0;
        bool exp_any = false;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            // Once the exponent has reached 1,000,000,000 further digits are read but not added,
            // so it stays below 10^10 and cannot overflow however long the text is.
            if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
            ++i, exp_any = true;
        }
        if (!exp_any) return std::nullopt;
        scale += exp_negative ? -exp : exp;
    }
    if (i != t.size()) return std::nullopt;
    auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 0;  // zero, whatever its sign or exponent
    // At least one digit other than zero is left here, so the loop that strips trailing zeros
    // stops before `digits` is empty and back() stays valid.
    digits.erase(0, first);
    while (digits.back() == '0') digits.pop_back(), ++scale;
    // Correct only after the trailing zeros have moved into the scale: "2.0" arrives as "20" with
    // scale -1 and is by now "2" with scale 0, a whole number. "-0" has already returned 0 above.
    if (scale < 0 || negative) return std::nullopt;  // a fraction, or below zero
    // Digits plus scale is the length of the number written out: "3e1" gives 1 + 1 = 2 and goes
    // on, "1e2" gives 1 + 2 = 3 and stops. The test also keeps the scale at 1 or less, so the
    // loops below stay short and `value` cannot overflow.
    if (static_cast<std::int64_t>(digits.size()) + scale > 2) return std::nullopt;  // 100 or more
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    for (std::int64_t s = 0; s < scale; ++s) value *= 10;
    return value <= kMaxReminderDay ? std::optional<int>(value) : std::nullopt;
}

// A JSON number as the script world writes it: whole numbers without a
// fraction, others in their shortest form.
std::string number_text(const json& v) {
    if (v.is_number_integer()) return v.dump();
    // dump() would write 5.0 as "5.0"; the detour through an integer gives "5", the same text as
    // the integer 5, so unique_strings sees the two as one.
    double d = v.get<double>();
    // the range first: converting a larger number to an integer is undefined
    if (d > -1e18 && d < 1e18 && d == static_cast<double>(static_cast<std::int64_t>(d)))
        return std::to_string(static_cast<std::int64_t>(d));
    return v.dump();
}

}  // namespace

std::string lower(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return util::lower_full(text);
    return util::ascii_lower(text);
}

const Pattern& FIELD_KEY() {
    static const Pattern p("^[a-zA-Z][a-zA-Z0-9]{0,39}$");
    return p;
}

const Pattern& PLACEHOLDER() {
    static const Pattern p("\\{([a-zA-Z][a-zA-Z0-9]{0,39})\\}");
    return p;
}

const Pattern& IPV4() {
    static const Pattern p("^(?:[0-9]{1,3}\\.){3}[0-9]{1,3}$");
    return p;
}

const std::vector<const Pattern*>& MONEY() {
    static const Pattern sign("[¥￥$€£₩₹]");
    static const Pattern chinese(
        "[0-9]\\s*(?:万|千)?\\s*(?:元|块|美元|美金|港币|港元|欧元|英镑|日元|韩元|人民币|新台币|澳元|加元|新币)");
    // The edge before the code keeps it from matching inside a longer word: "USD 5" matches, "XUSD
    // 5" does not.
    static const Pattern code_first(concat({"(?i)", kBefore, "(?:", kCodes, ")\\s*[0-9]"}));
    // The edge belongs after the code here: "5 USD" matches, "5 USDT" does not.
    static const Pattern code_after(concat({"(?i)[0-9]\\s*(?:", kCodes, ")", kAfter}));
    // Each comma needs three digits behind it: "1,234" matches, "12,34" does not. Nothing anchors
    // the end, so "1,2345" matches too.
    static const Pattern grouped("[0-9]{1,3}(?:,[0-9]{3})+");
    // Holds pointers to the statics above, which is why they must be static: pointers to plain
    // locals would dangle after the first call.
    static const std::vector<const Pattern*> all{&sign, &chinese, &code_first, &code_after, &grouped};
    return all;
}

const Pattern& NUMBER_RUN() {
    static const Pattern p("[0-9.]+");
    return p;
}

const Pattern& TWO_DECIMALS() {
    static const Pattern p("^[0-9]+\\.[0-9]{2}$");
    return p;
}

std::string clean_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    bool pending_blank = false;
    for (std::size_t i = 0; i < text.size() && chars < max_chars;) {
        auto [cp, n] = util::next_char(text, i);
        i += n;
        if (util::is_space(cp)) {
            // Blanks are only noted here and written when a visible character follows. Leading
            // ones are not even noted because `out` is still empty, and trailing ones are never
            // written, so both ends are trimmed without a second pass.
            pending_blank = !out.empty();
            continue;
        }
        // With max_chars 3, "ab cd" becomes "ab": two characters are out, and the blank would take
        // the last place.
        if (pending_blank) {
            // a cut right after a blank would leave it at the end, and the
            // text would not read back the same when cleaned again
            if (chars + 1 >= max_chars) break;
            out += ' ';
            pending_blank = false;
            ++chars;
        }
        util::append_utf8(out, cp);  // an invalid byte was read as U+FFFD
        ++chars;
    }
    return out;
}

std::string clean_line(const json& value, std::size_t max_chars) {
    return value.is_string() ? clean_text(value.get_ref<const std::string&>(), max_chars) : std::string();
}

std::vector<std::string> strings(const json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& v : value)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

std::vector<std::string> unique_strings(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    // The views point into `texts`, which does not change here. Views into `out` would break when
    // the vector grows and moves its strings.
    std::unordered_set<std::string_view> seen;
    for (const auto& t : texts)
        if (!t.empty() && seen.insert(t).second) out.push_back(t);
    return out;
}

std::optional<std::string> normalize_domain(std::string_view text) {
    std::string d = lower(util::trim(text));
    while (!d.empty() && d.back() == '.') d.pop_back();
    if (d.empty() || d.find_first_of("*/@") != std::string::npos || d.find('.') == std::string::npos)
        return std::nullopt;
    if (IPV4().search(d)) return std::nullopt;
    std::size_t label = 0;
    for (char c : d) {
        if (c == '.') {
            // Catches a leading dot and two dots in a row, as in "a..com". The last label needs no
            // such test after the loop, since trailing dots were stripped above.
            if (label == 0) return std::nullopt;
            label = 0;
            continue;
        }
        bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed || ++label > 63) return std::nullopt;  // only ASCII is allowed, so bytes are characters
    }
    return d;
}

const std::vector<std::string_view>& public_domains() {
    static const std::vector<std::string_view> all(generated::kPublicDomains.begin(), generated::kPublicDomains.end());
    return all;
}

// Trailing dots are not stripped here, so "x.com." is not recognised as "x.com"; extract_domains
// and validate_definition pass in the result of normalize_domain, which has none. The list entries
// are compared as they stand.
bool is_public_domain(std::string_view text) {
    std::string d = lower(util::trim(text));
    for (auto p : public_domains()) {
        if (d == p) return true;
        if (d.size() > p.size() && d.ends_with(p) && d[d.size() - p.size() - 1] == '.') return true;
    }
    return false;
}

Domains extract_domains(const std::vector<std::string>& texts) {
    Domains out;
    std::unordered_set<std::string> seen_company, seen_personal;
    for (const auto& raw : texts) {
        std::string_view t = after_last_at(angle_address(util::trim(raw)));
        auto d = normalize_domain(t);
        if (!d) continue;
        if (is_public_domain(*d)) {
            if (seen_personal.insert(*d).second) out.personal.push_back(*d);
        } else if (seen_company.insert(*d).second) {
            out.company.push_back(*d);
        }
    }
    return out;
}

std::vector<std::string> keep_sender_addresses(const std::vector<std::string>& texts) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;  // lower case
    for (const auto& raw : texts) {
        std::string t(util::trim(raw));
        if (t.empty()) continue;
        std::string key = lower(t);
        if (seen.contains(key)) continue;
        // extract_domains serves as the test for one text: an empty company list means the domain
        // is either malformed or a personal one. The key is recorded only after this.
        if (extract_domains({t}).company.empty()) continue;
        seen.insert(std::move(key));
        kept.push_back(std::move(t));
        // Addresses beyond the limit are left out silently; the caller gets no sign of the cut.
        if (kept.size() >= kMaxSenderAddresses) break;
    }
    return kept;
}

std::vector<SenderPair> typed_senders(const std::vector<std::string>& texts) {
    std::vector<SenderPair> out;
    out.reserve(texts.size());
    for (const auto& raw : texts) {
        std::string_view t = util::trim(raw);
        // The address keeps the whole typed text, name and brackets included; sample_senders takes
        // the bare address out of it later.
        SenderPair pair{std::string(t), std::nullopt};
        auto open = t.rfind('<');
        if (t.ends_with('>') && open != std::string_view::npos && open != 0) {
            std::string_view name = util::trim(t.substr(0, open));
            // A lone quote is first and last character at once; the size test keeps it as a name.
            // Quotes around nothing become an empty name, which is not stored.
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                bool one_line = true;
                for (std::size_t i = 0; i < name.size() && one_line;) {
                    auto [cp, n] = util::next_char(name, i);
                    one_line = !is_line_break(cp);
                    i += n;
                }
                if (one_line) name = name.substr(1, name.size() - 2);
            }
            if (!name.empty()) pair.name = std::string(name);
        }
        out.push_back(std::move(pair));
    }
    return out;
}

std::string sender_name_key(const std::optional<std::string>& name) {
    if (!name) return "";
    return lower(clean_text(*name, SIZE_MAX));
}

json sample_senders(const std::vector<SenderPair>& pairs) {
    json out = json::array();
    // address -> the name keys kept for it ("" for a sender without a name)
    std::unordered_map<std::string, std::unordered_set<std::string>> kept;
    for (const auto& pair : pairs) {
        std::string address = lower(util::trim(angle_address(util::trim(pair.address))));
        // extract_domains also accepts a bare domain such as "b.co", so the "@" has to be asked
        // for separately.
        if (address.find('@') == std::string::npos) continue;
        if (extract_domains({address}).company.empty()) continue;
        std::optional<std::string> name;
        // The name is cut to 80 characters before its key is made, so two names that differ only
        // after that count as the same. A name of blanks alone becomes no name.
        if (pair.name)
            if (auto n = clean_text(*pair.name, 80); !n.empty()) name = std::move(n);
        std::string key = sender_name_key(name);
        // A sender without a name is kept only while its address is new; one with a name also when
        // that name is new for the address. For one address, no name, then "Bob", then "BOB" gives
        // two entries.
        if (auto it = kept.find(address); it != kept.end() && (!name || it->second.contains(key))) continue;
        // Must follow the test above: operator[] creates the entry for an address, and one made
        // earlier would turn away its first nameless sender.
        kept[address].insert(std::move(key));
        out.push_back(json{{"address", address}, {"name", name ? json(*name) : json(nullptr)}});
        if (out.size() >= kMaxSenders) break;
    }
    return out;
}

std::vector<int> reminder_days(const json& value) {
    std::vector<int> days;
    if (!value.is_array()) return days;
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& v : value) {
        if (v.is_number()) texts.push_back(number_text(v));
        else if (v.is_string()) texts.push_back(v.get<std::string>());
        else texts.emplace_back("x");  // reads as no number
    }
    // A day already kept is not kept again: a blank and "0" are both day 0,
    // and a reminder list that names a day twice would not read back the same.
    bool kept[kMaxReminderDay + 1] = {};
    // unique_strings drops the empty text, so the zero case below is reached by texts of white
    // space. [" ", 7, "7.0", "x"] gives 0 and 7: "7.0" reads as 7, which is already kept, and "x"
    // does not read.
    for (const auto& text : unique_strings(texts)) {
        std::string_view t = util::trim(text);
        auto n = t.empty() ? std::optional<int>(0) : small_whole_number(t);
        // small_whole_number returns 0 to 30 or none, which keeps the index inside the 31 flags.
        if (n && !kept[*n]) {
            kept[*n] = true;
            days.push_back(*n);
        }
    }
    return days;
}

std::optional<std::string> unknown_placeholder(std::string_view template_text,
                                               const std::unordered_set<std::string>& field_names) {
    std::optional<std::string> bad;
    PLACEHOLDER().for_each(template_text, [&](const core::pattern::Match& m) {
        // Returning true goes on to the next placeholder, false ends the walk at the first unknown
        // key. Braces that do not fit the pattern, such as "{a b}", are no placeholder and are not
        // reported.
        if (m.group == "name" || field_names.contains(std::string(m.group))) return true;
        bad = std::string(m.group);
        return false;
    });
    return bad;
}

bool contains_money(std::string_view text) {
    for (const auto* p : MONEY())
        if (p->search(text)) return true;
    bool found = false;
    // Digits and dots are taken as one run, so that a dotted date is not read as an amount:
    // "12.50" has the form of two decimals, "2024.05.12" is a single run and fails.
    NUMBER_RUN().for_each(text, [&](const core::pattern::Match& m) {
        found = TWO_DECIMALS().search(m.text);
        return !found;
    });
    return found;
}

std::vector<std::string> default_highlight(const json& fields) {
    std::vector<std::string> out;
    if (!fields.is_array()) return out;
    auto text = [](const json& f, const char* member) -> std::string {
        if (!f.is_object()) return "";
        auto it = f.find(member);
        return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A field named "title" is the main field wherever it stands and whatever its type; otherwise
    // the first field of type "text" is. There may be none.
    std::optional<std::string> main;
    for (const auto& f : fields)
        if (text(f, "name") == "title") main = "title";
    if (!main)
        for (const auto& f : fields)
            if (text(f, "type") == "text") {
                main = text(f, "name");
                break;
            }
    std::vector<std::string> typed;
    for (const auto& f : fields)
        if (auto type = text(f, "type"); type == "date" || type == "money") typed.push_back(text(f, "name"));
    if (!typed.empty()) {
        if (main) out.push_back(*main);
        out.insert(out.end(), typed.begin(), typed.end());
        // Removes a repeat that arises when the main field is itself a date or money field, as
        // with a "title" of type "date".
        return unique_strings(out);
    }
    // Reached when there is no date or money field. The main field is then left out: "title",
    // "city", "code", all of type "text", gives "city" and "code".
    for (const auto& f : fields) {
        if (out.size() >= 2) break;
        if (auto name = text(f, "name"); !main || name != *main) out.push_back(std::move(name));
    }
    return out;
}

}  // namespace tidepost::scenes::definition

/*
 * Turns recipient input, typed or JSON, into address lists and writes such lists back as JSON or
 * as one display line. Typed reply text is cut by split and wrapped as {"address"} objects, so
 * valid_addresses filters both forms; has_invalid_address_input walks the same pieces to report
 * the non-empty ones that filter would drop. split_address_input goes its own way: it gathers each
 * accepted form into JSON entries, then sorts them into valid and invalid. Addresses are
 * lower-cased before valid_email judges them.
 */
#include "outgoing/address_input.hpp"

#include "api/http.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::outgoing::send {

namespace {

using core::util::char_prefix;
using core::util::lower_full;
using core::util::trim;

bool has_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, n] = core::util::next_char(text, i);
        if (core::util::is_space(cp)) return true;
        i += n;
    }
    return false;
}

// Splits at "," ";" "，" "；" (and at white space when asked); keeps empty pieces.
std::vector<std::string> split(std::string_view text, bool at_space) {
    // Begins with one empty piece, so back() has a target from the first character on: "a,,b"
    // gives "a", "", "b", and empty text gives one empty piece.
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, n] = core::util::next_char(text, i);
        if (cp == U',' || cp == U';' || cp == U'\uFF0C' || cp == U'\uFF1B' || (at_space && core::util::is_space(cp)))
            pieces.emplace_back();
        else
            pieces.back().append(text.substr(i, n));
        i += n;
    }
    return pieces;
}

}  // namespace

bool valid_email(std::string_view address) {
    // bytes that are no UTF-8 name no address (and could not be written as JSON)
    if (!core::util::utf8_valid(address) || address.find('\0') != std::string_view::npos) return false;
    const auto at = address.find('@');
    if (at == std::string_view::npos) return false;
    if (has_space(address)) return false;
    const auto local = address.substr(0, at);
    const auto domain = address.substr(at + 1);
    if (local.empty()) return false;
    // `at` is the first "@", so a second one can only lie in the domain part.
    if (domain.find('@') != std::string_view::npos) return false;
    const auto dot = domain.find('.');
    // Domain "b.c" has its dot at 1 and size 3 and passes; ".c" stops at dot 0, and "b." because 1
    // + 1 is its size.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == domain.size()) return false;
    return true;
}

std::vector<Address> valid_addresses(const nlohmann::json& list) {
    std::vector<Address> out;
    if (!list.is_array()) return out;
    for (const auto& item : list) {
        const auto* address = api::http::text_member(item, "address");
        if (!address) continue;
        auto lowered = lower_full(trim(*address));
        if (!valid_email(lowered)) continue;
        const auto* name = api::http::text_member(item, "name");
        out.push_back({std::string(name ? trim(*name) : std::string_view()), std::move(lowered)});
    }
    return out;
}

std::vector<Address> parse_address_input(std::string_view text) {
    // Text that parses as JSON but is no array, such as a bare number, goes on to the split below.
    if (auto parsed = api::http::read_json(text); parsed && parsed->is_array()) return valid_addresses(*parsed);
    auto entries = nlohmann::json::array();
    for (auto& piece : split(text, false)) entries.push_back({{"address", std::move(piece)}});
    return valid_addresses(entries);
}

bool has_invalid_address_input(std::string_view text) {
    if (trim(text).starts_with("[")) return false;
    for (const auto& piece : split(text, false)) {
        auto t = trim(piece);
        // A trailing or doubled separator leaves an empty piece, which does not count as an
        // invalid address.
        if (t.empty()) continue;
        if (!valid_email(lower_full(t))) return true;
    }
    return false;
}

SplitAddresses split_address_input(const nlohmann::json& value) {
    std::vector<nlohmann::json> entries;
    if (value.is_string()) {
        const auto t = trim(value.get_ref<const std::string&>());
        std::optional<nlohmann::json> list;
        // Only text with a leading "[" is tried as JSON; when that gives no array, the text is
        // split like typed input.
        if (t.starts_with("[")) list = api::http::read_json(t);
        if (list && list->is_array()) {
            for (auto& e : *list) entries.push_back(std::move(e));
        } else {
            // Splitting at ", " yields an empty piece between the comma and the blank, hence the
            // test before adding.
            for (auto& piece : split(t, true))
                if (!piece.empty()) entries.emplace_back(std::move(piece));
        }
    } else if (value.is_array()) {
        for (const auto& e : value) entries.push_back(e);
    }
    SplitAddresses out;
    for (const auto& e : entries) {
        std::string name, address;
        if (e.is_string()) {
            // A string element is not split again: two addresses with a blank between them stay
            // one entry, which valid_email refuses.
            address = trim(e.get_ref<const std::string&>());
        } else if (e.is_object()) {
            const auto* n = api::http::text_member(e, "name");
            // cut, then trimmed again: a cut may end on a blank
            name = std::string(trim(char_prefix(n ? trim(*n) : std::string_view(), 100)));
            const auto* a = api::http::text_member(e, "address");
            address = a ? trim(*a) : std::string_view();
            if (address.empty()) continue;
        } else {
            continue;
        }
        // The lowered copy is judged and kept, while `address` stays as typed for the invalid
        // list.
        auto lowered = lower_full(address);
        if (valid_email(lowered))
            out.valid.push_back({std::move(name), std::move(lowered)});
        else
            out.invalid.push_back(char_prefix(address, 100));
    }
    return out;
}

nlohmann::json address_list_json(const std::vector<Address>& list) {
    auto out = nlohmann::json::array();
    for (const auto& a : list) out.push_back({{"name", a.name}, {"address", a.address}});
    return out;
}

std::string format_address_list(const std::vector<Address>& list) {
    std::string out;
    for (const auto& a : list) {
        if (!out.empty()) out += "、";
        out += a.name.empty() ? a.address : a.name + " <" + a.address + ">";
    }
    return out;
}

}  // namespace tidepost::outgoing::send

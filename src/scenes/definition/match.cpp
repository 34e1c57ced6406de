/*
 * Tests a sender's domain against a definition's list and fills templates by copying the stretches
 * between placeholders with the values put in their place, using the lower-casing, key pattern and
 * blank clean-up of rules.cpp.
 */
#include "scenes/definition/match.hpp"

#include "core/util.hpp"
#include "scenes/definition/rules.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace tidepost::scenes::definition {

using nlohmann::json;

bool scene_matches(std::string_view sender_address, const json& definition) {
    if (!definition.is_object()) return false;
    auto it = definition.find("domains");
    if (it == definition.end() || !it->is_array() || it->empty()) return false;
    auto at = sender_address.rfind('@');
    if (at == std::string_view::npos) return false;
    std::string domain = lower(core::util::trim(sender_address.substr(at + 1)));
    for (const auto& d : *it) {
        if (!d.is_string()) continue;
        const auto& text = d.get_ref<const std::string&>();
        if (domain == text) return true;
        // The dot test keeps the match on whole labels. For "a.com", "x.a.com" has its dot at
        // index 7 - 5 - 1 = 1 and matches; "ba.com" has "b" at index 0 and does not.
        if (domain.size() > text.size() && domain.ends_with(text) && domain[domain.size() - text.size() - 1] == '.')
            return true;
    }
    return false;
}

std::string apply_template(std::string_view template_text, const json& values) {
    std::string safe = core::util::utf8_lossy(template_text);
    std::string filled;
    filled.reserve(safe.size());
    std::string_view rest = safe;
    PLACEHOLDER().for_each(safe, [&](const core::pattern::Match& m) {
        // The offset is a distance between pointers, so `rest` and the match must view the same
        // buffer: `safe` must not change or move during the walk.
        auto start = static_cast<std::size_t>(m.text.data() - rest.data());
        filled.append(rest.substr(0, start));
        if (values.is_object()) {
            auto it = values.find(std::string(m.group));
            if (it != values.end() && it->is_string()) filled += it->get_ref<const std::string&>();
        }
        rest = rest.substr(start + m.text.size());
        return true;
    });
    filled.append(rest);
    return clean_text(filled, std::numeric_limits<std::size_t>::max());
}

}  // namespace tidepost::scenes::definition

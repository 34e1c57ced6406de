#include "labels/ai_map_keys.hpp"

#include "core/util.hpp"

namespace tidepost::labels::ai_map {

namespace {

using catalog::Label;

const Label& deref(const Label& l) { return l; }
const Label& deref(const Label* l) { return *l; }

template <class List>
std::optional<std::string> resolve_in(const List& labels, std::string_view text) {
    auto t = core::util::trim(text);
    if (t.empty()) return std::nullopt;
    for (const auto& l : labels)
        if (deref(l).key == t) return deref(l).key;
    const auto lowered = core::util::lower_full(t);
    for (const auto& l : labels)
        if (core::util::lower_full(deref(l).name) == lowered) return deref(l).key;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> resolve_key(const catalog::Catalog& labels, std::string_view text) { return resolve_in(labels, text); }
std::optional<std::string> resolve_key(const std::vector<const Label*>& labels, std::string_view text) {
    return resolve_in(labels, text);
}

}  // namespace tidepost::labels::ai_map

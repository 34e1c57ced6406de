/*
 * Finds a label's key from a text in two ways that must agree: a single walk over the list for one
 * text, and an index of two maps for many. Both trim the text, try it as an exact key, and then
 * try it lower-cased as a name. A change to the matching in one has to be made in the other.
 */
#include "labels/ai_map_keys.hpp"

#include "core/util.hpp"

namespace tidepost::labels::ai_map {

namespace {

using catalog::Label;

// The two overloads let one template walk both a list of labels and a list of pointers; the
// pointers must not be null.
const Label& deref(const Label& l) { return l; }
const Label& deref(const Label* l) { return *l; }

// One text, one walk: cheaper than making the maps when the text is a key.
template <class List>
std::optional<std::string> resolve_in(const List& labels, std::string_view text) {
    auto t = core::util::trim(text);
    if (t.empty()) return std::nullopt;
    // All keys are tried before any name, so a text that is one label's key and another's name
    // gives the former.
    for (const auto& l : labels)
        if (deref(l).key == t) return deref(l).key;
    const auto lowered = core::util::lower_full(t);
    for (const auto& l : labels)
        if (core::util::lower_full(deref(l).name) == lowered) return deref(l).key;
    return std::nullopt;
}

}  // namespace

KeyIndex::KeyIndex(const catalog::Catalog& labels) {
    by_key_.reserve(labels.size());
    by_name_.reserve(labels.size());
    for (const auto& l : labels) add(l);
}

KeyIndex::KeyIndex(const std::vector<const catalog::Label*>& labels) {
    by_key_.reserve(labels.size());
    by_name_.reserve(labels.size());
    for (const auto* l : labels) add(*l);
}

void KeyIndex::add(const catalog::Label& label) {
    // emplace keeps the first label of equal keys or names, as the walk in
    // catalogue order did
    by_key_.emplace(label.key, label.key);
    // The map holds copies, so the index does not need the labels once it is built.
    by_name_.emplace(core::util::lower_full(label.name), label.key);
}

std::optional<std::string> KeyIndex::resolve(std::string_view text) const {
    auto t = core::util::trim(text);
    if (t.empty()) return std::nullopt;
    // The map is keyed by `std::string` without a transparent hash, hence the copy of the view.
    if (auto k = by_key_.find(std::string(t)); k != by_key_.end()) return k->second;
    if (auto n = by_name_.find(core::util::lower_full(t)); n != by_name_.end()) return n->second;
    return std::nullopt;
}

std::optional<std::string> resolve_key(const catalog::Catalog& labels, std::string_view text) { return resolve_in(labels, text); }
std::optional<std::string> resolve_key(const std::vector<const Label*>& labels, std::string_view text) {
    return resolve_in(labels, text);
}

}  // namespace tidepost::labels::ai_map

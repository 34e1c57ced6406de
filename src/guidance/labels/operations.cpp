/*
 * Turns loose JSON operations into records of a fixed shape along two paths that share helpers but
 * differ in strictness: the chat path drops what it cannot use, the apply path gives up the whole
 * list. A list for the apply goes through clean_apply_operations and then order_operations, and
 * adjust_scope reads the ordered result. Both paths collect keys and temporary ids from the whole
 * list before judging single operations, so an operation may refer to a label created further
 * down. The two compact functions bring the live catalogue and the page's baseline into one form
 * that can be compared.
 */
#include "guidance/labels/operations.hpp"

#include "api/http.hpp"
#include "core/util.hpp"
#include "screening/label_ai/helpers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::guidance::label_design {

using nlohmann::json;
using screening::label_ai::cut;

namespace {

// Names from the chat may be twice as long as names the apply takes, so one of more than 20
// characters has to be shortened before it can be applied.
constexpr std::size_t kChatNameLimit = 40;
constexpr std::size_t kApplyNameLimit = 20;
constexpr std::size_t kTempIdLimit = 40;
constexpr std::size_t kDescriptionLimit = 500;
constexpr std::size_t kReasonLimit = 200;
constexpr std::size_t kCatalogScan = 80;
constexpr std::size_t kKeyLimit = 60;

constexpr std::string_view kFullWidthComma = "，";

// Every "," and "，" made one blank.
std::string blank_commas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The full-width comma is three bytes in UTF-8 and becomes one blank, so "a，b" shrinks from
    // five bytes to three. Other bytes are copied singly, which keeps multi-byte characters whole,
    // because in UTF-8 the comma's bytes cannot match from the middle of another character.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ',') {
            out += ' ';
            ++i;
        } else if (text.substr(i, kFullWidthComma.size()) == kFullWidthComma) {
            out += ' ';
            i += kFullWidthComma.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool has_comma(std::string_view text) {
    return text.find(',') != std::string_view::npos || text.find(kFullWidthComma) != std::string_view::npos;
}

// Plain ranges instead of the C character functions keep this independent of the locale and reject
// every byte of a non-ASCII character.
bool key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Tells a member that is present with null from an absent one, which at() cannot. For "parentKey"
// in an update the first means "move to the top level" and the second "leave the parent alone".
bool has(const json& object, const char* name) { return object.is_object() && object.contains(name); }

const json& at(const json& object, const char* name) { return api::http::member_or_null(object, name); }

// A non-empty text.
const std::string* filled(const json& value) {
    // The pointer leads into `value` and must not outlive it.
    return value.is_string() && !value.get_ref<const std::string&>().empty() ? &value.get_ref<const std::string&>() : nullptr;
}

std::string reason_of(const json& op) { return cut(api::http::text_or_empty(op, "reason"), kReasonLimit); }

std::string trimmed(const std::string& text) { return std::string(core::util::trim(text)); }

}  // namespace

bool is_palette(const json& value) {
    return value.is_string() &&
           std::find(kPalette.begin(), kPalette.end(), value.get_ref<const std::string&>()) != kPalette.end();
}

std::string proposal_name(std::string_view text) {
    // The second trim is needed because the cut can end just after a blank inside the name.
    return std::string(core::util::trim(cut(blank_commas(text), kApplyNameLimit)));
}

// Here a leading comma uses up one of the 20 characters, because it is turned into a blank after
// the first trim. A comma followed by 20 letters keeps 19 of them, while proposal_name keeps all
// 20.
std::string candidate_name(std::string_view text) {
    return std::string(core::util::trim(core::util::char_prefix(blank_commas(core::util::trim(text)), kApplyNameLimit)));
}

std::string clean_adjust_name(std::string_view text) {
    return core::util::char_prefix(blank_commas(core::util::trim(text)), kChatNameLimit);
}

std::string clean_temp_id(std::string_view text) {
    std::string out;
    for (char c : core::util::trim(text)) {
        // The limit counts kept characters, not those read. "new label#1" gives "newlabel1", and
        // different inputs can meet: "a b" and "ab" both give "ab".
        if (out.size() == kTempIdLimit) break;
        if (key_char(c)) out += c;
    }
    return out;
}

// Works in three passes: take the first 30 objects, gather keys and parents from the catalogue and
// from all taken operations, then check each operation against those sets. Items that are not
// objects do not use up any of the 30 places.
json clean_adjust_operations(const json& operations, const std::vector<json>& reference) {
    json out = json::array();
    if (!operations.is_array()) return out;
    std::vector<const json*> taken;
    for (const auto& op : operations) {
        if (taken.size() == kMaxOperations) break;
        if (op.is_object()) taken.push_back(&op);
    }

    // `all_keys` holds every catalogue key, `top_keys` those without a parent, `top_creates` the
    // cleaned ids of new top-level labels, and `parents_in_use` each parent that a taken operation
    // names. They describe the catalogue before any operation, so an update that moves a label to
    // the top does not make it a valid parent within the same list.
    std::set<std::string> all_keys, top_keys, top_creates, parents_in_use;
    std::set<std::string> parents_in_catalog;  // every text "parentKey" of the catalogue
    for (const auto& entry : reference) {
        const auto* key = api::http::text_member(entry, "key");
        const auto& parent = at(entry, "parentKey");
        if (parent.is_string()) parents_in_catalog.insert(parent.get<std::string>());
        if (!key) continue;
        all_keys.insert(*key);
        if (!filled(parent)) top_keys.insert(*key);
    }
    for (const json* op : taken) {
        const auto& parent = at(*op, "parentKey");
        if (const auto* p = filled(parent)) parents_in_use.insert(*p);
        if (at(*op, "type") == "create" && parent.is_null())
            if (const auto* temp = api::http::text_member(*op, "tempId"))
                if (auto id = clean_temp_id(*temp); !id.empty()) top_creates.insert(std::move(id));
    }
    // A parent must itself be at the top level, which is what holds the depth at two. It is
    // compared as it stands with the cleaned temporary ids, so it has to use the cleaned spelling.
    auto valid_parent = [&](const std::string& p) { return top_keys.contains(p) || top_creates.contains(p); };
    auto childless = [&](const std::string& key) { return !parents_in_catalog.contains(key) && !parents_in_use.contains(key); };

    for (const json* op_ptr : taken) {
        const json& op = *op_ptr;
        const auto reason = reason_of(op);
        const auto& type = at(op, "type");
        if (type == "merge") {
            const auto* source = api::http::text_member(op, "sourceKey");
            const auto* target = api::http::text_member(op, "targetKey");
            if (!source || !target || !all_keys.contains(*source) || !all_keys.contains(*target) || *source == *target)
                continue;
            // Merging away a label with children would leave their parentKey naming a label that
            // is gone. The target is held to the same rule, and children that this list would add
            // count too.
            if (!childless(*source) || !childless(*target)) continue;
            out.push_back({{"id", "merge:" + *source + ":" + *target},
                           {"type", "merge"},
                           {"sourceKey", *source},
                           {"targetKey", *target},
                           {"reason", reason}});
        } else if (type == "update") {
            const auto* key = api::http::text_member(op, "key");
            if (!key || !all_keys.contains(*key)) continue;
            const auto& parent = at(op, "parentKey");
            // Null passes whether "parentKey" is absent or given as null; the two are told apart
            // when the record is filled below.
            if (!parent.is_null() && !(parent.is_string() && valid_parent(parent.get<std::string>()))) continue;
            json record = {{"id", "update:" + *key}, {"type", "update"}, {"key", *key}, {"reason", reason}};
            if (const auto* name = api::http::text_member(op, "name"))
                if (auto cleaned = clean_adjust_name(*name); !cleaned.empty()) record["name"] = std::move(cleaned);
            if (const auto* description = api::http::text_member(op, "description"))
                record["description"] = cut(*description, kDescriptionLimit);
            // A label named as its own parent loses only that change. For a top-level label "a",
            // an update with a new name and parentKey "a" is kept with the name alone.
            if (has(op, "parentKey") && parent != *key) record["parentKey"] = parent;
            if (!record.contains("name") && !record.contains("description") && !record.contains("parentKey")) continue;
            // A label with children in the catalogue cannot become a child, as its children would
            // then be on a third level. The whole update goes, a new name included.
            if (record.contains("parentKey") && record["parentKey"].is_string() && parents_in_catalog.contains(*key))
                continue;
            out.push_back(std::move(record));
        } else if (type == "create") {
            const auto* temp = api::http::text_member(op, "tempId");
            const auto* name = api::http::text_member(op, "name");
            if (!temp || !name) continue;
            auto id = clean_temp_id(*temp);
            auto cleaned = clean_adjust_name(*name);
            if (id.empty() || cleaned.empty()) continue;
            const auto& parent = at(op, "parentKey");
            if (!parent.is_null() && !(parent.is_string() && valid_parent(parent.get<std::string>()))) continue;
            const auto& colour = at(op, "color");
            out.push_back({{"id", "create:" + id},
                           {"type", "create"},
                           {"tempId", id},
                           {"name", std::move(cleaned)},
                           {"description", cut(api::http::text_or_empty(op, "description"), kDescriptionLimit)},
                           {"color", is_palette(colour) ? colour : json(kDefaultColour)},
                           {"parentKey", parent},
                           {"reason", reason}});
        }
    }
    return out;
}

std::optional<json> clean_apply_operations(const json& operations, const std::set<std::string>& keys) {
    // More than 30 operations refuse the list here, where the chat would cut it, so no part of
    // what was agreed is lost unnoticed.
    if (!operations.is_array() || operations.empty() || operations.size() > kMaxOperations) return std::nullopt;
    if (!std::all_of(operations.begin(), operations.end(), [](const json& op) { return op.is_object(); })) return std::nullopt;

    std::set<std::string> temp_ids;
    for (const auto& op : operations) {
        if (at(op, "type") != "create") continue;
        const auto* temp = api::http::text_member(op, "tempId");
        // A create without a "tempId" is passed over only in this pass; the main loop below
        // refuses the list for it.
        if (!temp) continue;
        auto id = clean_temp_id(*temp);
        // Uniqueness is judged after cleaning, so "a b" and "ab" clash. A shared id would make it
        // unclear which new label a child belongs to.
        if (id.empty() || !temp_ids.insert(std::move(id)).second) return std::nullopt;
    }
    auto known = [&](const std::string& key) { return keys.contains(key) || temp_ids.contains(key); };
    // A name the apply takes: 1 to 20 characters, no comma.
    auto good_name = [](const std::string& name) {
        // Lengths are counted in characters, so 20 Chinese characters pass although they take 60
        // bytes in UTF-8. A comma is refused here and not replaced by a blank as in the chat.
        const auto n = core::util::char_length(name);
        return n >= 1 && n <= kApplyNameLimit && !has_comma(name);
    };
    auto good_description = [](const std::string& d) { return core::util::char_length(d) <= kDescriptionLimit; };

    json out = json::array();
    for (const auto& op : operations) {
        const auto reason = reason_of(op);
        const auto& type = at(op, "type");
        if (type == "create") {
            const auto* temp = api::http::text_member(op, "tempId");
            const auto* raw_name = api::http::text_member(op, "name");
            if (!temp || !raw_name) return std::nullopt;
            const auto name = trimmed(*raw_name);
            const auto description = trimmed(api::http::text_or_empty(op, "description"));
            if (!good_name(name) || !good_description(description)) return std::nullopt;
            // A missing or non-text parent becomes null. An empty text is let through as "", which
            // order_operations also counts as top level.
            json parent = nullptr;
            if (const auto* p = api::http::text_member(op, "parentKey")) {
                parent = trimmed(*p);
                if (!parent.get_ref<const std::string&>().empty() && !known(parent.get<std::string>())) return std::nullopt;
            }
            // An unknown colour does not refuse the list; it only falls back to the default.
            const json colour = trimmed(api::http::text_or_empty(op, "color"));
            const auto id = clean_temp_id(*temp);
            out.push_back({{"id", "create:" + id},
                           {"type", "create"},
                           {"tempId", id},
                           {"name", name},
                           {"description", description},
                           {"color", is_palette(colour) ? colour : json(kDefaultColour)},
                           {"parentKey", parent},
                           {"reason", reason}});
        } else if (type == "update") {
            const auto* key = api::http::text_member(op, "key");
            // Only a key already in the catalogue can be updated, not the temporary id of a label
            // this list creates. The key is compared untrimmed.
            if (!key || !keys.contains(*key)) return std::nullopt;
            json record = {{"id", "update:" + *key}, {"type", "update"}, {"key", *key}, {"reason", reason}};
            if (const auto* raw_name = api::http::text_member(op, "name")) {
                auto name = trimmed(*raw_name);
                if (!good_name(name)) return std::nullopt;
                record["name"] = std::move(name);
            }
            if (const auto* raw = api::http::text_member(op, "description")) {
                auto description = trimmed(*raw);
                if (!good_description(description)) return std::nullopt;
                record["description"] = std::move(description);
            }
            const auto& parent = at(op, "parentKey");
            // Null moves the label to the top level, and a text must name a known key or temporary
            // id. Unlike in a create, an empty text refuses the list.
            if (has(op, "parentKey") && parent.is_null()) {
                record["parentKey"] = nullptr;
            } else if (parent.is_string()) {
                auto p = trimmed(parent.get<std::string>());
                if (p.empty() || !known(p)) return std::nullopt;
                record["parentKey"] = std::move(p);
            }
            // An update that changes nothing refuses the list, where the chat would just leave it
            // out.
            if (!record.contains("name") && !record.contains("description") && !record.contains("parentKey"))
                return std::nullopt;
            out.push_back(std::move(record));
        } else if (type == "merge") {
            const auto* source = api::http::text_member(op, "sourceKey");
            const auto* target = api::http::text_member(op, "targetKey");
            if (!source || !target || !keys.contains(*source) || !keys.contains(*target) || *source == *target)
                return std::nullopt;
            out.push_back({{"id", "merge:" + *source + ":" + *target},
                           {"type", "merge"},
                           {"sourceKey", *source},
                           {"targetKey", *target},
                           {"reason", reason}});
        } else {
            return std::nullopt;
        }
    }
    return out;
}

json order_operations(const json& operations) {
    // New parents come before their children, and updates follow both because they may move a
    // label under a new one. Merges come last, so an update still finds a label that a merge is
    // about to take away.
    json top = json::array(), children = json::array(), updates = json::array();
    std::vector<json> merges;
    for (const auto& op : operations) {
        const auto& type = at(op, "type");
        if (type == "create") (filled(at(op, "parentKey")) ? children : top).push_back(op);
        else if (type == "update") updates.push_back(op);
        else if (type == "merge") merges.push_back(op);
    }
    json out = std::move(top);
    for (auto& op : children) out.push_back(std::move(op));
    for (auto& op : updates) out.push_back(std::move(op));
    while (!merges.empty()) {
        // A merge waits while another remaining merge still has its source as target. Given b into
        // c and then a into b, the first is blocked, so a goes into b and only then b into c, and
        // what came from a moves on to c. The other way round, b would be gone when a is merged
        // into it.
        auto blocked = [&](const json& m) {
            return std::any_of(merges.begin(), merges.end(), [&](const json& other) {
                return at(other, "id") != at(m, "id") && at(other, "targetKey") == at(m, "sourceKey");
            });
        };
        auto next = std::find_if(merges.begin(), merges.end(), [&](const json& m) { return !blocked(m); });
        // With a into b and b into a, both are blocked. Taking the first anyway removes one merge
        // per round, so the loop ends, and the other is free in the next round.
        if (next == merges.end()) next = merges.begin();  // a cycle
        out.push_back(std::move(*next));
        merges.erase(next);
    }
    return out;
}

// The members must stay the same as in compact_baseline, including null for a missing parent, or
// an unchanged catalogue would no longer equal its baseline.
std::vector<json> compact_catalog(const labels::catalog::Catalog& catalog) {
    std::vector<std::pair<std::string, json>> pairs;
    pairs.reserve(catalog.size());
    for (const auto& l : catalog)
        pairs.emplace_back(l.key, json{{"key", l.key},
                                       {"name", l.name},
                                       {"description", l.description},
                                       {"parentKey", l.parent_key ? json(*l.parent_key) : json(nullptr)}});
    return screening::label_ai::compact(std::move(pairs));
}

std::optional<std::vector<json>> compact_baseline(const json& baseline) {
    if (!baseline.is_array()) return std::nullopt;
    std::vector<std::pair<std::string, json>> pairs;
    for (const auto& item : baseline) {
        const auto* key = api::http::text_member(item, "key");
        const auto* name = api::http::text_member(item, "name");
        const auto* description = api::http::text_member(item, "description");
        // An incomplete item makes the result shorter but is no error. An empty array therefore
        // gives an empty list, which differs from the none returned for something that is not an
        // array.
        if (!key || !name || !description) continue;
        pairs.emplace_back(*key, json{{"key", *key}, {"name", *name}, {"description", *description}, {"parentKey", at(item, "parentKey")}});
    }
    return screening::label_ai::compact(std::move(pairs));
}

// Collects the labels whose mail may now sort differently. A create adds no key, because its
// temporary id is not a catalogue key, and a merge adds its target but not the source that
// disappears. One create plus a merge of a into b gives the key b and `untagged` true.
screening::reclassify::Scope adjust_scope(const json& ordered) {
    std::set<std::string> keys;
    bool untagged = false;
    for (const auto& op : ordered) {
        const auto& type = at(op, "type");
        if (type == "create") {
            untagged = true;
        } else if (type == "merge") {
            untagged = true;
            if (const auto* target = filled(at(op, "targetKey"))) keys.insert(*target);
        } else if (type == "update") {
            // Presence decides, not the value, so a "parentKey" of null counts as a change. An
            // update without any of these members asks for no sorting at all.
            static constexpr std::array<const char*, 5> kChanges = {"name", "description", "examples", "enabled", "parentKey"};
            const bool changes = std::any_of(kChanges.begin(), kChanges.end(), [&](const char* member) { return has(op, member); });
            if (!changes) continue;
            untagged = true;
            if (const auto* key = filled(at(op, "key"))) keys.insert(*key);
        }
    }
    return {{keys.begin(), keys.end()}, {}, untagged};
}

std::vector<json> read_suggestion_catalog(const json& suggestions) {
    std::vector<json> out;
    if (!suggestions.is_array()) return out;
    std::set<std::string> seen;
    std::size_t looked = 0;
    for (const auto& item : suggestions) {
        // Counts every item looked at, skipped ones included, so the 81st is never read even if
        // all earlier ones were dropped.
        if (looked++ == kCatalogScan) break;
        if (!item.is_object()) continue;
        const auto key = trimmed(api::http::text_or_empty(item, "key"));
        // An odd key drops the entry and is not repaired, since children refer to their parent by
        // exactly this text. The size in bytes equals the number of characters because key_char
        // takes only ASCII.
        if (key.empty() || key.size() > kKeyLimit || !std::all_of(key.begin(), key.end(), key_char)) continue;
        auto name = candidate_name(api::http::text_or_empty(item, "name"));
        // A key is marked as seen only once its entry also has a name, so a nameless entry does
        // not block a later good one. Among good entries with the same key the first wins.
        if (name.empty() || seen.contains(key)) continue;
        seen.insert(key);
        const auto parent = trimmed(api::http::text_or_empty(item, "parentKey"));
        // "enabled" is false only for an explicit false; a missing member or another value counts
        // as enabled.
        out.push_back({{"key", key},
                       {"name", std::move(name)},
                       {"description", cut(api::http::text_or_empty(item, "description"), kDescriptionLimit)},
                       {"examples", ""},
                       {"enabled", at(item, "enabled") != false},
                       {"allowOverlap", true},
                       {"parentKey", parent.empty() ? json(nullptr) : json(parent)}});
    }
    // Top-level keys are gathered after the whole list is read, because a child may stand before
    // its parent. With a at the top, b under a and c under b, b stays and c goes. One pass is
    // enough, since only children are erased and none of them serves as a parent.
    std::set<std::string> top;
    for (const auto& entry : out)
        if (entry["parentKey"].is_null()) top.insert(entry["key"].get<std::string>());
    std::erase_if(out, [&](const json& entry) {
        return entry["parentKey"].is_string() && !top.contains(entry["parentKey"].get<std::string>());
    });
    return out;
}

json replies(const json& value) {
    json out = json::array();
    if (!value.is_array()) return out;
    for (const auto& item : value) {
        // Counts the replies kept, so blank or non-text items do not use up one of the four
        // places.
        if (out.size() == 4) break;
        if (!item.is_string()) continue;
        if (auto text = cut(item.get<std::string>(), 30); !text.empty()) out.push_back(std::move(text));
    }
    return out;
}

}  // namespace tidepost::guidance::label_design

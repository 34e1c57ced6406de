/*
 * Settles labels by comparing normalized text and by applying the catalogue's rules to key lists.
 * exact_example_keys passes its matches through settle_keys, which also serves callers that merge
 * in keys from elsewhere. rescreen_example_keys stands apart: it reads two server rows and
 * compares their times to see whether a request is still open.
 */
#include "screening/examples.hpp"

#include "core/util.hpp"
#include "core/words.hpp"
#include "labels/ai_map.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::screening::examples {

using nlohmann::json;
namespace util = core::util;
namespace catalog = labels::catalog;

namespace {

constexpr std::size_t kMostKeys = 3;

// The lines are views into text, which must outlive them. A final line break adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Only a carriage return directly before a line feed belongs to the line break; one at the
        // very end of the text stays.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::optional<std::string> text_of(const json& row, const char* name) {
    if (!row.is_object()) return std::nullopt;
    auto it = row.find(name);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string normalized(std::string_view text) {
    return util::lower_full(core::words::join_words(text));
}

std::vector<std::string> exact_example_keys(std::string_view subject, const catalog::Catalog& labels) {
    const auto wanted = normalized(subject);
    // Without this check a blank subject would equal any blank example line and match its label.
    if (wanted.empty()) return {};
    std::vector<std::string> keys;
    for (const auto& label : labels) {
        if (!label.enabled) continue;
        for (auto line : lines_of(label.examples)) {
            if (normalized(line) == wanted) {
                // One matching line is enough; going on could list the same key twice.
                keys.push_back(label.key);
                break;
            }
        }
    }
    return settle_keys(keys, labels);
}

std::vector<std::string> settle_keys(const std::vector<std::string>& keys, const catalog::Catalog& labels) {
    // Parents go first, so the exclusive rule sees only the keys that remain, and the cap comes
    // last so that no place is spent on a key that is dropped anyway.
    auto settled = labels::ai_map::keep_exclusive(labels::ai_map::drop_covered_parents(keys, labels), labels);
    if (settled.size() > kMostKeys) settled.resize(kMostKeys);
    return settled;
}

std::optional<std::vector<std::string>> rescreen_example_keys(const account::remote::Remote& remote,
                                                              std::string_view email_id) {
    server::serverdb::Query events;
    events.param("select", "created_at,metadata")
        .filter("email_message_id", "eq", email_id)
        .filter("action_key", "eq", "ai_rescreen")
        .order("created_at.desc");
    auto event = remote.row("email_handling_events", events);  // a failure is logged by the mapping
    if (!event || !*event) return std::nullopt;
    // The type checks come first because value() throws on anything but an object.
    const json& metadata = (*event)->is_object() ? (*event)->value("metadata", json()) : json();
    auto keys = catalog::string_list(metadata.is_object() ? metadata.value("exampleKeys", json()) : json());
    if (keys.empty()) return std::nullopt;

    server::serverdb::Query email;
    email.param("select", "ai_processed_at").filter("id", "eq", email_id);
    auto processed = remote.row("email_messages", email);
    if (!processed || !*processed) return std::nullopt;

    const auto requested_at = text_of(**event, "created_at").and_then(util::parse_rfc3339);
    const auto screened_at = text_of(**processed, "ai_processed_at").and_then(util::parse_rfc3339);
    // Equal times count as served. If either time is missing or unreadable, as for an e-mail never
    // screened, the request counts as open and its keys are returned.
    if (requested_at && screened_at && *requested_at <= *screened_at) return std::nullopt;  // already served
    return keys;
}

}  // namespace tidepost::screening::examples

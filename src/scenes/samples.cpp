/*
 * Supplies sample mail in three forms: short items for choosing samples, message rows from which a
 * definition records its senders and ids, and subject, sender and body texts for the mail of one
 * label. sample_request, chosen_ids and search_text bound what a request can ask for, and the mail
 * queries start from in_team. classified_rows serves both the samples handler and
 * classified_samples, so both apply the same visibility rule. The handler picks one source for its
 * list and reads the chosen ids separately.
 */
#include "scenes/samples.hpp"

#include "core/util.hpp"
#include "scenes/catalog/records.hpp"
#include "scenes/definition/rules.hpp"
#include "server/zentrel.hpp"
#include "works/record.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>

namespace tidepost::scenes::samples {

using nlohmann::json;
using server::serverdb::Query;
namespace util = core::util;
namespace def = definition;

namespace {

constexpr std::string_view kItemColumns = "id,subject,sender_address,sender_name,received_at";
constexpr std::uint64_t kListed = 40;
// More rows are read than kept, because visibility is checked after the read: up to 10 visible
// ones are taken from the newest 50.
constexpr std::uint64_t kLabelRows = 50;
constexpr std::size_t kLabelSamples = 10;
constexpr std::size_t kSearchChars = 80;

bool uuid36(std::string_view id) { return id.size() == 36 && util::is_uuid(id); }

std::vector<std::string> first_strings(const json& body, const char* member, std::size_t most) {
    auto all = def::strings(api::http::member_or_null(body, member));
    if (all.size() > most) all.resize(most);
    return all;
}

}  // namespace

// id_column is a parameter because the feeds call the id "email_id" and the message table calls it
// "id".
json sample_item(const json& row, const char* id_column, std::chrono::system_clock::time_point window_start) {
    const auto* received = api::http::text_member(row, "received_at");
    // A missing or unreadable date counts as old; a date exactly at the window's start does not.
    bool old = true;
    if (received)
        if (auto at = util::parse_rfc3339(*received)) old = *at < window_start;
    return json{{"id", api::http::member_or_null(row, id_column)},
                {"subject", api::http::member_or_null(row, "subject")},
                {"senderName", api::http::member_or_null(row, "sender_name")},
                {"senderAddress", api::http::member_or_null(row, "sender_address")},
                {"receivedAt", api::http::member_or_null(row, "received_at")},
                {"old", old}};
}

namespace {

std::string body_of(const json& row) {
    std::string body = api::http::text_or_empty(row, "body_text");
    if (body.empty()) body = api::http::text_or_empty(row, "body_preview");
    return util::char_prefix(body, kBodyChars);
}

}  // namespace

SampleRequest sample_request(const json& body) {
    return SampleRequest{first_strings(body, "emailIds", kMaxSampleIds),
                         first_strings(body, "senderAddresses", def::kMaxSenderAddresses)};
}

Read<std::vector<json>> sample_emails(const Remote& remote, const std::vector<std::string>& ids) {
    std::vector<std::string> kept;
    // Ids of another form are dropped without an error. If none is left, the answer is empty and
    // no request is made.
    for (const auto& id : ids)
        if (uuid36(id)) kept.push_back(id);
    if (kept.empty()) return std::vector<json>{};
    Query q = remote.in_team();
    // Deleted mail is left out by the filter, so there may be fewer rows than ids; with_samples
    // therefore records the ids of the rows, not those requested.
    q.param("select", "id,subject,sender_address,sender_name,body_text,body_preview,team_id")
        .filter("deleted_at", "is", "null")
        .param("limit", std::uint64_t{kMaxSampleIds});
    return remote.rows_in("email_messages", "id", kept, q);
}

json with_samples(json definition, const std::vector<json>& rows, const std::vector<std::string>& typed_senders) {
    // A definition that is not an object is returned as it came. Otherwise both sample members are
    // replaced, not merged with what the definition held.
    if (!definition.is_object()) return definition;
    std::vector<def::SenderPair> pairs;
    pairs.reserve(rows.size() + typed_senders.size());
    for (const auto& row : rows) {
        const auto* name = api::http::text_member(row, "sender_name");
        pairs.push_back({api::http::text_or_empty(row, "sender_address"),
                         name ? std::optional<std::string>(*name) : std::nullopt});
    }
    for (auto& p : def::typed_senders(typed_senders)) pairs.push_back(std::move(p));
    definition["senders"] = def::sample_senders(pairs);
    json ids = json::array();
    for (const auto& row : rows)
        if (const auto* id = api::http::text_member(row, "id")) ids.push_back(*id);
    definition["sampleEmailIds"] = std::move(ids);
    return definition;
}

// Null covers both an unknown key and a label the profile may not see. The pointer leads into
// catalog, which must outlive its use.
const labels::catalog::Label* visible_label(const labels::catalog::Catalog& catalog, std::string_view key,
                                            std::string_view profile_id) {
    for (const auto& label : catalog)
        if (label.key == key && label.visible_to(profile_id)) return &label;
    return nullptr;
}

Read<std::vector<json>> classified_rows(const Remote& remote, const labels::catalog::Catalog& catalog,
                                        std::string_view key) {
    // These characters would change the pattern: a percent sign is a wildcard, a backslash an
    // escape, and a comma would break the framing below.
    std::string cleaned;
    for (char c : key)
        if (c != '%' && c != '\\' && c != ',') cleaned += c;
    Query q = remote.in_team();
    q.param("select", "email_id,subject,sender_name,sender_address,received_at,ai_labels")
        .filter("labels_text", "like", "%," + cleaned + ",%")
        .order("received_at.desc")
        .param("limit", kLabelRows);
    auto rows = remote.rows("inbox_mail_workflow_feed", q);
    if (!rows) return std::unexpected(rows.error());
    std::vector<json> kept;
    for (auto& row : *rows) {
        // Rows come newest first, so stopping at 10 keeps the newest visible ones. Visibility is
        // judged on the mail's whole "ai_labels", not just on the key asked for.
        if (kept.size() >= kLabelSamples) break;
        if (labels::catalog::email_visible_to(catalog, api::http::member_or_null(row, "ai_labels"),
                                              remote.scope.profile_id))
            kept.push_back(std::move(row));
    }
    return kept;
}

Read<std::vector<json>> classified_samples(const Remote& remote, const labels::catalog::Catalog& catalog,
                                           std::string_view key) {
    auto rows = classified_rows(remote, catalog, key);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::vector<json>{};
    std::vector<std::string> ids;
    for (const auto& row : *rows)
        if (const auto* id = api::http::text_member(row, "email_id")) ids.push_back(*id);
    // The feed rows are selected without a body, so the bodies come from a second read and are
    // joined by id. The result keeps the feed's order, whatever order the messages arrive in.
    std::map<std::string, std::string> bodies;
    if (!ids.empty()) {
        Query q = remote.in_team();
        q.param("select", "id,body_text,body_preview").filter("deleted_at", "is", "null");
        auto read = remote.rows_in("email_messages", "id", ids, q);
        if (!read) return std::unexpected(read.error());
        for (const auto& b : *read)
            if (const auto* id = api::http::text_member(b, "id")) bodies.emplace(*id, body_of(b));
    }
    std::vector<json> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        const std::string address = api::http::text_or_empty(row, "sender_address");
        const auto* name = api::http::text_member(row, "sender_name");
        std::string sender = name && !name->empty() ? *name + " <" + address + ">" : address;
        std::string body;
        // Mail whose message was not returned, for example because it is deleted, stays in the
        // list with an empty body.
        if (const auto* id = api::http::text_member(row, "email_id"))
            if (auto it = bodies.find(*id); it != bodies.end()) body = it->second;
        out.push_back(json{{"subject", api::http::member_or_null(row, "subject")},
                           {"sender", std::move(sender)},
                           {"receivedAt", api::http::member_or_null(row, "received_at")},
                           {"body", std::move(body)}});
    }
    return out;
}

std::string search_text(std::string_view q) {
    const std::string cleaned = works::normalize_query(def::lower(q));
    // Trimmed before cutting, so spaces at the edges do not use up the 80 characters.
    return util::char_prefix(util::trim(cleaned), kSearchChars);
}

std::vector<std::string> chosen_ids(std::string_view ids) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Only well-formed ids count towards the limit; other parts are skipped. After a trailing
    // comma, start equals the size, where substr still gives an empty part instead of throwing.
    while (out.size() < kMaxSampleIds && start <= ids.size()) {
        auto comma = ids.find(',', start);
        auto part = ids.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (uuid36(part)) out.emplace_back(part);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

api::http::Result samples(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = catalog::admin(state);
    if (!remote) return std::unexpected(remote.error());
    const std::string search = search_text(req.query("q").value_or(""));
    const auto ids = chosen_ids(req.query("ids").value_or(""));
    const std::string label_key = req.query("labelKey").value_or("");

    // Without a gateway the window is 30 days, or 30 * 86,400 = 2,592,000 seconds. It only decides
    // the "old" flag; older mail is still listed.
    const int days = state.gateway ? state.gateway->works_backfill_days() : 30;
    const auto window_start = std::chrono::system_clock::now() - std::chrono::seconds(std::int64_t{days} * 86'400);

    json items = json::array();
    // One source is used, in this order: label, search, newest mail. A search text sent along with
    // a label is ignored.
    if (!label_key.empty()) {
        auto labels = labels::catalog::load_catalog(*remote);
        if (!labels) return std::unexpected(labels.error());
        // An unknown label and a hidden one get the same 404, so the answer does not reveal that a
        // hidden one exists.
        if (!visible_label(*labels, label_key, remote->scope.profile_id))
            return std::unexpected(api::http::ApiError(404, "这个分类不存在或你看不到"));
        auto rows = classified_rows(*remote, *labels, label_key);
        if (!rows) return std::unexpected(rows.error());
        for (const auto& row : *rows) items.push_back(sample_item(row, "email_id", window_start));
    } else if (!search.empty()) {
        Query q = remote->in_team();
        q.param("select", "email_id,subject,sender_address,sender_name,received_at")
            .filter("search_text", "like", "%" + search + "%")
            .order("received_at.desc")
            .param("limit", kListed);
        auto rows = remote->rows("inbox_feed", q);
        if (!rows) return std::unexpected(rows.error());
        for (const auto& row : *rows) items.push_back(sample_item(row, "email_id", window_start));
    } else {
        Query q = remote->in_team();
        q.param("select", kItemColumns).filter("deleted_at", "is", "null").order("received_at.desc").param("limit", kListed);
        auto rows = remote->rows("email_messages", q);
        if (!rows) return std::unexpected(rows.error());
        for (const auto& row : *rows) items.push_back(sample_item(row, "id", window_start));
    }

    json picked = json::array();
    // Chosen mail is read apart from the list, so it can be returned even if the label, the search
    // or the limit of 40 leaves it out there.
    if (!ids.empty()) {
        Query q = remote->in_team();
        q.param("select", kItemColumns)
            .filter("deleted_at", "is", "null")
            .param("limit", static_cast<std::uint64_t>(ids.size()));
        auto rows = remote->rows_in("email_messages", "id", ids, q);
        if (!rows) return std::unexpected(rows.error());
        for (const auto& row : *rows) picked.push_back(sample_item(row, "id", window_start));
    }
    return api::http::Resp::json(json{{"days", days}, {"items", std::move(items)}, {"picked", std::move(picked)}});
}

}  // namespace tidepost::scenes::samples

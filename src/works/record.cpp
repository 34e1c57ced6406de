#include "works/record.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace tidepost::works {

using nlohmann::json;
using server::serverdb::Query;

namespace {

using api::http::member_or_null;

// The trimmed text cut to 300 characters, when the value is a text not blank after trimming.
std::optional<std::string> summary_text(const json& value) {
    if (!value.is_string()) return std::nullopt;
    auto trimmed = core::util::trim(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return core::util::char_prefix(trimmed, 300);
}

}  // namespace

std::optional<std::int64_t> instant_ms(const json& value) {
    if (!value.is_string()) return std::nullopt;
    auto t = core::util::parse_rfc3339(value.get_ref<const std::string&>());
    if (!t) return std::nullopt;
    return std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

json view(const json& row, std::int64_t now) {
    const auto& status = member_or_null(row, "status");
    auto due = instant_ms(member_or_null(row, "due_at"));
    const bool overdue = status.is_string() && status.get_ref<const std::string&>() == "todo" && due && *due < now;
    const auto& fields = member_or_null(row, "fields");
    const auto& changes = member_or_null(row, "field_changes");
    const auto& count = member_or_null(row, "email_count");
    std::int64_t emails = 0;
    if (auto n = core::util::json_int64(count); n && *n >= 0) emails = *n;
    const auto& suggest = member_or_null(row, "suggest_close");
    // built member by member: a list of pairs would be copied once more
    json out = json::object();
    auto& o = out.get_ref<json::object_t&>();
    // the row's columns shown as they are
    static constexpr std::pair<const char*, const char*> kCopied[] = {
        {"id", "id"},
        {"appId", "app_id"},
        {"appName", "app_id"},
        {"title", "title"},
        {"nextStep", "next_step"},
        {"dueAt", "due_at"},
        {"suggestCloseReason", "suggest_close_reason"},
        {"lastEmailAt", "last_email_at"},
        {"createdAt", "created_at"},
        {"updatedAt", "updated_at"},
        {"closedAt", "closed_at"},
        {"closeNote", "close_note"},
        {"ownerId", "owner_profile_id"},
        {"level", "level"},
        {"enforcement", "enforcement"},
    };
    for (const auto& [name, column] : kCopied) o.emplace(name, member_or_null(row, column));
    o.emplace("status", status);
    o.emplace("overdue", overdue);
    o.emplace("fields", fields.is_object() ? fields : json::object());
    o.emplace("fieldChanges", changes.is_array() ? changes : json::array());
    o.emplace("highlight", json::array());
    o.emplace("suggestClose", suggest.is_boolean() && suggest.get<bool>());
    o.emplace("emailCount", emails);
    o.emplace("ownerName", nullptr);
    o.emplace("doneLabel", nullptr);
    o.emplace("facts", json::array());
    o.emplace("summary", nullptr);
    return out;
}

std::string profile_label(const json& profile) {
    for (const char* name : {"display_name", "email"}) {
        if (const auto* text = api::http::text_member(profile, name)) {
            auto trimmed = core::util::trim(*text);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    return {};
}

std::map<std::string, std::string> owner_names(const account::remote::Remote& remote, const std::vector<json>& views,
                                               const char* member) {
    std::map<std::string, std::string> names;
    if (remote.scope.personal) return names;
    std::vector<std::string> ids;
    for (const auto& v : views)
        if (const auto* id = api::http::text_member(v, member)) ids.push_back(*id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) return names;
    Query q;
    q.param("select", "id,display_name,email").param("limit", std::uint64_t{1000});
    auto rows = remote.rows_in("profiles", "id", ids, q);
    if (!rows) {
        core::logging::write("[WORKS] 读负责人名字失败：" + rows.error().message);
        return names;
    }
    for (const auto& p : *rows)
        if (const auto* id = api::http::text_member(p, "id")) names[*id] = profile_label(p);
    return names;
}

void put_owner_names(std::vector<json>& views, const std::map<std::string, std::string>& names) {
    if (names.empty()) return;
    for (auto& v : views)
        if (const auto* id = api::http::text_member(v, "ownerId"))
            if (auto it = names.find(*id); it != names.end()) v["ownerName"] = it->second;
}

void name_owners(const account::remote::Remote& remote, std::vector<json>& views) {
    put_owner_names(views, owner_names(remote, views));
}

std::expected<std::optional<json>, api::http::ApiError> get_work(const account::remote::Remote& remote,
                                                                 std::string_view id) {
    Query q = remote.in_team();
    q.param("select", kWorkColumns).filter("id", "eq", id);
    return remote.row("works", q);
}

std::expected<std::optional<std::string>, api::http::ApiError> parse_owner(const api::http::Req& req) {
    auto value = req.query("owner");
    if (!value) return std::optional<std::string>{};
    const auto& v = *value;
    if (v.size() == 3 && v == "all") return std::optional<std::string>{};
    if ((v.size() == 2 && v == "me") || (v.size() == 10 && v == "unassigned") ||
        (v.size() == 36 && core::util::is_uuid(v)))
        return std::optional<std::string>{v};
    return std::unexpected(api::http::ApiError(400, std::string(kBadOwner)));
}

Query with_owner(Query query, const account::remote::Remote& remote, const std::optional<std::string>& owner) {
    if (remote.scope.personal || !owner) return query;
    if (*owner == "me") query.filter("owner_profile_id", "eq", remote.scope.profile_id);
    else if (*owner == "unassigned") query.filter("owner_profile_id", "is", "null");
    else query.filter("owner_profile_id", "eq", *owner);
    return query;
}

std::expected<std::map<std::string, std::string>, api::http::ApiError> summaries_of(
    const account::remote::Remote& remote, const std::vector<std::string>& work_ids) {
    std::map<std::string, std::string> out;
    Query links = remote.in_team();
    links.param("select", "work_id,email_id").param("limit", std::uint64_t{1000});
    Query mails = remote.in_team();
    mails.param("select", "id,ai_summary,received_at").filter("deleted_at", "is", "null").param("limit", std::uint64_t{1000});
    // Each chunk of the link read asks for its e-mails as soon as it is
    // answered, beside the other chunks: the rows are those of the link
    // read and then the e-mail read, and all links of one work sit in one
    // chunk, in the order read.
    struct Part {
        std::vector<json> links, mails;
    };
    std::vector<account::remote::Task<Part>> tasks;
    for (auto& q : server::serverdb::ServerDb::in_chunks("work_id", work_ids, links))
        tasks.push_back([&remote, &mails, q = std::move(q)]() -> std::expected<Part, api::http::ApiError> {
            auto link_rows = remote.rows("work_emails", q);
            if (!link_rows) return std::unexpected(std::move(link_rows.error()));
            std::vector<std::string> email_ids;
            for (const auto& l : *link_rows)
                if (const auto* e = api::http::text_member(l, "email_id")) email_ids.push_back(*e);
            auto mail_rows = remote.rows_in("email_messages", "id", email_ids, mails);
            if (!mail_rows) return std::unexpected(std::move(mail_rows.error()));
            return Part{std::move(*link_rows), std::move(*mail_rows)};
        });
    std::expected<std::vector<Part>, api::http::ApiError> parts = std::vector<Part>{};
    if (tasks.size() == 1) {
        auto only = tasks.front()();
        if (!only) return std::unexpected(std::move(only.error()));
        parts->push_back(std::move(*only));
    } else if (!tasks.empty()) {
        // a thread a chunk (at most 16), so that every link read is asked
        // for at once and each e-mail read queues as its links come in
        const auto threads = std::min<std::size_t>(tasks.size(), 16);
        parts = account::remote::parallel(std::move(tasks), threads);
        if (!parts) return std::unexpected(std::move(parts.error()));
    }
    std::vector<json> link_list, mail_list;
    for (auto& p : *parts) {
        for (auto& l : p.links) link_list.push_back(std::move(l));
        for (auto& m : p.mails) mail_list.push_back(std::move(m));
    }
    std::map<std::string, const json*> by_id;
    for (const auto& m : mail_list)
        if (const auto* id = api::http::text_member(m, "id")) by_id[*id] = &m;
    // (an e-mail of two works in two chunks is read twice: counted once)
    if (link_list.size() >= 1000 || by_id.size() >= 1000)
        core::logging::write("[WORKS] 邮件摘要读满 1000 行，有的工作可能缺摘要");
    std::map<std::string, std::pair<std::int64_t, std::string>> best;
    for (const auto& l : link_list) {
        const auto* work = api::http::text_member(l, "work_id");
        const auto* email = api::http::text_member(l, "email_id");
        if (!work || !email) continue;
        auto found = by_id.find(*email);
        if (found == by_id.end()) continue;
        auto text = summary_text(member_or_null(*found->second, "ai_summary"));
        if (!text) continue;
        const std::int64_t at = instant_ms(member_or_null(*found->second, "received_at")).value_or(0);
        auto held = best.find(*work);
        if (held != best.end() && held->second.first > at) continue;
        best[*work] = {at, std::move(*text)};
    }
    for (auto& [work, candidate] : best) out.emplace(work, std::move(candidate.second));
    return out;
}

std::optional<std::string> latest_summary(const std::vector<json>& emails) {
    for (const auto& e : emails)
        if (auto text = summary_text(member_or_null(e, "ai_summary"))) return text;
    return std::nullopt;
}

std::string normalize_query(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '%' && c != '_' && c != '\\') out.push_back(c);
    return out;
}

std::string iso_of(std::int64_t ms) {
    return core::util::iso_millis(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

}  // namespace tidepost::works

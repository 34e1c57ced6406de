/*
 * Stores and fetches attachment passwords through server workflows and manages the records kept
 * about them. In the first half, remember sends a password sealed to the server's key, candidates
 * opens a list sealed for a key made for that call, and record_use reports that one was used. The
 * second half serves the management page straight from the record table: list shows the team's
 * records, while update_keyword and remove pass through owned, which checks existence and rights,
 * before they write.
 */
#include "attachments/passwords.hpp"

#include "account/auth.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "mail/mailbox_access.hpp"
#include "server/seal.hpp"
#include "server/serverdb.hpp"
#include "server/zentrel.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tidepost::attachments::passwords {

namespace {

using nlohmann::json;

// A 2xx answer without a gateway fault code.
bool answered(const server::zentrel::Reply& reply) {
    // The status alone does not settle it, because the body of a 2xx reply is checked for a
    // gateway fault too.
    return reply.status >= 200 && reply.status <= 299 && !server::zentrel::gateway_fault(reply.body);
}

// Stricter than answered: "success" must be the JSON value true, not the text "true". at comes
// last, since it throws when the member is missing.
bool succeeded(const server::zentrel::Reply& reply) {
    return answered(reply) && reply.body.is_object() && reply.body.contains("success") && reply.body.at("success") == json(true);
}

api::http::ApiError unavailable() { return api::http::ApiError(502, "附件密码服务暂时不可用"); }

// Makes a new key for each remember or candidates call; a failed generation becomes an internal
// error.
std::expected<server::seal::ClientKey, api::http::ApiError> fresh_key() {
    auto key = server::seal::ClientKey::generate();
    if (!key) return std::unexpected(api::http::ApiError::internal(key.error()));
    return std::move(*key);
}

// The opened candidate list; none when it is not one JSON value nested
// within the program's depth limit (read as every gateway answer is), when
// an entry lacks a text "id" or "password", or when the list is missing.
// Clear texts left behind are wiped.
std::optional<std::vector<Candidate>> read_candidates(std::string& plain) {
    // Text that cannot be read becomes null, which is not an object, so the result stays empty.
    auto parsed = api::http::read_json(plain).value_or(json());
    // The parsed value holds its own copy by now, so the clear text can go before the entries are
    // looked at.
    wipe(plain);
    std::optional<std::vector<Candidate>> out;
    if (parsed.is_object())
        if (auto list = parsed.find("candidates"); list != parsed.end() && list->is_array()) {
            out.emplace();
            for (auto& c : *list) {
                const auto id = c.is_object() ? c.find("id") : c.end();
                const auto pw = c.is_object() ? c.find("password") : c.end();
                // One malformed entry voids the whole list instead of being skipped. is_object is
                // tested first, so id and pw are not dereferenced for an entry that is not an
                // object. With a good entry followed by a bad one, the reset destroys the
                // Candidate already built, whose destructor wipes its password.
                if (!c.is_object() || id == c.end() || pw == c.end() || !id->is_string() || !pw->is_string()) {
                    out.reset();
                    // The entries after this one still hold their passwords in the parsed value;
                    // the pass below the loop wipes them.
                    break;
                }
                out->emplace_back(id->get<std::string>(), std::move(pw->get_ref<std::string&>()));
            }
        }
    // the parsed copy held the passwords too
    if (parsed.is_object())
        if (auto list = parsed.find("candidates"); list != parsed.end() && list->is_array())
            for (auto& c : *list)
                if (c.is_object())
                    if (auto pw = c.find("password"); pw != c.end() && pw->is_string()) wipe(pw->get_ref<std::string&>());
    return out;
}

}  // namespace

void wipe(std::string& secret) {
    // The fill has to come before clear: afterwards the range is empty and nothing would be
    // overwritten.
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

// Each candidate wipes its own password, so code that drops a list, on an error path too, needs no
// step for it.
Candidate::~Candidate() { wipe(password); }

// Seals the password with a fresh client key and the server's key, so the request body carries the
// sealed form and not the clear text. Returns the result text the workflow names.
std::expected<std::string, api::http::ApiError> remember(const core::state::AppState& state, std::string_view attachment_id,
                                                         std::string password, bool team_wide,
                                                         const std::optional<std::string>& keyword) {
    // password is this function's own copy, and the guard wipes it on every return, the early
    // error returns included. The caller's string is not touched.
    struct Wiped {
        std::string& s;
        ~Wiped() { wipe(s); }
    } wiped{password};
    auto server_key = mail::mailbox_access::seal_key(state);
    if (!server_key) return std::unexpected(std::move(server_key.error()));
    auto key = fresh_key();
    if (!key) return std::unexpected(std::move(key.error()));
    std::string plain = core::util::json_text(json{{"password", password}});
    auto sealed = key->seal(*server_key, server::seal::Purpose::AttachmentSave, plain);
    // Wiped before the result is looked at, so the failure path below is covered as well.
    wipe(plain);
    if (!sealed) {
        core::logging::write("[附件] 封装附件密码失败：{}", sealed.error());
        return std::unexpected(unavailable());
    }
    json body = {{"client_key", key->public_key_text()},
                 {"sealed_password", *sealed},
                 {"attachment_id", attachment_id},
                 {"team_wide", team_wide}};
    // A blank keyword is left out of the request. A long one is cut to 100 characters here, while
    // keyword_of refuses it.
    if (keyword)
        if (const auto kept = core::util::trim(*keyword); !kept.empty()) body["keyword"] = core::util::char_prefix(kept, 100);
    auto reply = account::auth::call_authed_reply(state, kRemember, std::move(body));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!succeeded(*reply)) return std::unexpected(account::auth::business_error(kRemember, *reply));
    if (const auto* result = api::http::text_member(reply->body, "result")) return *result;
    // A success without a result text is read as a newly created record.
    return std::string("created");
}

// Asks the server for passwords that may fit this attachment. The request carries the public half
// of a key made for this call, and the same key object opens the reply, so it has to live until
// then.
std::expected<std::vector<Candidate>, api::http::ApiError> candidates(const core::state::AppState& state,
                                                                      std::string_view attachment_id) {
    auto key = fresh_key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto reply = account::auth::call_authed_reply(state, kCandidates,
                                                  json{{"client_key", key->public_key_text()}, {"attachment_id", attachment_id}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!succeeded(*reply)) return std::unexpected(account::auth::business_error(kCandidates, *reply));
    const auto* sealed = api::http::text_member(reply->body, "sealed");
    // No sealed text means there are no candidates, which is an ordinary answer and not an error.
    if (!sealed || sealed->empty()) return std::vector<Candidate>{};
    const auto* server_key = api::http::text_member(reply->body, "seal_key");
    auto opened = key->open(server_key ? *server_key : std::string_view(), server::seal::Purpose::AttachmentCandidates, *sealed);
    std::optional<std::vector<Candidate>> list;
    if (opened) list = read_candidates(*opened);
    // Empty both when the opening failed and when the opened text was malformed, so the two cases
    // share one log line and the 502.
    if (!list) {
        core::logging::write("[附件] {} 回的密码解不开", kCandidates);
        return std::unexpected(unavailable());
    }
    return std::move(*list);
}

// Reports that a remembered password was used. Failures are only logged, so the report cannot fail
// the work around it.
void record_use(const core::state::AppState& state, std::string_view attachment_id, std::string_view memory_id) {
    auto reply = account::auth::call_authed_reply(state, kUsed, json{{"attachment_id", attachment_id}, {"memory_id", memory_id}});
    if (!reply) {
        core::logging::write("[附件] 记录自动使用附件密码失败：{}", reply.error().message);
        return;
    }
    // Uses answered and not succeeded: a 2xx reply without a "success" member is enough here.
    if (!answered(*reply))
        core::logging::write("[附件] 记录自动使用附件密码失败：{}", account::auth::business_error(kUsed, *reply).message);
}

}  // namespace tidepost::attachments::passwords

namespace tidepost::attachments::passwords {

namespace {

using nlohmann::json;
using Error = api::http::ApiError;
using server::serverdb::Query;

// The password is not among these columns, so a row read with them does not carry it.
constexpr std::string_view kRecordColumns =
    "id,mailbox_id,sender_domain,filename_keyword,hit_count,last_used_at,created_by,created_at";
constexpr std::string_view kTable = "attachment_password_memory";

Error not_found() { return Error(404, "没找到这条记住的密码"); }
Error duplicate() { return Error(409, "这个发件域已经有一条同样文件名条件的密码了，请换个关键词或先删掉那条"); }

// The length pins the id to 36 characters, whatever else is_uuid may accept. Callers test an id
// before it reaches a query on the table, so other text costs no read.
bool is_record_id(std::string_view id) { return id.size() == 36 && core::util::is_uuid(id); }

bool manages(const account::remote::Remote& remote) { return remote.scope.team_role == "team_admin"; }

// A team_admin may change any record, other members just those whose created_by is their own
// profile. A row without a text creator is left to team_admins.
bool may_change(const account::remote::Remote& remote, const json& row) {
    const auto* by = api::http::text_member(row, "created_by");
    return manages(remote) || (by && *by == remote.scope.profile_id);
}

// C0 and C1 control characters, DEL included.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Goes character by character, so one of several bytes is kept or dropped whole. Tab and line feed
// are dropped too, unlike in clean_vision_text.
std::string without_controls(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, n] = core::util::next_char(text, i);
        if (!is_control(c)) out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

json hit_count(const json& row) {
    const auto& v = api::http::member_or_null(row, "hit_count");
    const auto n = core::util::json_int64(v);
    // A missing count, or one that cannot be read as an integer, shows as 0.
    return n ? *n : 0;
}

// Takes the first of display name and e-mail that is not empty. profile may be null, as when the
// lookup did not find the creator, and then the fallback text is used.
std::string creator_name(const json* profile) {
    for (const char* key : {"display_name", "email"})
        if (const auto* t = profile ? api::http::text_member(*profile, key) : nullptr; t && !t->empty()) return *t;
    return "未知成员";
}

}  // namespace

// Reads the rows with the given ids and returns them keyed by id, for the names list shows. base
// carries the caller's own filters. A failed read is logged and gives an empty map, so the list
// still appears without those names.
std::map<std::string, json> names(const account::remote::Remote& remote, std::string_view table,
                                  const std::vector<std::string>& ids, std::string_view columns, Query base) {
    std::map<std::string, json> out;
    if (ids.empty()) return out;
    base.param("select", columns).param("limit", std::uint64_t{100});
    auto rows = remote.rows_in(table, "id", ids, base);
    if (!rows) {
        core::logging::write("[MAILBOX] 读取 {} 失败：{}", table, rows.error().message);
        return out;
    }
    // The key is copied from r before r is moved into the map's value. Rows without a text id are
    // left out.
    for (auto& r : *rows)
        if (const auto* id = api::http::text_member(r, "id")) out.emplace(*id, std::move(r));
    return out;
}

// The record with this id when the caller may change it: 404 for a malformed id or no matching
// row, 403 without the right. action is the verb put into the 403 text. update_keyword and remove
// call it before they write.
std::expected<json, Error> owned(const account::remote::Remote& remote, std::string_view id, std::string_view action) {
    if (!is_record_id(id)) return std::unexpected(not_found());
    auto q = remote.in_team();
    q.filter("id", "eq", id).param("select", kRecordColumns);
    auto row = remote.row(kTable, q);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(not_found());
    if (!may_change(remote, **row)) return std::unexpected(Error(403, fmt::format("只有团队管理者或记住它的人可以{}", action)));
    return std::move(**row);
}

// Three outcomes: 400 for a value that is not text or is too long, nullopt for null or blank text,
// meaning no keyword condition, and otherwise the cleaned text.
std::expected<std::optional<std::string>, Error> keyword_of(const json& value) {
    if (value.is_null()) return std::optional<std::string>{};
    if (!value.is_string()) return std::unexpected(Error(400, "文件名关键词应当是文字"));
    const auto trimmed = core::util::trim(value.get_ref<const std::string&>());
    // Measured before control characters are removed, so they count towards the limit.
    if (core::util::char_length(trimmed) > kMaxKeyword) return std::unexpected(Error(400, "文件名关键词最多 100 字"));
    const auto cleaned = without_controls(trimmed);
    // Trimmed a second time, because removing control characters can bring spaces to the ends:
    // U+0001, a space and "x" become " x" and then "x".
    const auto kept = core::util::trim(cleaned);
    if (kept.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(kept));
}

// Builds the page's list in three steps: the records, then the mailbox and creator names they
// refer to, then one item per record.
api::http::Result list(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    const bool can_manage = manages(*remote);
    const auto mailbox = req.query("mailboxId");
    // A malformed mailbox id can match no record, so the answer is an empty list rather than an
    // error.
    if (mailbox && !is_record_id(*mailbox))
        return api::http::Resp::json({{"passwords", json::array()}, {"canManage", can_manage}});

    auto q = remote->in_team();
    // At most the 200 newest records are read; the mailbox filter below works on those.
    q.param("select", kRecordColumns).order("created_at.desc").param("limit", std::uint64_t{200});
    auto rows = remote->rows(kTable, q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (mailbox)
        std::erase_if(*rows, [&](const json& r) {
            const auto& m = api::http::member_or_null(r, "mailbox_id");
            // Records without a mailbox stay in the list of every mailbox: asked for A, rows of A
            // and rows with null remain and rows of B go.
            return !m.is_null() && m != json(*mailbox);
        });

    // Collected after the filter, so names are looked up just for records that will be shown. An
    // id may be repeated here; the maps hold it once.
    std::vector<std::string> mailbox_ids, creator_ids;
    for (const auto& r : *rows) {
        if (const auto* m = api::http::text_member(r, "mailbox_id")) mailbox_ids.push_back(*m);
        if (const auto* c = api::http::text_member(r, "created_by")) creator_ids.push_back(*c);
    }
    Query in_team;
    in_team.filter("team_id", "eq", remote->scope.team_id);
    const auto mailboxes = names(*remote, "mailbox_connections", mailbox_ids, "id,email", in_team);
    const auto creators = names(*remote, "profiles", creator_ids, "id,display_name,email", Query());

    json items = json::array();
    for (const auto& r : *rows) {
        // Stays null when the record has no mailbox or the lookup found no e-mail; the item still
        // carries the mailbox id.
        json mailbox_email = nullptr;
        if (const auto* m = api::http::text_member(r, "mailbox_id"))
            if (auto it = mailboxes.find(*m); it != mailboxes.end())
                if (const auto* email = api::http::text_member(it->second, "email")) mailbox_email = *email;
        // Null means the record names no creator. A creator whose profile was not found gets the
        // fallback name instead.
        json created_by = nullptr;
        if (const auto* c = api::http::text_member(r, "created_by")) {
            auto it = creators.find(*c);
            created_by = creator_name(it == creators.end() ? nullptr : &it->second);
        }
        // "canDelete" comes from may_change, the rule owned applies too, so what the page offers
        // agrees with what remove checks.
        items.push_back({{"id", api::http::member_or_null(r, "id")},
                         {"senderDomain", api::http::member_or_null(r, "sender_domain")},
                         {"filenameKeyword", api::http::member_or_null(r, "filename_keyword")},
                         {"mailboxId", api::http::member_or_null(r, "mailbox_id")},
                         {"mailboxEmail", mailbox_email},
                         {"hitCount", hit_count(r)},
                         {"lastUsedAt", api::http::member_or_null(r, "last_used_at")},
                         {"createdAt", api::http::member_or_null(r, "created_at")},
                         {"createdBy", created_by},
                         {"canDelete", may_change(*remote, r)}});
    }
    return api::http::Resp::json({{"passwords", std::move(items)}, {"canManage", can_manage}});
}

// Changes the keyword of one record. The input is checked before the connection is made, then come
// the right to change it, the search for a duplicate, the write and the audit entry.
api::http::Result update_keyword(const core::state::AppState& state, const api::http::Req& req) {
    const json body = req.json().value_or(json::object());
    const auto id = api::http::text_or_empty(body, "id");
    if (!is_record_id(id)) return std::unexpected(not_found());
    auto keyword = keyword_of(api::http::member_or_null(body, "filenameKeyword"));
    if (!keyword) return std::unexpected(std::move(keyword.error()));
    // JSON null stands for no keyword, both in the comparison with the stored value and in the
    // write.
    const json wanted = *keyword ? json(**keyword) : json();

    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto record = owned(*remote, id, "修改");
    if (!record) return std::unexpected(std::move(record.error()));
    const auto& before = api::http::member_or_null(*record, "filename_keyword");
    // An unchanged keyword is a success without a write or an audit entry.
    if (before == wanted) return api::http::Resp::json({{"success", true}});

    const auto& domain = api::http::member_or_null(*record, "sender_domain");
    const auto& mailbox = api::http::member_or_null(*record, "mailbox_id");
    // Searches for a record with the same domain, mailbox and wanted keyword. Null values need the
    // "is" filter, since an equality test does not match null in SQL.
    auto same = remote->in_team();
    same.param("select", "id").filter("sender_domain", "eq", domain.is_string() ? domain.get<std::string>() : std::string());
    if (mailbox.is_string()) same.filter("mailbox_id", "eq", mailbox.get<std::string>());
    else same.filter("mailbox_id", "is", "null");
    if (*keyword) same.filter("filename_keyword", "eq", **keyword);
    else same.filter("filename_keyword", "is", "null");
    auto other = remote->row(kTable, same);
    if (!other) return std::unexpected(std::move(other.error()));
    // The id comparison lets the record itself pass, for example when someone gave it the same
    // keyword after it was read above.
    if (*other && api::http::member_or_null(**other, "id") != json(id)) return std::unexpected(duplicate());

    auto q = remote->in_team();
    q.param("select", "id").filter("id", "eq", id);
    auto written = remote->db->write(remote->token, "PATCH", kTable, q,
                                     {{"filename_keyword", wanted}, {"updated_at", core::util::now_iso()}});
    if (!written) {
        // Two callers can both get past the search; a conflict the database reports on the write
        // gives the same 409.
        if (written.error().is_conflict()) return std::unexpected(duplicate());
        return std::unexpected(account::remote::db_error(std::move(written.error())));
    }
    // No returned row means nothing matched, as when the record was deleted after owned read it.
    if (written->empty()) return std::unexpected(not_found());
    // Written only after a row was changed, with the values read before the write, so the entry
    // shows the old keyword beside the new one.
    remote->audit("attachment_password.update", kTable, id,
                  {{"sender_domain", domain}, {"mailbox_id", mailbox}, {"filename_keyword_from", before},
                   {"filename_keyword_to", wanted}});
    return api::http::Resp::json({{"success", true}});
}

api::http::Result remove(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // A missing id becomes empty text, which owned answers with 404.
    const auto id = req.query("id").value_or(std::string());
    auto record = owned(*remote, id, "删除");
    if (!record) return std::unexpected(std::move(record.error()));
    auto q = remote->in_team();
    q.param("select", "id").filter("id", "eq", id);
    auto removed = remote->remove(kTable, q);
    if (!removed) return std::unexpected(std::move(removed.error()));
    // The record can disappear between the check and the delete; that gives 404 and no audit
    // entry.
    if (removed->empty()) return std::unexpected(not_found());
    // The details come from the row owned returned, because the table no longer has it.
    remote->audit("attachment_password.delete", kTable, id,
                  {{"sender_domain", api::http::member_or_null(*record, "sender_domain")},
                   {"mailbox_id", api::http::member_or_null(*record, "mailbox_id")},
                   {"filename_keyword", api::http::member_or_null(*record, "filename_keyword")},
                   {"hit_count", api::http::member_or_null(*record, "hit_count")}});
    return api::http::Resp::json({{"success", true}});
}

}  // namespace tidepost::attachments::passwords

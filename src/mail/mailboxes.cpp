/*
 * Serves the requests that connect, list, remove and sync a space's mailboxes. Connecting moves
 * from cheap checks to costly ones: role, form of the body, address lookup, existing row, then a
 * real IMAP login and a real SMTP login, and nothing is saved before both have passed. The
 * server's record comes first throughout, and the local row, password cache and sync job follow
 * it. Listing joins mailbox rows with signature rows by trimmed, lower-cased address, so that form
 * has to stay the same on both sides. Progress events, tracking and label clearing are side work
 * whose failure does not fail the request.
 */
#include "mail/mailboxes.hpp"


#include "account/shell.hpp"
#include "api/route.hpp"
#include "api/timing.hpp"
#include "core/hooks.hpp"
#include "core/installed.hpp"
#include "core/logging.hpp"
#include "core/platform/shell.hpp"
#include "core/rt.hpp"
#include "core/state.hpp"
#include "core/util.hpp"
#include "mail/mailbox_access.hpp"
#include "mail/sync_jobs.hpp"
#include "mail/wire/imap_mailbox.hpp"
#include "mail/wire/imap_transport.hpp"
#include "mail/wire/signature.hpp"
#include "mail/wire/smtp.hpp"
#include "server/serverdb.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <future>
#include <mutex>
#include <set>

namespace tidepost::mail::mailboxes {

namespace {

using nlohmann::json;

// `s` without ASCII white space at either end.
std::string_view trim_ascii(std::string_view s) {
    // Takes unsigned char because std::isspace is undefined for negative values, which the bytes
    // of UTF-8 text can be where char is signed.
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string trim_lower(std::string_view s) {
    return core::util::ascii_lower(trim_ascii(s));
}

// Reads one optional member of type T; a member of another type makes the
// whole body unreadable.
template <class T>
bool read_member(const json& obj, const char* key, std::optional<T>& out) {
    // A missing member and an explicit null both succeed and leave `out` empty, so callers cannot
    // tell the two apart.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    // Only text and booleans are checked. Another T would need its own branch, since the get below
    // throws on a type it cannot convert.
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    }
    out = it->template get<T>();
    return true;
}

}  // namespace

// Parses the text twice. The first pass gives broken JSON and non-objects their own error; the
// second refuses repeated names, so {"host":"a","host":"b"} fails instead of one of the two hosts
// quietly winning.
std::expected<ConnectBody, std::string> ConnectBody::from_text(std::string_view text) {
    auto parsed = api::http::read_json(text);
    if (!parsed) return std::unexpected("the body is not JSON");
    if (!parsed->is_object()) return std::unexpected("the body is not a JSON object");
    if (!api::http::read_json(text, /*unique_names=*/true)) return std::unexpected("the body names a member twice");
    const json& doc = *parsed;

    ConnectBody b;
    // The chain stops at the first member of the wrong type. What was read until then is dropped
    // with `b`, so no half-filled body gets out.
    bool ok = read_member(doc, "email", b.email) && read_member(doc, "host", b.host) &&
              read_member(doc, "password", b.password) && read_member(doc, "secure", b.secure) &&
              read_member(doc, "smtpHost", b.smtp_host) && read_member(doc, "smtpSecurity", b.smtp_security) &&
              read_member(doc, "progressId", b.progress_id) && read_member(doc, "authservId", b.authserv_id);
    if (!ok) return std::unexpected("a member of the body has the wrong type");
    // Ports stay raw JSON here because both a number and digit text are accepted; `port_of` judges
    // type and range later.
    if (auto it = doc.find("port"); it != doc.end() && !it->is_null()) b.port = *it;
    if (auto it = doc.find("smtpPort"); it != doc.end() && !it->is_null()) b.smtp_port = *it;
    return b;
}

std::string ConnectBody::normalized_email() const { return trim_lower(email.value_or("")); }

// Fails only on a port, and the error is the member's name. `connect_imap` relies on this when it
// dereferences the result after checking both ports itself. The login is not set here: it is known
// only once the IMAP server has accepted one.
std::expected<mail::ServerSettings, std::string> ConnectBody::settings() const {
    auto imap_port = port_of(port, 993);
    if (!imap_port) return std::unexpected("port");
    auto smtp = port_of(smtp_port, 465);
    if (!smtp) return std::unexpected("smtpPort");
    mail::ServerSettings s;
    s.host = trim_lower(host.value_or(""));
    s.port = *imap_port;
    s.secure = secure.value_or(true);
    s.smtp_host = trim_lower(smtp_host.value_or(""));
    s.smtp_port = *smtp;
    const std::string sec = smtp_security.value_or("");
    // Only the exact texts "none" and "starttls" leave TLS; a missing or unknown value falls to
    // Tls, so a misspelt mode never turns encryption off.
    s.smtp_security = sec == "none"       ? mail::wire::smtp::SmtpSecurity::None
                      : sec == "starttls" ? mail::wire::smtp::SmtpSecurity::StartTls
                                          : mail::wire::smtp::SmtpSecurity::Tls;
    s.authserv_id = std::string(core::util::trim(authserv_id.value_or("")));
    return s;
}

// Gives the fallback for a missing or null port and nothing for an unusable one. With fallback
// 993: null gives 993, 587 and " +587 " give 587, while 0, -1, 65536, 25.0 and "" give nothing.
std::optional<std::uint16_t> port_of(const std::optional<json>& value, std::uint16_t fallback) {
    if (!value || value->is_null()) return fallback;
    std::uint64_t n = 0;
    if (value->is_number_unsigned()) {
        n = value->get<std::uint64_t>();
    } else if (value->is_number_integer()) {
        // The sign is checked before the cast, because a negative value would turn into a huge
        // unsigned one.
        if (value->get<std::int64_t>() < 0) return std::nullopt;
        n = static_cast<std::uint64_t>(value->get<std::int64_t>());
    } else if (value->is_string()) {
        std::string_view s = trim_ascii(value->get_ref<const std::string&>());
        // One leading plus is taken off by hand, since std::from_chars does not accept it. "++5"
        // still fails the digit check below.
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty() || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
            return std::nullopt;
        }
        // Digits alone do not prove the number fits: a run of 30 nines passes the check above and
        // is refused here as out of range.
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // The range has to be checked before narrowing to 16 bits, or 65537 would wrap around to port
    // 1.
    if (n < 1 || n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

// Writes one of three values into each object row: true or false when the signatures were read,
// null when they were not, so a reader can tell "no signature" from "unknown".
void add_signature_states(json& rows, const std::optional<std::map<std::string, bool>>& states) {
    if (!rows.is_array()) return;
    for (auto& row : rows) {
        if (!row.is_object()) continue;
        if (!states) {
            row["has_signature"] = nullptr;
            continue;
        }
        // Only the row's address is normalised here, so the keys of `states` must already be
        // trimmed and lower-cased. An address without an entry counts as having no signature.
        auto found = states->find(trim_lower(api::http::text_or_empty(row, "email")));
        row["has_signature"] = found != states->end() && found->second;
    }
}

}  // namespace tidepost::mail::mailboxes

// ---------------------------------------------------------------------------
// Routes.

namespace tidepost::mail::mailboxes {

namespace {

using nlohmann::json;

// Start-up may install the clearer before this file's globals would be
// set up, so the slot is made on first use.
core::Installed<CatalogClearer>& clearer_slot() {
    static core::Installed<CatalogClearer> slot;
    return slot;
}

// Compares bytes exactly, case included, so `classify` lowers its text first and keeps its needles
// in lower case.
bool has_text(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return haystack.find(n) != std::string_view::npos; });
}

bool valid_address(std::string_view email) {
    auto at = email.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    if (email.substr(at + 1).find('.') == std::string_view::npos) return false;
    for (std::size_t i = 0; i < email.size();) {
        // Steps by whole characters instead of bytes, so the white space test sees a multi-byte
        // character as one.
        auto [c, n] = core::util::next_char(email, i);
        if (core::util::is_space(c)) return false;
        i += n;
    }
    return true;
}

// The stored host and port of a row's settings against the request's.
bool same_server(const json& settings, const char* host_key, const char* port_key, std::uint16_t fallback,
                 std::string_view host, std::uint16_t port) {
    // Stays empty when the settings hold no host text, which then differs from any host that
    // passed `host_problem`.
    std::string stored;
    json stored_port;
    if (settings.is_object()) {
        if (auto it = settings.find(host_key); it != settings.end() && it->is_string()) stored = it->get<std::string>();
        if (auto it = settings.find(port_key); it != settings.end()) stored_port = *it;
    }
    // A stored port that is missing or not a non-negative integer counts as the fallback, so a row
    // without one equals a request for 993. The comparison is done in 64 bits: a stored 66529 does
    // not wrap around to 993.
    std::uint64_t p = fallback;
    if (stored_port.is_number_unsigned()) p = stored_port.get<std::uint64_t>();
    else if (stored_port.is_number_integer() && stored_port.get<std::int64_t>() >= 0) p = static_cast<std::uint64_t>(stored_port.get<std::int64_t>());
    return core::util::ascii_iequal(stored, host) && p == port;
}

std::string domain_of(std::string_view email) {
    auto at = email.find('@');
    if (at == std::string_view::npos) return {};
    auto rest = email.substr(at + 1);
    return std::string(rest.substr(0, rest.find('@')));
}

// Splits one failure by audience: the raw detail goes to the log, the short code to tracking, and
// the classified sentence to the person as a 502.
api::http::ApiError failed_check(std::string_view kind, std::string_view detail, std::string_view domain) {
    core::logging::write("[IMAP] 邮箱连接失败（{}）：{}", kind, detail);
    auto f = classify(kind, detail);
    core::hooks::track("mailbox_connect_failed", json{{"email_domain", domain}, {"error_code", f.code}});
    return api::http::ApiError(502, f.message);
}

}  // namespace

// A row counts as a signature when its HTML has an image or some text, so empty markup gives
// false. Keys are the addresses as stored, and when an address comes twice the later row wins.
std::map<std::string, bool> signature_states(const std::vector<json>& rows) {
    std::map<std::string, bool> out;
    for (const auto& row : rows) {
        const std::string email = api::http::text_or_empty(row, "mailbox_email");
        const std::string html = api::http::text_or_empty(row, "html");
        out[email] = html.find("<img") != std::string::npos || !wire::signature::text(html).empty();
    }
    return out;
}

// Judges the text alone, without a lookup. The host is expected in lower case, as both callers'
// `trim_lower` gives it, because "localhost" is compared exactly. 253 is the longest a DNS name
// may be in text form.
std::optional<std::string> host_problem(std::string_view host, std::string_view label) {
    // "localhost" only when the person starting the program named it a local mail host
    const bool listed = mail::wire::imap::transport().local_hosts.contains(host);
    bool ok = !host.empty() && (host != "localhost" || listed) && host.size() <= 253;
    bool named = false;
    for (unsigned char c : host) {
        // The explicit 0x80 test keeps non-ASCII letters out even where a locale makes
        // std::isalnum accept them.
        if (!(std::isalnum(c) || c == '-' || c == '.') || c >= 0x80) ok = false;
        if (!(std::isdigit(c) || c == '.')) named = true;
    }
    if (ok && named) return std::nullopt;
    return "请输入有效的 " + std::string(label) + " 域名，不支持直接填写 IP 或 localhost";
}

// Reports only the "not public" outcome. Another error, such as a failed lookup, passes here and
// is left to the login check, where `classify` can word it. The outcome is recognised by comparing
// texts, so `dialable` and `not_public_text` have to keep producing the same sentence.
std::optional<std::string> address_problem(const std::string& host, std::uint16_t port, std::string_view label) {
    auto addresses = mail::wire::imap::dialable(host, port, label);
    if (!addresses && addresses.error() == mail::wire::imap::not_public_text(label, host))
        return "请输入有效的 " + std::string(label) + " 域名，不支持直接填写 IP 或 localhost";
    return std::nullopt;
}

// The groups are tried in order and the first hit wins, so their order is part of the result: "TLS
// handshake timed out" also matches the TLS group, but is reported as "timeout" because that group
// comes earlier.
Failure classify(std::string_view kind, std::string_view detail) {
    const std::string label = kind == "smtp" ? "SMTP 发信" : "IMAP 收信";
    const std::string text = core::util::to_lower(detail);
    // 535 is the SMTP reply for refused credentials, which catches servers whose wording matches
    // none of the other texts.
    if (has_text(text, {"登录失败", "authentication", "auth failed", "login failed", "invalid credentials", "535", "unsafe login"}))
        return {"auth", "邮箱认证失败，请检查账号和应用专用密码"};
    if (has_text(text, {"timed out", "timeout", "超时", "内没有连上"}))
        return {"timeout", "连接" + label + "服务器超时，请检查主机和端口；填写无误的话，可能是服务器网络暂时不通，请稍后重试"};
    if (has_text(text, {"解析", "failed to lookup", "nodename", "no such host", "name or service not known"}))
        return {"dns", "找不到" + label + "服务器，请检查主机名"};
    if (has_text(text, {"tls", "ssl", "certificate", "加密连接", "wrong version number", "handshake"}))
        return {"tls", label + "服务器的安全连接（TLS）建立失败，请检查端口和加密方式"};
    if (has_text(text, {"refused", "连不上", "unreachable", "network is down"}))
        return {"refused", label + "服务器拒绝连接或网络不通，请检查主机和端口"};
    return {"other", kind == "smtp" ? "无法连接 SMTP 发信服务，请检查主机、端口和加密方式" : "无法连接 IMAP 服务，请检查主机、端口和 TLS 设置"};
}

// Best effort: without an app or a usable id nothing is sent, and a failed send is only logged.
// The id is trimmed before it is measured and sent, and may have at most 64 bytes.
void emit_connect_stage(const core::state::AppState& state, const std::optional<std::string>& progress_id, std::string_view stage) {
    if (!state.app || !progress_id) return;
    auto id = core::util::trim(*progress_id);
    if (id.empty() || id.size() > 64) return;
    if (auto sent = state.app->emit("tidepost:mailbox-connect-progress", json{{"id", id}, {"stage", stage}}); !sent)
        core::logging::write("[MAILBOX] 发送接入进度失败：{}", sent.error());
}

// A malformed id gets the same 404 as an unknown one, before any request is made. The query goes
// through `in_team()`, so the caller's text for "not found" also covers a mailbox that scope
// leaves out.
std::expected<TeamMailbox, api::http::ApiError> team_mailbox(const account::remote::Remote& remote, std::string_view id,
                                                        std::string_view not_found) {
    if (!account::shell::is_uuid(id)) return std::unexpected(api::http::ApiError(404, std::string(not_found)));
    auto row = remote.row("mailbox_connections", remote.in_team().param("select", "id,email,settings").filter("id", "eq", id));
    if (!row) return std::unexpected(std::move(row.error()));
    // Two layers: the outer one holds a failed request, the inner one is empty when the request
    // worked but found no row.
    if (!*row) return std::unexpected(api::http::ApiError(404, std::string(not_found)));
    TeamMailbox m;
    m.id = std::string(id);
    const auto& r = **row;
    m.email = trim_lower(api::http::text_or_empty(r, "email"));
    if (auto it = r.find("settings"); it != r.end()) m.settings = *it;
    return m;
}

void set_catalog_clearer(CatalogClearer clearer) { clearer_slot().install(std::move(clearer)); }

// Returns how many labels were cleared. 0 also stands for mailboxes remaining, a failed count, no
// clearer or a failed clear, and the last three do not stop the removal that called this.
std::uint64_t clear_labels_if_no_mailbox(const account::remote::Remote& remote) {
    // Rows still "pending" are left out of the count, so they do not keep the labels alive on
    // their own.
    auto left = remote.db->count(remote.token, "mailbox_connections",
                                 remote.in_team().param("select", "id").filter("status", "neq", "pending"));
    // A failed count must not pass for zero mailboxes, since that would clear labels still in use.
    if (!left) {
        auto e = account::remote::db_error(std::move(left.error()));
        core::logging::write("[MAILBOX] 删除后数不了剩余邮箱，分类先不动：{}", e.message);
        return 0;
    }
    if (*left > 0) return 0;
    // Read at the time of the call, so a clearer installed later in start-up is found. An empty
    // one means there is nothing to call.
    const auto clear = clearer_slot().current();
    if (!*clear) return 0;
    auto cleared = (*clear)(remote);
    if (!cleared) {
        core::logging::write("[MAILBOX] 最后一个邮箱删除后清空分类失败：{}", cleared.error().message);
        return 0;
    }
    return *cleared;
}

api::http::Result connect_imap(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (remote->scope.team_role != "team_admin") return std::unexpected(api::http::ApiError(403, "只有团队管理者可以接入邮箱"));

    // An unreadable body becomes an empty one, so it ends at the address check just below with a
    // 400 and not with an error of its own.
    auto body = ConnectBody::from_text(req.body).value_or(ConnectBody{});
    api::timing::Steps steps("接入邮箱");
    const auto email = body.normalized_email();
    if (!valid_address(email)) return std::unexpected(api::http::ApiError(400, "请输入有效的邮箱地址"));
    const auto host = trim_lower(body.host.value_or(""));
    if (auto p = host_problem(host, "IMAP")) return std::unexpected(api::http::ApiError(400, *p));
    // This check and the one for the SMTP port below have to stay ahead of `*body.settings()`,
    // which would otherwise dereference an error.
    if (!port_of(body.port, 993)) return std::unexpected(api::http::ApiError(400, "IMAP 端口无效"));
    const auto smtp_host = trim_lower(body.smtp_host.value_or(""));
    if (auto p = host_problem(smtp_host, "SMTP")) return std::unexpected(api::http::ApiError(400, *p));
    if (!port_of(body.smtp_port, 465)) return std::unexpected(api::http::ApiError(400, "SMTP 端口无效"));
    // Measured in bytes after trimming, the same form that `settings()` keeps.
    if (core::util::trim(body.authserv_id.value_or("")).size() > 255)
        return std::unexpected(api::http::ApiError(400, "收信服务器标识太长"));
    auto settings = *body.settings();
    // Comes after all the checks on text, so a plainly wrong form is answered before the hosts are
    // examined as addresses.
    if (auto p = address_problem(settings.host, settings.port, "IMAP")) return std::unexpected(api::http::ApiError(400, *p));
    if (auto p = address_problem(settings.smtp_host, settings.smtp_port, "SMTP"))
        return std::unexpected(api::http::ApiError(400, *p));

    // No row is a normal result here and means a new mailbox; only a failed request ends the call.
    auto existing = remote->row("mailbox_connections", remote->in_team().param("select", "id,settings").filter("email", "eq", email));
    if (!existing) return std::unexpected(std::move(existing.error()));
    // Taken byte for byte: a password may begin or end with a blank.
    std::string password = body.password.value_or("");
    // An empty password means "keep the saved one". That holds only while both hosts and both
    // ports equal the stored ones, so a saved password is not tried against a different server:
    // moving SMTP from 465 to 587 alone asks for it again.
    if (password.empty()) {
        const std::string changed = "改了服务器地址或端口，需要重新输入邮箱密码或应用专用密码";
        if (!*existing) return std::unexpected(api::http::ApiError(400, "新邮箱需要输入邮箱密码或应用专用密码"));
        const auto& row = **existing;
        const json row_settings = row.contains("settings") ? row.at("settings") : json();
        const auto id = row.contains("id") && row.at("id").is_string() ? row.at("id").get<std::string>() : std::string();
        if (id.empty() || !same_server(row_settings, "host", "port", 993, settings.host, settings.port) ||
            !same_server(row_settings, "smtpHost", "smtpPort", 465, settings.smtp_host, settings.smtp_port))
            return std::unexpected(api::http::ApiError(400, changed));
        auto saved = mail::mailbox_access::saved_password(state, id);
        if (!saved) return std::unexpected(std::move(saved.error()));
        // The server may know the mailbox without holding a password for it; the person then has
        // to type one, as after a change of server.
        if (!*saved) return std::unexpected(api::http::ApiError(400, changed));
        password = std::move(**saved);
    }
    steps.mark("查重");

    // The sealing key arrives in the cache while the mail servers are checked.
    auto key_promise = std::make_shared<std::promise<std::expected<std::string, api::http::ApiError>>>();
    // A future taken from a promise does not wait in its destructor, unlike one from std::async,
    // so a failed login below can return at once. The task's shared pointer keeps the promise
    // alive after that.
    auto key_future = key_promise->get_future();
    // The task gets its own clone of the state because it may outlive this request.
    core::rt::spawn_named("seal-key", [s = state.clone(), key_promise] { key_promise->set_value(mail::mailbox_access::seal_key(s)); });

    const auto domain = domain_of(email);
    core::hooks::track("mailbox_connect_started", json{{"email_domain", domain}});
    emit_connect_stage(state, body.progress_id, "imap");
    // The address keeps the case it was typed in for the login; a server
    // that only knows the lower-cased form is asked with that once more,
    // and the form it took is the one kept.
    settings.login = std::string(core::util::trim(body.email.value_or("")));
    // On success the result is the login the server accepted, which can differ in case from the
    // one typed.
    auto checked = mail::wire::imap::verify(settings.imap(email, password));
    if (!checked) return std::unexpected(failed_check("imap", checked.error().full(), domain));
    settings.login = *checked == email ? std::string() : *checked;
    steps.mark("验证收信");
    emit_connect_stage(state, body.progress_id, "smtp");
    // Has to follow the line that settles `settings.login`, so the SMTP check is built from the
    // settings that will be saved.
    if (auto checked = mail::wire::smtp::verify(settings.smtp(email, password)); !checked)
        return std::unexpected(failed_check("smtp", checked.error(), domain));
    steps.mark("验证发信");
    try {
        // Blocks until the task has finished. A returned error is only logged, and a promise
        // destroyed without a value makes get() throw, which the handler below absorbs; saving
        // goes ahead in either case.
        if (auto key = key_future.get(); !key) core::logging::write("[MAILBOX] 预取服务端加密公钥失败：{}", key.error().message);
    } catch (const std::exception&) {
        // a prefetch that fell over: saving fetches the key itself
    }
    steps.mark("预取公钥");

    emit_connect_stage(state, body.progress_id, "save");
    // The first lasting change of the whole call: every return above leaves the server's record
    // and the local row as they were.
    auto id = mail::mailbox_access::save(state, email, settings, password);
    if (!id) {
        core::hooks::track("mailbox_connect_failed", json{{"email_domain", domain}, {"error_code", "save"}});
        return std::unexpected(std::move(id.error()));
    }
    steps.mark("保存");
    core::hooks::track("mailbox_connected", json{{"email_domain", domain}, {"mailbox_id", *id}});
    // The server already holds the mailbox at this point, so a failed local write is logged and
    // not returned; the background refresh started next can still bring the row in.
    if (auto adopted = mail::mailbox_access::adopt_local(state, *id, email, settings, remote->scope); !adopted)
        core::logging::write("[MAILBOX] 接入后写本机镜像失败：{}", adopted.error().message);
    mail::mailbox_access::refresh_later(state, "[MAILBOX] 接入后刷新邮箱失败：");
    steps.mark("返回");
    return api::http::Resp::json(json{{"connected", true},
                                 {"email", email},
                                 {"mailboxId", *id},
                                 {"team", {{"id", remote->scope.team_id}, {"name", remote->scope.space_name}}}});
}

// Needs no manager role, unlike connecting and removing; the role only decides `canManageTeam` and
// `connectChains`. At most 100 mailboxes are returned, newest first.
api::http::Result list(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    const auto& scope = remote->scope;
    auto rows = remote->db->rows(remote->token, "mailbox_connections",
                                 remote->in_team()
                                     .param("select", "id,team_id,provider,email,status,last_synced_at,last_error,created_at,settings")
                                     .filter("status", "in", "pending,syncing,connected,error,paused")
                                     .order("created_at.desc")
                                     .param("limit", 100));
    if (!rows) {
        auto e = account::remote::db_error(std::move(rows.error()));
        // Only a 502 gets the list's own wording; errors with another status keep their status and
        // message.
        if (e.status == 502) return std::unexpected(api::http::ApiError(502, "读取邮箱列表失败"));
        return std::unexpected(std::move(e));
    }
    std::vector<std::string> addresses;
    for (const auto& r : *rows) addresses.push_back(trim_lower(api::http::text_or_empty(r, "email")));
    std::optional<std::map<std::string, bool>> states;
    auto signatures = remote->db->rows_in(remote->token, "mailbox_signatures", "mailbox_email", addresses,
                                          server::serverdb::Query()
                                              .param("select", "mailbox_email,html")
                                              .filter("organization_id", "eq", scope.organization_id)
                                              .filter("deleted_at", "is", "null")
                                              .param("limit", 500));
    // A failed signature read does not fail the list: `states` stays empty and each row then
    // carries null for `has_signature`.
    if (signatures) states = signature_states(*signatures);
    else (void)account::remote::db_error(std::move(signatures.error()));

    json mailboxes = json::array();
    // The rows are moved out here, so the addresses had to be collected before, and the signature
    // states are added to the moved rows afterwards.
    for (auto& r : *rows) mailboxes.push_back(std::move(r));
    add_signature_states(mailboxes, states);
    const bool manager = scope.team_role == "team_admin";
    json chains = json::array();
    // Stays an empty list for anyone who is not a manager.
    if (manager) chains.push_back({{"id", scope.team_id}, {"name", scope.space_name}, {"team_type", scope.team_type}});
    return api::http::Resp::json(json{
        {"mailboxes", std::move(mailboxes)},
        {"currentTeam",
         {{"id", scope.team_id}, {"name", scope.space_name}, {"team_type", scope.team_type}, {"space_kind", scope.personal ? "personal" : "team"}}},
        {"teams", json::array({{{"id", scope.team_id}, {"name", scope.space_name}}})},
        {"canManageTeam", manager},
        {"connectChains", std::move(chains)}});
}

// Deletes on the server before touching anything local, so a refused or failed delete leaves this
// computer's copy and its sync job intact.
api::http::Result remove(const core::state::AppState& state, const api::http::Req& req) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (remote->scope.team_role != "team_admin") return std::unexpected(api::http::ApiError(403, "你不能删除这个团队的邮箱"));
    auto id = req.query("mailboxId");
    if (!id || id->empty()) return std::unexpected(api::http::ApiError(400, "缺少邮箱 ID"));
    // Fetched before the delete because the local clean-up needs the address, which can no longer
    // be read from the server afterwards.
    auto mailbox = team_mailbox(*remote, *id, "邮箱不存在或无权操作");
    if (!mailbox) return std::unexpected(std::move(mailbox.error()));

    if (auto deleted = remote->delete_minimal("mailbox_connections", remote->in_team().filter("id", "eq", *id)); !deleted) {
        if (deleted.error().status == 502) return std::unexpected(api::http::ApiError(502, "彻底删除邮箱失败"));
        return std::unexpected(std::move(deleted.error()));
    }
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(api::http::ApiError::from_db(conn.error()));
    // In the personal space this also removes a row of the same address that was never linked to
    // the server, and so has a different id. In a team space ?3 is false and only the id counts.
    if (auto r = conn->execute("DELETE FROM mailbox_connections WHERE id = ?1 OR (?3 AND email = ?2 AND server_linked = 0)", *id,
                               mailbox->email, remote->scope.personal);
        !r)
        return std::unexpected(api::http::ApiError::from_db(r.error()));
    // Drops the cached entry by id, after which the job for the same mailbox is cancelled, so
    // neither waits for the background refresh.
    if (state.mailboxes) state.mailboxes->remove(*id);
    mail::sync::cancel_job(*id);
    mail::mailbox_access::refresh_later(state, "[MAILBOX] 删除后刷新邮箱失败：");
    // Runs after the server delete, so the mailbox just removed is not counted among those left.
    // Team spaces keep their labels and report 0.
    const std::uint64_t removed = remote->scope.personal ? clear_labels_if_no_mailbox(*remote) : 0;
    return api::http::Resp::json(json{{"labelsRemoved", removed}, {"success", true}});
}

// Only raises the wake-up and returns at once: success means the request was taken, not that a
// sync has run, and it is the same answer when there is no wake-up to raise.
api::http::Result sync_now(const core::state::AppState& state) {
    if (state.sync_wake) state.sync_wake->raise();
    return api::http::Resp::json(json{{"success", true}});
}


}  // namespace tidepost::mail::mailboxes

/*
 * Turns the JSON text of a mailbox connect request into typed fields and then into mail server
 * settings, and separately marks mailbox list rows with their signature state.
 * ConnectBody::from_text checks shape and member types but keeps both ports as raw JSON;
 * settings() later judges them through port_of and fills in defaults. Nothing is kept between
 * calls, and trim_lower gives hosts, addresses and row lookups one normal form.
 */
#include "api/mailboxes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

namespace tidepost::api::mailboxes {

namespace {

using nlohmann::json;

std::string trim_lower(std::string_view s) {
    // The argument is unsigned char because std::isspace is undefined for negative values, which a
    // plain char holding a non-ASCII byte may have.
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Reads one optional member of type T; a member of another type makes the
// whole body unreadable.
template <class T>
bool read_member(const json& obj, const char* key, std::optional<T>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    // get<T>() throws on a JSON value of an unfitting type, so the type is tested first and a
    // mismatch comes back as false.
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    }
    out = it->template get<T>();
    return true;
}

}  // namespace

std::expected<ConnectBody, std::string> ConnectBody::from_text(std::string_view text) {
    std::set<std::string> seen;
    bool duplicate = false;
    // A parsed object keeps one value per key, so a repeated key can only be noticed while
    // parsing. Keys of the outermost object arrive at depth 1; repeats in nested objects are not
    // counted. The callback returns true even for a repeat, since false would drop the value.
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
            duplicate = true;
        }
        return true;
    };
    json doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::unexpected("the body is not JSON");
    if (!doc.is_object()) return std::unexpected("the body is not a JSON object");
    if (duplicate) return std::unexpected("the body names a member twice");

    ConnectBody b;
    bool ok = read_member(doc, "email", b.email) && read_member(doc, "host", b.host) &&
              read_member(doc, "password", b.password) && read_member(doc, "secure", b.secure) &&
              read_member(doc, "smtpHost", b.smtp_host) && read_member(doc, "smtpSecurity", b.smtp_security) &&
              read_member(doc, "progressId", b.progress_id);
    if (!ok) return std::unexpected("a member of the body has the wrong type");
    // Ports skip the type check: {"port": true} is read here and refused later by settings(),
    // which can name the member.
    if (auto it = doc.find("port"); it != doc.end() && !it->is_null()) b.port = *it;
    if (auto it = doc.find("smtpPort"); it != doc.end() && !it->is_null()) b.smtp_port = *it;
    return b;
}

std::string ConnectBody::normalized_email() const { return trim_lower(email.value_or("")); }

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
    s.smtp_security = sec == "none"       ? mail::smtp::SmtpSecurity::None
                      : sec == "starttls" ? mail::smtp::SmtpSecurity::StartTls
                                          : mail::smtp::SmtpSecurity::Tls;
    return s;
}

std::optional<std::uint16_t> port_of(const std::optional<json>& value, std::uint16_t fallback) {
    if (!value || value->is_null()) return fallback;
    std::uint64_t n = 0;
    if (value->is_number_unsigned()) {
        n = value->get<std::uint64_t>();
    } else if (value->is_number_integer()) {
        if (value->get<std::int64_t>() < 0) return std::nullopt;
        n = static_cast<std::uint64_t>(value->get<std::int64_t>());
    } else if (value->is_string()) {
        std::string_view s = value->get_ref<const std::string&>();
        auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
        while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
        // std::from_chars accepts no plus sign, so one is removed: " +993 " gives 993, while
        // "++993" fails the digit test.
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty() || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
            return std::nullopt;
        }
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // The range is tested on the 64-bit value, because the cast would turn 65536 into 0.
    if (n < 1 || n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

void add_signature_states(json& rows, const std::optional<std::map<std::string, bool>>& states) {
    if (!rows.is_array()) return;
    for (auto& row : rows) {
        // operator[] with a text key throws on numbers, texts and arrays, so rows that are not
        // objects stay as they are.
        if (!row.is_object()) continue;
        if (!states) {
            row["has_signature"] = nullptr;
            continue;
        }
        auto it = row.find("email");
        std::string email = (it != row.end() && it->is_string()) ? trim_lower(it->get_ref<const std::string&>()) : "";
        // The map's keys must already be trimmed and lower-cased, as only the row's side is
        // normalised here.
        auto found = states->find(email);
        row["has_signature"] = found != states->end() && found->second;
    }
}

}  // namespace tidepost::api::mailboxes

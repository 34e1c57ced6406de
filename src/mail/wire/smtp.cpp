#include "mail/wire/smtp.hpp"

#include "core/util.hpp"
#include "mail/wire/imap_transport.hpp"
#include "mail/wire/smtp_message.hpp"

#include <curl/curl.h>
#include <fmt/core.h>
#include <poll.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tidepost::mail::wire::smtp {

std::string_view security_name(SmtpSecurity s) {
    switch (s) {
        case SmtpSecurity::Tls: return "tls";
        case SmtpSecurity::StartTls: return "starttls";
        case SmtpSecurity::None: return "none";
    }
    return "tls";
}

std::optional<SmtpSecurity> security_from_name(std::string_view text) {
    if (text == "tls") return SmtpSecurity::Tls;
    if (text == "starttls") return SmtpSecurity::StartTls;
    if (text == "none") return SmtpSecurity::None;
    return std::nullopt;
}

std::string new_message_id(std::string_view sender_address) {
    const auto at = sender_address.rfind('@');
    std::string domain;
    if (at != std::string_view::npos) {
        for (char c : core::util::lower_full(core::util::trim(sender_address.substr(at + 1))))
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') domain += c;
    }
    if (domain.empty()) domain = "tidepost-desktop.local";
    return fmt::format("<{}@{}>", core::util::new_id(), domain);
}

namespace {

constexpr long kOperationMs = 30'000;  // connect, each server answer, a stalled upload
constexpr std::size_t kLineCap = 512;  // what is kept of one server line

// One configured SMTP client: the handle, the pinned addresses and what the
// server said. Only incoming protocol lines are looked at: outgoing ones
// carry the AUTH exchange.
struct Client {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h{nullptr, &curl_easy_cleanup};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> pinned{nullptr, &curl_slist_free_all};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt{nullptr, &curl_slist_free_all};
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string last_line;            // the server's last reply line
    std::optional<std::string> auth;  // the mechanisms of the EHLO answer's AUTH line
    bool quitting = false;            // QUIT went out: its "221" is not the reply that counts
    std::string url;
    // What the last EHLO answer announced (the one after STARTTLS counts).
    int ehlo_lines = -1;  // lines of the EHLO answer read so far; -1: none under way
    bool eight_bit_mime = false, size = false, smtputf8 = false;
    std::string inbox;  // read from the server and not yet taken as a reply
};

// Takes one line of an EHLO answer: the first names the server, every other
// one an extension ("250-8BITMIME", "250 SIZE 1000").
void ehlo_line(Client& c, std::string_view line) {
    if (line.size() < 4 || line.substr(0, 3) != "250") {
        c.ehlo_lines = -1;
        return;
    }
    if (c.ehlo_lines++ > 0) {
        auto keyword = core::util::ascii_lower(line.substr(4, line.find(' ', 4) == std::string_view::npos ? std::string_view::npos
                                                                                                          : line.find(' ', 4) - 4));
        if (keyword == "8bitmime") c.eight_bit_mime = true;
        else if (keyword == "size") c.size = true;
        else if (keyword == "smtputf8") c.smtputf8 = true;
    }
    if (line[3] != '-') c.ehlo_lines = -1;
}

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* c = static_cast<Client*>(user);
    // of our own lines only the command word of QUIT is looked at
    if (type == CURLINFO_HEADER_OUT && size >= 4 && core::util::ascii_lower(std::string_view(data, 4)) == "quit")
        c->quitting = true;
    // a new EHLO answer replaces what an earlier one announced
    if (type == CURLINFO_HEADER_OUT && size >= 4 && core::util::ascii_lower(std::string_view(data, 4)) == "ehlo") {
        c->ehlo_lines = 0;
        c->eight_bit_mime = c->size = c->smtputf8 = false;
    }
    if (type != CURLINFO_HEADER_IN || c->quitting) return 0;
    std::string_view text(data, size);
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (line.empty()) continue;
        c->last_line = core::util::utf8_lossy(core::util::utf8_prefix(line, kLineCap));
        if (c->ehlo_lines >= 0) ehlo_line(*c, line);
        // "250-AUTH PLAIN LOGIN" or "250 AUTH=LOGIN"
        if (line.size() > 8 && line.substr(0, 3) == "250" && core::util::ascii_lower(line.substr(4, 4)) == "auth")
            c->auth = core::util::ascii_lower(line.substr(8));
    }
    return 0;
}

bool offers(const std::string& mechanisms, std::string_view name) {
    std::size_t i = 0;
    while (i < mechanisms.size()) {
        while (i < mechanisms.size() && (mechanisms[i] == ' ' || mechanisms[i] == '=')) ++i;
        auto j = i;
        while (j < mechanisms.size() && mechanisms[j] != ' ' && mechanisms[j] != '=') ++j;
        if (mechanisms.substr(i, j - i) == name) return true;
        i = j;
    }
    return false;
}

// The client for one connection: smtps from the first byte for tls,
// STARTTLS required for starttls (never a plain fallback), plain for none;
// the configured port; the checked addresses pinned; 30 s per operation.
std::expected<std::unique_ptr<Client>, std::string> transport(const SmtpConfig& config, std::string_view login) {
    auto c = std::make_unique<Client>();
    c->h.reset(curl_easy_init());
    if (!c->h) return std::unexpected(std::string("SMTP 连接准备失败"));
    auto* h = c->h.get();
    const bool tls = config.security == SmtpSecurity::Tls;
    c->url = fmt::format("{}://{}:{}", tls ? "smtps" : "smtp", config.host, config.port);
    curl_easy_setopt(h, CURLOPT_URL, c->url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c->errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kOperationMs);
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, kOperationMs / 1000);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kOperationMs / 1000);
    curl_easy_setopt(h, CURLOPT_USE_SSL, config.security == SmtpSecurity::None ? CURLUSESSL_NONE : CURLUSESSL_ALL);
    curl_easy_setopt(h, CURLOPT_USERNAME, config.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, config.password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, std::string(login).c_str());
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    // the server's lines, read through the debug hook; nothing is printed
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &on_debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, c.get());
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);

    // The same name resolution and address check as the IMAP side, and the
    // connection pinned to the checked addresses, so the host cannot point
    // somewhere else between the check and the dial.
    auto addrs = mail::wire::imap::dialable(config.host, config.port, "SMTP");
    if (!addrs) return std::unexpected(addrs.error());
    std::string list;
    for (const auto& a : *addrs) {
        auto text = a.text();  // "1.2.3.4:25" or "[::1]:25"
        auto ip = text.substr(0, text.rfind(':'));
        list += (list.empty() ? "" : ",") + ip;
    }
    if (list.empty()) return std::unexpected(fmt::format("SMTP 服务器 {}:{} 没有可用地址", config.host, config.port));
    c->pinned.reset(curl_slist_append(nullptr, fmt::format("{}:{}:{}", config.host, config.port, list).c_str()));
    curl_easy_setopt(h, CURLOPT_RESOLVE, c->pinned.get());
    return c;
}

// Runs `perform` on a fresh client that logs in with PLAIN; when the server
// offers LOGIN but not PLAIN, once more with LOGIN. `prepare` sets what the
// exchange needs beyond the transport.
template <class Prepare>
std::expected<std::pair<std::unique_ptr<Client>, CURLcode>, std::string> run(const SmtpConfig& config, Prepare&& prepare) {
    std::unique_ptr<Client> c;
    CURLcode rc = CURLE_OK;
    for (std::string_view login : {"AUTH=PLAIN", "AUTH=LOGIN"}) {
        auto t = transport(config, login);
        if (!t) return std::unexpected(t.error());
        c = std::move(*t);
        prepare(*c);
        rc = curl_easy_perform(c->h.get());
        const bool plain_missing = rc == CURLE_LOGIN_DENIED && c->auth && !offers(*c->auth, "plain") && offers(*c->auth, "login");
        if (!plain_missing) break;
    }
    return std::pair{std::move(c), rc};
}

std::string client_text(const Client& c, CURLcode rc) {
    std::string text = c.errbuf[0] ? c.errbuf : curl_easy_strerror(rc);
    if (!c.last_line.empty()) text += ": " + c.last_line;
    return text;
}

SendFailure failure(SendCause cause, std::string text, std::string recipient = {}) {
    return SendFailure{cause, std::move(text), std::move(recipient)};
}

// A failure before the message was offered (the greeting, EHLO, STARTTLS,
// the login): libcurl's verdict on what the server said, which is no proper
// reply when the answer was malformed, too long (its "Too large response
// headers") or cut off.
SendFailure connect_failure(const Client& c, CURLcode rc) {
    const bool bad_reply = rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
    return failure(bad_reply ? SendCause::BadReply : SendCause::Other, client_text(c, rc));
}

// The message as the transfer reads it: its text pieces as they are, and
// each file's Base64 lines made a block at a time, so no whole copy of a
// file or of the message is ever held.
struct Upload {
    const StreamedMessage* message;
    std::size_t piece = 0;  // even: text[piece / 2]; odd: files[piece / 2]
    std::size_t at = 0;     // how far into that text, or that file's bytes
    std::string lines;      // the current block of Base64 lines
    std::size_t lines_at = 0;
};

constexpr std::size_t kEncodedBlock = 1024 * kBase64LineBytes;  // 57 KiB of a file at a time

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* u = static_cast<Upload*>(user);
    const auto& m = *u->message;
    const std::size_t want = size * count;
    std::size_t n = 0;
    while (n < want) {
        if (u->lines_at < u->lines.size()) {
            const auto k = std::min(want - n, u->lines.size() - u->lines_at);
            std::memcpy(buffer + n, u->lines.data() + u->lines_at, k);
            u->lines_at += k;
            n += k;
            continue;
        }
        if (u->piece >= m.text.size() + m.files.size()) break;
        if (u->piece % 2 == 0) {
            const auto& text = m.text[u->piece / 2];
            const auto k = std::min(want - n, text.size() - u->at);
            std::memcpy(buffer + n, text.data() + u->at, k);
            u->at += k;
            n += k;
        } else {
            const auto file = m.files[u->piece / 2];
            const auto block = file.substr(u->at, kEncodedBlock);
            u->lines.clear();
            u->lines_at = 0;
            append_base64_lines(u->lines, block);
            u->at += block.size();
        }
        const std::size_t length = u->piece % 2 == 0 ? m.text[u->piece / 2].size() : m.files[u->piece / 2].size();
        if (u->at >= length) {
            ++u->piece;
            u->at = 0;
        }
    }
    return n;
}

// The exchange after the login, spoken by us on the connection the client
// opened, secured and logged in on: libcurl's own sending can put no BODY
// parameter on MAIL FROM.

constexpr std::size_t kReplyCap = 64 * 1024;  // one reply, all its lines

// Waits until the connection is ready for `events`; false after 30 s.
bool ready(Client& c, short events) {
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(c.h.get(), CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) return false;
    pollfd p{sock, events, 0};
    return ::poll(&p, 1, static_cast<int>(kOperationMs)) > 0;
}

// Writes all of `bytes`; false when the connection fails or stalls 30 s.
bool write_all(Client& c, std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t n = 0;
        auto rc = curl_easy_send(c.h.get(), bytes.data(), bytes.size(), &n);
        if (rc == CURLE_AGAIN) {
            if (!ready(c, POLLOUT)) return false;
            continue;
        }
        if (rc != CURLE_OK) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

struct Reply {
    int code = 0;
    std::string line;  // its last line, cut to kLineCap
};

// Reads one reply, all its lines ("250-…" lines go on); nothing when the
// server closes, stays silent 30 s or writes more than kReplyCap.
std::optional<Reply> read_reply(Client& c) {
    std::size_t taken = 0;
    for (;;) {
        auto nl = c.inbox.find("\r\n");
        if (nl != std::string::npos) {
            const auto line = c.inbox.substr(0, nl);
            c.inbox.erase(0, nl + 2);
            taken += nl + 2;
            if (taken > kReplyCap) return std::nullopt;
            if (line.size() >= 4 && line[3] == '-') continue;
            Reply r;
            if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
                !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])))
                return std::nullopt;
            r.code = std::stoi(line.substr(0, 3));
            r.line = core::util::utf8_lossy(core::util::utf8_prefix(line, kLineCap));
            c.last_line = r.line;
            return r;
        }
        if (taken + c.inbox.size() > kReplyCap) return std::nullopt;
        char buf[4096];
        std::size_t n = 0;
        auto rc = curl_easy_recv(c.h.get(), buf, sizeof buf, &n);
        if (rc == CURLE_AGAIN) {
            if (!ready(c, POLLIN)) return std::nullopt;
            continue;
        }
        if (rc != CURLE_OK || n == 0) return std::nullopt;
        c.inbox.append(buf, n);
    }
}

// Whether a server's refusal speaks of the message's size: its reply holds
// one of the marks servers use for it (ASCII case ignored), or 552 and "size".
bool speaks_of_size(std::string_view reply) {
    const auto text = core::util::ascii_lower(reply);
    bool size = text.find("552") != std::string::npos && text.find("size") != std::string::npos;
    for (const char* word : {"5.3.4", "message size", "message too large", "message too big", "size limit", "exceeds",
                             "too large", "too big"})
        size = size || text.find(word) != std::string::npos;
    return size;
}

// The enhanced status code of a reply ("5.2.2" of "552 5.2.2 Mailbox full"):
// class, subject and detail; none when the reply carries none.
struct Status {
    int klass = 0, subject = 0, detail = 0;
};

std::optional<Status> enhanced_status(std::string_view line) {
    if (line.size() < 5) return std::nullopt;
    auto rest = line.substr(4);
    auto token = rest.substr(0, rest.find(' '));
    auto number = [&](int& out) {
        std::size_t n = 0;
        out = 0;
        while (n < token.size() && n < 3 && std::isdigit(static_cast<unsigned char>(token[n]))) out = out * 10 + (token[n++] - '0');
        token.remove_prefix(n);
        return n > 0;
    };
    Status s;
    if (!number(s.klass) || token.empty() || token[0] != '.') return std::nullopt;
    token.remove_prefix(1);
    if (!number(s.subject) || token.empty() || token[0] != '.') return std::nullopt;
    token.remove_prefix(1);
    if (!number(s.detail) || !token.empty()) return std::nullopt;
    if (s.klass != 2 && s.klass != 4 && s.klass != 5) return std::nullopt;
    return s;
}

// A refusal of step `what` with the server's reply, by what it means for
// the person sending: a full mailbox (x.2.2, whatever the code); at RCPT
// (`recipient` names the address) a mailbox that is unavailable, not local
// or not allowed; a temporary refusal (4xx), which a later try may pass; a
// refusal for the message's size (552, or words about size); a refusal of
// the message itself (554, or a 5.7.x policy status).
SendFailure refusal(std::string_view what, const Reply& reply, std::string_view recipient = {}) {
    auto text = fmt::format("{} failed: {}: {}", what, reply.code, reply.line);
    auto refused = [&](SendCause cause, std::string_view who = {}) {
        auto f = failure(cause, text, std::string(who));
        f.reply = reply.line;
        return f;
    };
    const auto status = enhanced_status(reply.line);
    if (status && status->subject == 2 && status->detail == 2 && reply.code / 100 != 2)
        return refused(SendCause::MailboxFull, recipient);
    if (!recipient.empty() && (reply.code == 550 || reply.code == 551 || reply.code == 553))
        return refused(SendCause::Recipient, recipient);
    if (reply.code / 100 == 4) return refused(SendCause::Busy);
    if (reply.code == 552 || speaks_of_size(reply.line)) return refused(SendCause::TooBig);
    if (reply.code == 554 || (status && status->klass == 5 && status->subject == 7)) return refused(SendCause::Rejected);
    return refused(SendCause::Other);
}

// Sends one command and reads its reply; the failure when the reply's code
// is not `want` (a class such as 200 when `want` ends in 00).
std::expected<void, SendFailure> command(Client& c, std::string_view what, std::string_view line, int want,
                                         std::string_view recipient = {}) {
    if (!write_all(c, fmt::format("{}\r\n", line)))
        return std::unexpected(failure(SendCause::Other, fmt::format("{} failed: 发送中断", what)));
    auto reply = read_reply(c);
    if (!reply) return std::unexpected(failure(SendCause::BadReply, fmt::format("{} failed: SMTP 服务器没有正常应答", what)));
    const bool ok = want % 100 == 0 ? reply->code / 100 == want / 100 : reply->code == want;
    if (!ok) return std::unexpected(refusal(what, *reply, recipient));
    return {};
}

// Sends NOOP on a connected client; true when the answer is a 250.
bool noop(Client& c) {
    if (!write_all(c, "NOOP\r\n")) return false;
    auto reply = read_reply(c);
    return reply && reply->code == 250;
}

// An envelope address as it goes into MAIL FROM or RCPT TO: a domain in
// other than ASCII as its A-labels (IDNA), as the builder's checks left
// the rest.
std::string envelope_address(const std::string& address) {
    const auto at = address.rfind('@');
    if (at == std::string::npos) return address;
    const auto domain = std::string_view(address).substr(at + 1);
    if (std::all_of(domain.begin(), domain.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) return address;
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(uidna_openUTS46(UIDNA_DEFAULT, &err), &uidna_close);
    if (U_FAILURE(err)) return address;
    char out[256];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const auto n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out, sizeof out, &info, &err);
    if (U_FAILURE(err) || info.errors != 0 || n <= 0 || static_cast<std::size_t>(n) >= sizeof out) return address;
    return address.substr(0, at + 1) + std::string(out, static_cast<std::size_t>(n));
}

// The message after DATA: its lines with a leading dot doubled, then the
// lone dot that ends it.
std::expected<void, SendFailure> write_data(Client& c, const StreamedMessage& m) {
    Upload upload{&m};
    std::vector<char> chunk(64 * 1024);
    std::string out;
    bool line_start = true;
    char last = '\n', before_last = '\r';
    for (;;) {
        const auto n = on_read(chunk.data(), 1, chunk.size(), &upload);
        if (n == 0) break;
        out.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const char ch = chunk[i];
            if (line_start && ch == '.') out += '.';
            out += ch;
            line_start = ch == '\n';
            before_last = last;
            last = ch;
        }
        if (!write_all(c, out)) return std::unexpected(failure(SendCause::Other, "DATA failed: 发送中断"));
    }
    const bool ends_line = before_last == '\r' && last == '\n';
    if (!write_all(c, ends_line ? ".\r\n" : "\r\n.\r\n")) return std::unexpected(failure(SendCause::Other, "DATA failed: 发送中断"));
    auto reply = read_reply(c);
    if (!reply) return std::unexpected(failure(SendCause::BadReply, "DATA failed: SMTP 服务器没有正常应答"));
    if (reply->code / 100 != 2) return std::unexpected(refusal("DATA", *reply));
    return {};
}

// MAIL FROM (with SIZE, BODY and SMTPUTF8 where the server announced them
// and the message needs them), RCPT TO for each recipient, DATA.
std::expected<void, SendFailure> transfer(Client& c, const StreamedMessage& m) {
    auto international = [](const std::string& a) {
        return std::any_of(a.begin(), a.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    };
    bool utf8 = international(m.mail_from);
    for (const auto& r : m.rcpt_to) utf8 = utf8 || international(r);
    std::string mail = fmt::format("MAIL FROM:<{}>", envelope_address(m.mail_from));
    // announced as SIZE=, so a server's size limit refuses at MAIL FROM
    if (c.size) mail += fmt::format(" SIZE={}", m.size());
    if (m.eight_bit) mail += " BODY=8BITMIME";
    if (utf8 && c.smtputf8) mail += " SMTPUTF8";
    if (auto r = command(c, "MAIL", mail, 200); !r) return r;
    for (const auto& rcpt : m.rcpt_to)
        if (auto r = command(c, "RCPT", fmt::format("RCPT TO:<{}>", envelope_address(rcpt)), 200, rcpt); !r) return r;
    if (auto r = command(c, "DATA", "DATA", 354); !r) return r;
    return write_data(c, m);
}

// Says goodbye politely; its outcome does not matter.
void quit(Client& c) {
    static constexpr char text[] = "QUIT\r\n";
    size_t sent = 0;
    (void)curl_easy_send(c.h.get(), text, sizeof text - 1, &sent);
}

}  // namespace

std::expected<void, SendFailure> send(const SmtpConfig& config, const Outgoing& message, std::string_view message_id) {
    // Built before connecting: a message that cannot be built sends nothing.
    auto built = stream_message(message, message_id, Transport8Bit::Yes);
    if (!built) return std::unexpected(failure(SendCause::Other, built.error()));
    auto outcome = run(config, [](Client& c) {
        curl_easy_setopt(c.h.get(), CURLOPT_CONNECT_ONLY, 1L);  // greeting, EHLO, STARTTLS and AUTH happen while connecting
    });
    if (!outcome) return std::unexpected(failure(SendCause::Other, outcome.error()));
    auto& [client, rc] = *outcome;
    if (rc != CURLE_OK) return std::unexpected(connect_failure(*client, rc));
    // 8-bit content only to a server that said it takes it; otherwise the
    // message again, with such content in 7-bit form
    if (built->eight_bit && !client->eight_bit_mime) {
        built = stream_message(message, message_id, Transport8Bit::No);
        if (!built) return std::unexpected(failure(SendCause::Other, built.error()));
    }
    auto sent = transfer(*client, *built);
    quit(*client);
    return sent;
}

std::expected<void, std::string> verify(const SmtpConfig& config) {
    auto outcome = run(config, [](Client& c) {
        curl_easy_setopt(c.h.get(), CURLOPT_CONNECT_ONLY, 1L);  // greeting, EHLO, STARTTLS and AUTH happen while connecting
    });
    if (!outcome) return std::unexpected(outcome.error());
    auto& [client, rc] = *outcome;
    std::string detail = client->errbuf[0] ? client->errbuf : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_OK: break;
        case CURLE_COULDNT_RESOLVE_HOST:
            return std::unexpected(fmt::format("解析 SMTP 服务器 {} 失败: {}", config.host, detail));
        case CURLE_COULDNT_CONNECT:
            return std::unexpected(fmt::format("连不上 SMTP 服务器 {}:{}: {}", config.host, config.port, detail));
        case CURLE_OPERATION_TIMEDOUT:
            return std::unexpected(fmt::format("连接 SMTP 服务器 {}:{} 超时: {}", config.host, config.port, detail));
        case CURLE_LOGIN_DENIED:
            return std::unexpected(fmt::format("SMTP 登录失败: {}", client_text(*client, rc)));
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
            return std::unexpected(fmt::format("和 SMTP 服务器建立加密连接失败: {}", detail));
        default:
            return std::unexpected(fmt::format("SMTP 服务器没有正常应答: {}", detail));
    }
    if (!noop(*client)) return std::unexpected(std::string("SMTP 服务器没有正常应答"));
    quit(*client);
    return {};
}

}  // namespace tidepost::mail::wire::smtp

/*
 * Fetches the image a mail refers to and passes it on only when the upstream answered 2xx with an
 * image type. handle puts a request into the per-host queue, whose worker runs serve; serve
 * extracts the address, takes a copy of the policy, lets fetch follow the redirects and then
 * checks the result. The address is tested at each step: its form in requested_address, the scheme
 * again on each redirect, and the connection's target through the admit function. The policy is
 * the one piece of shared state here and is reached under its mutex.
 */
#include "outgoing/image_proxy.hpp"

#include "outgoing/image_queue.hpp"

#include "core/logging.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"
#include "mail/wire/imap_transport.hpp"
#include "outgoing/own_listeners.hpp"
#include "server/net.hpp"
#include "server/zentrel.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace tidepost::outgoing::image_proxy {

namespace {

// 10 MiB, handed to the agent as the limit for each answer of a redirect chain.
constexpr std::size_t kMaxBytes = 10u << 20;
// Redirects followed, not requests made: hops run from 0 to 10, so up to 11 requests go out and a
// redirect in the eleventh answer is refused.
constexpr int kMaxRedirects = 10;

std::mutex& policy_mu() {
    static std::mutex mu;
    return mu;
}

// The caller must hold policy_mu while it uses the reference.
Policy& policy_slot() {
    static Policy p;
    return p;
}

// Every answer is inert as a page: never sniffed into HTML, and sandboxed
// should it be opened as a document.
api::http::Response inert(api::http::Response r) {
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Content-Security-Policy", "sandbox");
    return r;
}

// The parts of an absolute address as the URL parser reads it.
struct Parsed {
    std::string scheme;
    // Empty when the address has no host; parse_url does not count that as a failure, so callers
    // that need one must test it.
    std::string host;
    std::string text;  // normalised
};

// None when the text is no absolute address or libcurl cannot provide a handle. Unknown schemes
// are accepted, which lets the proxy's own URI be read too, so judging the scheme is left to the
// callers.
std::optional<Parsed> parse_url(const std::string& text) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<Parsed> out;
    // Null from the start, so the one clean-up below serves every path: curl_free accepts null.
    // The strings are copied into the result before they are freed.
    char* scheme = nullptr;
    char* host = nullptr;
    char* whole = nullptr;
    // blanks and other bytes outside URLs are escaped, as a browser does
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_URL, &whole, 0) == CURLUE_OK) {
        Parsed p{scheme, "", whole};
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) p.host = host;
        out = std::move(p);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(whole);
    curl_url_cleanup(u);
    return out;
}

// One fetch: redirects followed by hand, so every hop is an http or https
// address whose connections pass the address check.
std::expected<server::net::Response, std::string> fetch(const std::string& address, const Policy& p) {
    // Fixed once for the whole chain. With a limit of 20 seconds, a first hop that takes 15 leaves
    // 5 for the rest.
    const auto deadline = std::chrono::steady_clock::now() + p.time_limit;
    std::string url = address;
    for (int hop = 0;; ++hop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(std::string("超过时间限制"));
        // A new agent for each hop, because its timeout is the time still left; it keeps no idle
        // connections, as none would be used again.
        server::net::AgentOptions options;
        options.timeout = left;
        options.max_idle = 0;
        options.user_agent = server::zentrel::user_agent();
        if (p.admit) options.admit = p.admit;
        else options.admit = default_admit;
        server::net::Agent agent(std::move(options));
        auto answer = agent.send(server::net::Request{"GET", url, {}, std::nullopt}, kMaxBytes);
        if (!answer) return std::unexpected(std::move(answer.error().message));
        const auto status = answer->status;
        const auto location = answer->header("Location");
        // A 304, or a 3xx without Location, leads nowhere and is returned as it is; serve then
        // reports it as a failure because it is not 2xx.
        if (status < 300 || status > 399 || status == 304 || !location) return std::move(*answer);
        if (hop == kMaxRedirects) return std::unexpected(fmt::format("重定向超过 {} 次", kMaxRedirects));
        // the next address, read against the current one
        CURLU* u = curl_url();
        if (!u) return std::unexpected(std::string("无法读取重定向地址"));
        char* next = nullptr;
        // Setting a URL on a handle that already holds one resolves it against that one: with the
        // current path /a/b.png, a Location of c.png gives /a/c.png. The order of the two calls is
        // therefore essential.
        const bool read = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                          curl_url_set(u, CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                          curl_url_get(u, CURLUPART_URL, &next, 0) == CURLUE_OK;
        std::string next_url = read ? next : "";
        curl_free(next);
        curl_url_cleanup(u);
        auto parsed = read ? parse_url(next_url) : std::nullopt;
        // Unlike the first address, which must be http, a redirect may lead to https. Other
        // schemes end the fetch.
        if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
            return std::unexpected(fmt::format("重定向到了不支持的地址：{}", core::util::char_prefix(*location, 200)));
        url = std::move(next_url);
    }
}

}  // namespace

api::http::Response status(std::uint16_t code) { return api::http::Response{code, {}, {}}; }

// Returns a copy, so a fetch under way keeps the rule and time limit it began with when set_policy
// runs meanwhile.
Policy policy() {
    std::lock_guard lock(policy_mu());
    return policy_slot();
}

void set_policy(Policy p) {
    std::lock_guard lock(policy_mu());
    policy_slot() = std::move(p);
}

bool default_admit(std::string_view host, const sockaddr* address, socklen_t length) {
    // the program itself, however it is named: a local mail host admits mail
    // servers, never the program's own local API
    if (own_listeners::reaches(address, length)) return false;
    return address_admit(host, address, length);
}

bool address_admit(std::string_view host, const sockaddr* address, socklen_t length) {
    const auto t = mail::wire::imap::transport();
    // A configured host is admitted by name, before its address is looked at, so it may resolve to
    // a private one.
    if (t.local_hosts.contains(core::util::to_lower(host))) return true;
    mail::wire::imap::SocketAddress a;
    // Guards the copy below: a negative length would turn into a huge size, and one above the
    // storage would write past it.
    if (length <= 0 || static_cast<std::size_t>(length) > sizeof(a.storage)) return false;
    std::memcpy(&a.storage, address, static_cast<std::size_t>(length));
    a.length = length;
    return mail::wire::imap::is_public(a);
}

std::optional<std::string> requested_address(std::string_view uri) {
    // The proxy URI itself has to parse, but only that is tested; the query is taken from the text
    // as it came.
    auto request = parse_url(std::string(uri));
    if (!request) return std::nullopt;
    const auto q = uri.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    auto query = uri.substr(q + 1);
    // Drops a fragment. Without one, find gives npos and substr keeps the whole query.
    query = query.substr(0, query.find('#'));
    for (const auto& [key, value] : api::http::urlencoded_parse(query)) {
        // The first "u" decides, since each path after this line returns; a good second one cannot
        // rescue a bad first.
        if (key != "u") continue;
        auto address = parse_url(value);
        if (!address || address->scheme != "http" || address->host.empty()) return std::nullopt;
        // an address the URL parser writes differently each time it reads
        // it, or as bytes that are no text (an escape in the host decoded to
        // a lone byte), is no address to fetch
        if (!core::util::utf8_valid(address->text)) return std::nullopt;
        // Requires the normalised text to read back as itself, so that serve, which parses it
        // again for the host, and the fetch work on the same address.
        auto again = parse_url(address->text);
        if (!again || again->text != address->text) return std::nullopt;
        return address->text;
    }
    return std::nullopt;
}

// One byte outside the range empties the whole value, and an empty value is no image, so serve
// answers such a header with 502.
std::string passed_content_type(std::string_view header) {
    for (unsigned char c : header)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
    return std::string(header);
}

bool is_image(std::string_view content_type) { return core::util::ascii_lower(content_type).starts_with("image/"); }

api::http::Response serve(const api::http::Request& request) {
    auto address = requested_address(request.uri);
    if (!address) return inert(status(400));
    const auto p = policy();
    // Only for the log line; the decision where to connect is made from the address itself.
    const auto host = parse_url(*address).value_or(Parsed{}).host;
    // The reason goes to the log with the host, while the page gets a bare 502.
    auto failed = [&](std::string_view why) {
        core::logging::write("[IMAGE] 取 {} 的邮件图片失败：{}", host, why);
        return inert(status(502));
    };
    auto answer = fetch(*address, p);
    if (!answer) return failed(answer.error());
    if (answer->status < 200 || answer->status > 299) return failed(fmt::format("HTTP {}", answer->status));
    const std::string type = passed_content_type(answer->header("Content-Type").value_or(""));
    if (!is_image(type)) return failed(fmt::format("回的不是图片（{}）", type));
    if (!server::net::valid_header_value(type)) return inert(status(500));
    // The upstream's other headers and its exact 2xx status are dropped. 86400 seconds let the
    // page reuse the image for one day.
    return inert(api::http::Response{200, {{"Content-Type", type}, {"Cache-Control", "max-age=86400"}}, std::move(answer->body)});
}

void handle(api::http::Request request, std::function<void(api::http::Response)> respond) {
    // Read before the request is moved into the task below. Refused addresses share the empty host
    // and still take a turn, after which serve answers them with 400.
    auto host = image_queue::host_of(requested_address(request.uri).value_or(""));
    // The limit given here bounds the wait for a turn. The fetch starts its own count later, so at
    // 20 seconds an answer may take about 40.
    image_queue::load(std::move(host), policy().time_limit, [request = std::move(request)] { return serve(request); },
                      std::move(respond));
}

}  // namespace tidepost::outgoing::image_proxy

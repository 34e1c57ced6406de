/*
 * Sends HTTP requests through libcurl and keeps finished handles in a pool, so that a later
 * request to the same host can reuse the open connection. One function does the work for both
 * kinds of call: send collects the body up to a limit, stream hands it over piece by piece. It
 * checks the request, takes or creates a handle, sets all options anew, runs the transfer and puts
 * the handle back before it reports the outcome. While the transfer runs, libcurl's callbacks
 * share one Exchange on the caller's stack. The pool's mutex is held only for the bookkeeping, not
 * during a transfer or while connections are closed.
 */
#include "server/net.hpp"

#include "core/util.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace tidepost::server::net {
namespace {

using Clock = std::chrono::steady_clock;

// The static initialiser runs once even when several threads arrive together, so libcurl's global
// set-up is not repeated.
void global_init() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    // The line end is removed as well, so the bare "\r\n" that closes a header block becomes
    // empty, which on_header relies on.
    return s;
}

// "scheme://host:port" of an address: the key under which idle connections
// are kept, so a request reuses a connection to its own host.
std::string host_key(std::string_view url) {
    // The search for the end starts behind "://", so those slashes don't cut the key short. An
    // address without a scheme serves whole as its key.
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    auto end = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, end));
}

// The state of one transfer. The callbacks receive it as a raw pointer, so it must live until
// curl_easy_perform returns, and exchange detaches it from the handle afterwards.
struct Exchange {
    Response response;
    std::size_t max_body = 0;
    bool over_limit = false;
    bool headers_done = false;
    // the address check of `AgentOptions::admit`
    const std::function<bool(std::string_view, const sockaddr*, socklen_t)>* admit = nullptr;
    std::string host;
    bool refused = false;
    const Agent::StreamHandler* stream = nullptr;  // answers handed over as they arrive
};

// The host name of an absolute address as the URL parser reads it.
std::string host_name(const std::string& url) {
    std::string host;
    CURLU* u = curl_url();
    if (!u) return host;
    char* part = nullptr;
    // Any failure leaves the host empty. The part is allocated by libcurl and must be released
    // with curl_free.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = part;
        curl_free(part);
    }
    curl_url_cleanup(u);
    return host;
}

// libcurl calls this with an address it is about to connect to, after the name is resolved, so the
// check sees the real target and not just the name. A refusal makes that attempt fail, and libcurl
// may go on to the host's next address.
curl_socket_t open_admitted(void* data, curlsocktype, curl_sockaddr* address) {
    auto* ex = static_cast<Exchange*>(data);
    if (ex->admit && !(*ex->admit)(ex->host, &address->addr, address->addrlen)) {
        ex->refused = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

// Gets one header line per call. Returning fewer bytes than were given makes libcurl abort the
// transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // a new answer (after an interim 1xx one): start its headers afresh
        ex->response.headers.clear();
        ex->headers_done = false;
        if (ex->stream) {
            // A streaming handler needs the status before the transfer ends, so it is read from
            // the line itself: "HTTP/1.1 204 No Content" gives 2, 20, 204. The cap of 999 keeps
            // long digit runs within 16 bits, and a line without a space gives 0.
            auto space = line.find(' ');
            unsigned status = 0;
            for (auto i = space == std::string_view::npos ? line.size() : space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                status = std::min(status * 10 + static_cast<unsigned>(line[i] - '0'), 999u);
            ex->response.status = static_cast<std::uint16_t>(status);
        }
        return size * n;
    }
    auto trimmed = trim_ows(line);
    if (trimmed.empty()) {
        ex->headers_done = true;
        // Interim 1xx answers are not shown to the handler. When `head` returns false, the 0 ends
        // the transfer before the body is read.
        if (ex->stream && ex->response.status >= 200 && ex->stream->head && !ex->stream->head(ex->response)) return 0;
        return size * n;
    }
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return size * n;
    // Only the first colon separates, so colons in the value are kept. Repeated names become
    // separate entries in the order received.
    ex->response.headers.emplace_back(std::string(trimmed.substr(0, colon)),
                                      std::string(trim_ows(trimmed.substr(colon + 1))));
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t len = size * n;
    // Streamed data has no size limit here. Without a `body` callback the data is dropped and the
    // transfer goes on; a false from it stops the transfer.
    if (ex->stream) return !ex->stream->body || ex->stream->body(std::string_view(data, len)) ? len : 0;
    // Checked before appending, so the stored body never exceeds the limit. With a limit of 10 and
    // 8 bytes stored, a piece of 2 fits, while a piece of 3 stops the transfer and nothing of it
    // is kept.
    if (ex->response.body.size() + len > ex->max_body) {
        ex->over_limit = true;
        return 0;  // makes libcurl stop with a write error
    }
    ex->response.body.append(data, len);
    return len;
}

// A non-zero result aborts. libcurl also calls this while no data arrives, so `proceed` can end a
// silent stream.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(user);
    return ex->stream && ex->stream->proceed && !ex->stream->proceed() ? 1 : 0;
}

}  // namespace

// Rejects control characters other than tab, above all CR and LF, which would let a value start a
// new header line. Bytes from 0x80 up are accepted.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// Stricter than valid_header_value: bytes above 0x7e fail too, while space and tab pass. The loop
// reads unsigned char because a signed one would turn bytes from 0x80 up into negative numbers.
bool visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

// An empty result means that the address parses and uses http or https; otherwise the text says
// what is wrong.
std::optional<std::string> url_error(std::string_view url) {
    global_init();
    CURLU* u = curl_url();
    if (!u) return std::string("out of memory");
    auto rc = curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0);
    std::optional<std::string> problem;
    if (rc != CURLUE_OK) {
        problem = curl_url_strerror(rc);
    } else {
        char* scheme = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
            // This view points into libcurl's string, so the message must be formatted before
            // curl_free.
            std::string_view sv(scheme);
            if (sv != "http" && sv != "https") problem = fmt::format("不支持的协议：{}", sv);
            curl_free(scheme);
        }
    }
    curl_url_cleanup(u);
    return problem;
}

// Names are compared without regard to case, and the first of several equal names wins.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (core::util::ascii_iequal(k, name)) return v;
    }
    return std::nullopt;
}

// Idle easy handles, each holding at most one open connection to the host it
// last talked to. Taking a handle prefers one of the same host; returning it
// enforces the idle time, the per-host and the overall limits by closing the
// oldest handles.
struct Agent::Pool {
    struct Idle {
        CURL* handle;
        std::string host;
        Clock::time_point since;
    };
    std::mutex mu;
    std::vector<Idle> idle;  // oldest first
};

Agent::Agent(AgentOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
    global_init();
}

Agent::~Agent() {
    // Only idle handles are closed here. A handle in use is outside the pool, so the agent must
    // outlive its running calls.
    for (auto& i : pool_->idle) curl_easy_cleanup(i.handle);
}

std::expected<Response, Error> Agent::send(const Request& request, std::size_t max_body) {
    return exchange(request, max_body, nullptr);
}

std::expected<void, Error> Agent::stream(const Request& request, const StreamHandler& handler) {
    // The body limit of 0 has no effect, because on_body takes the streaming branch before it
    // looks at the limit.
    auto answer = exchange(request, 0, &handler);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

std::expected<Response, Error> Agent::exchange(const Request& request, std::size_t max_body, const StreamHandler* handler) {
    // The method is written into the request line as it stands, so a space or line break in it
    // would change the request.
    if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos) {
        return std::unexpected(Error{Error::Kind::Build, fmt::format("请求方法不合法：{}", request.method)});
    }
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_value(value)) {
            return std::unexpected(Error{Error::Kind::Build, fmt::format("请求头 {} 的值不合法", name)});
        }
        if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos) {
            return std::unexpected(Error{Error::Kind::Build, fmt::format("请求头名不合法：{}", name)});
        }
    }

    const std::string host = host_key(request.url);
    CURL* h = nullptr;
    std::vector<CURL*> expired;
    {
        std::lock_guard lock(pool_->mu);
        auto now = Clock::now();
        // Expired handles are only collected under the lock and closed after it, because closing a
        // connection may take time and would hold up other threads.
        std::erase_if(pool_->idle, [&](const Pool::Idle& i) {
            if (now - i.since < options_.idle) return false;
            expired.push_back(i.handle);
            return true;
        });
        // Searching from the back finds the most recently used handle of this host, whose
        // connection is the likeliest to be still open.
        auto it = std::find_if(pool_->idle.rbegin(), pool_->idle.rend(), [&](const Pool::Idle& i) { return i.host == host; });
        // Without a match, the newest handle of another host is taken over instead of creating
        // one.
        if (it == pool_->idle.rend() && !pool_->idle.empty()) it = pool_->idle.rbegin();
        if (it != pool_->idle.rend()) {
            h = it->handle;
            // A reverse iterator's base lies one element further on. In [a, b, c] with `it` at c,
            // base() is the end, and next(it).base() is c itself, the element to erase.
            pool_->idle.erase(std::next(it).base());
        }
    }
    for (auto* e : expired) curl_easy_cleanup(e);
    if (h) {
        // The reset also clears the options of the previous request, so everything below has to be
        // set on each call.
        curl_easy_reset(h);  // keeps the open connection
    } else {
        h = curl_easy_init();
        if (!h) return std::unexpected(Error{Error::Kind::Build, "无法创建 HTTP 请求"});
    }

    Exchange ex;
    ex.max_body = max_body;
    ex.stream = handler;
    if (options_.admit) {
        ex.admit = &options_.admit;
        ex.host = host_name(request.url);
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    // A header name with nothing after the colon removes the header. libcurl would otherwise add
    // "Expect: 100-continue" to larger bodies and wait for the server's consent.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way of sending a header with an empty value
        auto line = value.empty() ? name + ";" : name + ": " + value;
        headers = curl_slist_append(headers, line.c_str());
    }

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for time-outs, which would be a hazard in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A redirect is handed back as an ordinary 3xx answer; following it is left to the caller.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Covers the whole transfer, so a stream that lasts longer is cut off as well.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    if (options_.connect_timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    // One connection per handle keeps the pool's host key true: a handle moved to another host
    // does not also hoard its old connection.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    // libcurl does not read OpenSSL's variables itself; pass them on so that
    // a store named there is the one trusted
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    if (handler) {
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(handler->buffer));
        // Progress calls are off by default; without this line on_progress would not run.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    }
    if (options_.admit) {
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_admitted);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
        // The empty string switches proxies off, including those from the environment. Through a
        // proxy, the admit check would see the proxy's address and not the target's.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }

    // A GET that has a body falls to the last branch, where it is set up like a POST and then
    // renamed to GET. HEAD sends no body even if one is given.
    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // a request without a body still says "Content-Length: 0": some
        // servers otherwise wait for a body until their read time-out
        const std::string_view payload = request.body ? std::string_view(*request.body) : std::string_view("");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        // libcurl does not copy the data, so `payload` must stay valid during the transfer. The
        // size set above lets zero bytes pass, and the empty literal avoids a null pointer, which
        // would make libcurl ask a read callback for the body.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // the handle outlives this call in the pool: let it point at nothing of ours
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    // Freed only now that the handle no longer refers to the list.
    curl_slist_free_all(headers);

    std::optional<Error> failure;
    // The result code matters too: if one address was refused but another was admitted and
    // answered, the request succeeded. Otherwise this comes first, as libcurl would report just a
    // failed connection.
    if (ex.refused && rc != CURLE_OK) {
        failure = Error{Error::Kind::Send, fmt::format("{} 指向本机或内网地址，不能连接", ex.host)};
    } else if (ex.over_limit) {
        // Tested before the general case, where the same stop would appear as a plain write error.
        failure = Error{Error::Kind::Read, fmt::format("响应体超过 {} 字节", max_body), true};
    } else if (rc != CURLE_OK) {
        // The buffer holds the more detailed text but may be empty, and then the general text for
        // the code is used.
        std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
            failure = Error{Error::Kind::Build, std::move(msg)};
        } else {
            // Once the headers are complete the failure counts as Read, before that as Send.
            failure = Error{ex.headers_done ? Error::Kind::Read : Error::Kind::Send, std::move(msg)};
        }
    }

    std::vector<CURL*> dropped;
    {
        std::lock_guard lock(pool_->mu);
        // The handle goes back even after a failure, as the reset on its next use clears its
        // options. Adding it at the end keeps the list ordered from oldest to newest.
        pool_->idle.push_back({h, host, Clock::now()});
        // The count includes the handle just returned. With a limit of 2 and three handles for
        // this host, the loop drops the oldest; with a limit of 0 it drops the returned one too.
        auto same_host = std::count_if(pool_->idle.begin(), pool_->idle.end(), [&](const Pool::Idle& i) { return i.host == host; });
        for (auto it = pool_->idle.begin(); it != pool_->idle.end() && static_cast<std::size_t>(same_host) > options_.max_idle_per_host;) {
            if (it->host == host) {
                dropped.push_back(it->handle);
                it = pool_->idle.erase(it);
                --same_host;
            } else {
                ++it;
            }
        }
        // The overall limit comes second and removes from the front, so the longest idle handle
        // goes first, whatever its host.
        while (pool_->idle.size() > options_.max_idle) {
            dropped.push_back(pool_->idle.front().handle);
            pool_->idle.erase(pool_->idle.begin());
        }
    }
    for (auto* d : dropped) curl_easy_cleanup(d);

    // A failure is returned only after the handle is back in the pool, so no path after the
    // transfer leaks it.
    if (failure) return std::unexpected(std::move(*failure));
    // libcurl's final status replaces the one on_header may have read from the status line.
    ex.response.status = static_cast<std::uint16_t>(status);
    return std::move(ex.response);
}

}  // namespace tidepost::server::net

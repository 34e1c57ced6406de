// The blocking HTTP client every remote client builds on: one `Agent` per
// client, with its own limits (overall time per request, idle connections
// kept for reuse, User-Agent). Redirects are never followed and error
// statuses come back as answers; only a missing or broken exchange is a
// failure. TLS verifies against the system store and honours SSL_CERT_FILE /
// SSL_CERT_DIR the way OpenSSL does.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::server::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct AgentOptions {
    std::chrono::milliseconds timeout{60'000};   // connecting, sending and reading together
    std::chrono::milliseconds connect_timeout{0}; // connecting alone (0: only `timeout` applies)
    std::chrono::seconds idle{50};               // how long an idle connection is kept
    std::size_t max_idle = 10;                   // idle connections kept in all
    std::size_t max_idle_per_host = 8;
    std::string user_agent;
    // When set, a connection opens only to an address this admits for the
    // request's host name (checked as each socket opens, so whatever the
    // name resolves to at that moment), and no proxy named in the
    // environment is used.
    std::function<bool(std::string_view host, const sockaddr* address, socklen_t length)> admit;
};

struct Request {
    std::string method;   // "GET", "POST", ...
    std::string url;      // absolute address, sent as given
    Headers headers;      // in this order
    std::optional<std::string> body;
};

struct Response {
    std::uint16_t status = 0;
    Headers headers;      // of the final answer, names as received
    std::string body;

    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

// Where an exchange failed: the request could not be built (bad address or
// header value), no answer came (connection, time limit, broken answer), or
// the answer's body could not be read (including a body over the limit).
struct Error {
    enum class Kind { Build, Send, Read };
    Kind kind;
    std::string message;
    // The answer came but its body was larger than the caller's bound.
    bool too_large = false;
};

// True when `value` can be sent as a header value (no control characters
// other than tab; in particular no CR or LF).
bool valid_header_value(std::string_view value);

// True when every byte is a visible ASCII character, a blank or a tab.
bool visible_ascii(std::string_view value);

// Why `url` is not an absolute http(s) address (the URL parser's message),
// or none when it is one.
std::optional<std::string> url_error(std::string_view url);

class Agent {
public:
    explicit Agent(AgentOptions options);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // One exchange. The body of the answer is read whole, at most
    // `max_body` bytes. Safe to call from many threads at once.
    std::expected<Response, Error> send(const Request& request, std::size_t max_body = 10u << 20);

    // One exchange whose answer is handed over as it arrives, for answers
    // that stay open (an event stream): `head` gets the final answer's
    // status and headers, `body` each piece of the body as read (pieces of
    // at most `buffer` bytes), and `proceed` is asked about once a second
    // while the exchange waits. Any of them answering false ends the
    // exchange, which then fails with the transport's text; the caller knows
    // why it stopped. Success means the answer ended normally.
    struct StreamHandler {
        std::function<bool(const Response& head)> head;
        std::function<bool(std::string_view piece)> body;
        std::function<bool()> proceed;
        std::size_t buffer = 8192;
    };
    std::expected<void, Error> stream(const Request& request, const StreamHandler& handler);

    const AgentOptions& options() const { return options_; }

private:
    struct Pool;
    std::expected<Response, Error> exchange(const Request& request, std::size_t max_body, const StreamHandler* handler);
    AgentOptions options_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace tidepost::server::net

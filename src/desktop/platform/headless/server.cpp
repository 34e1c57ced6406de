#include "desktop/platform/headless/server.hpp"

#include "api/http.hpp"
#include "api/route.hpp"
#include "config/assets.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "desktop/commands.hpp"
#include "desktop/platform/headless/gate.hpp"
#include "outgoing/image_proxy.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace tidepost::desktop::platform::headless {

namespace {

// httplib parses multipart bodies into parts of its own and leaves the body
// empty; the content type travels under this name past it, so the local
// API reads the body exactly as sent.
constexpr const char* kRawContentType = "X-Tidepost-Raw-Content-Type";
constexpr std::string_view kImagePrefix = "/tidepost-img";
constexpr std::string_view kCommandPrefix = "/__desktop/command/";
constexpr const char* kEventsPath = "/__desktop/events";

// Every answer of this server goes out as it was made. A body handed to the
// library as a provider of known length is sent as is; a plain body would be
// compressed for any client that accepts it, with brotli at its slowest
// level, which costs seconds of CPU for the page's script and gains nothing
// between two programs on one machine.
void send(httplib::Response& to, std::string body, std::string type) {
    if (body.empty()) {
        if (!type.empty()) to.set_header("Content-Type", type);
        return;
    }
    auto kept = std::make_shared<const std::string>(std::move(body));
    to.set_content_provider(kept->size(), type.empty() ? "application/octet-stream" : type,
                            [kept](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                return sink.write(kept->data() + offset, length);
                            });
}

void write(const api::http::Response& from, httplib::Response& to) {
    to.status = from.status;
    std::string type;
    for (auto& [k, v] : from.headers) {
        if (core::util::ascii_iequal(k, "Content-Type")) type = v;
        else to.set_header(k.c_str(), v);
    }
    send(to, from.body, std::move(type));
}

// The body as the client sent it. HTTP/1.1 gives a request that announces
// no body (neither Content-Length nor Transfer-Encoding) an empty one.
// Nothing when reading failed (the status is set then: too large, cut short).
// A body sent with a Content-Encoding reaches the handler decoded, so its
// bytes on the wire say nothing of its size here: the decoded body is held
// to `max` as well, and answered 413 once it passes it.
std::optional<std::string> read_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                                     std::size_t max) {
    std::string body;
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return body;
    bool too_large = false;
    bool ok = reader([&](const char* data, std::size_t n) {
        if (n > max - body.size()) {
            too_large = true;
            return false;
        }
        body.append(data, n);
        return true;
    });
    if (too_large) res.status = 413;
    if (!ok) return std::nullopt;
    return body;
}

// Whether a request comes from a page of this server: a foreign Host (DNS
// rebinding) or a request another site's page makes is refused.
bool from_own_page(std::uint16_t port, const std::string* host, const std::string* origin, const std::string* site) {
    const std::string own = "127.0.0.1:" + std::to_string(port), named = "localhost:" + std::to_string(port);
    if (!host || (*host != own && *host != named)) return false;
    if (origin && *origin != "http://" + own && *origin != "http://" + named) return false;
    return !site || *site == "same-origin" || *site == "none";
}

api::http::Response not_from_own_page() {
    return api::http::into_http(std::unexpected(api::http::ApiError(403, "只接受本机页面的请求")));
}

}  // namespace

struct Server::Thread {
    std::thread t;
};

Server::Server(const core::state::Registry& registry, std::uint16_t port, std::size_t max_body, Gate::Limits limits)
    : registry_(registry), port_(port), max_body_(max_body), limits_(limits) {}

Server::~Server() { stop(); }

void Server::set_bridge(Bridge bridge) { bridge_ = std::make_shared<const Bridge>(std::move(bridge)); }

std::string Server::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::expected<void, std::string> Server::start() {
    if (http_) return std::unexpected(std::string("服务已经启动"));
    http_ = std::make_unique<Gate>(limits_);
    http_->set_payload_max_length(max_body_);
    http_->set_tcp_nodelay(true);  // small answers go out at once, not after a delayed ACK

    // Only pages of this server may call it: a foreign Host (DNS rebinding)
    // or a request another site's page makes is refused before anything runs.
    http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        auto header = [&](const char* name) -> std::optional<std::string> {
            return req.has_header(name) ? std::optional(req.get_header_value(name)) : std::nullopt;
        };
        auto host = header("Host"), origin = header("Origin"), site = header("Sec-Fetch-Site");
        if (!from_own_page(port_, host ? &*host : nullptr, origin ? &*origin : nullptr, site ? &*site : nullptr)) {
            write(not_from_own_page(), res);
            return httplib::Server::HandlerResponse::Handled;
        }
        auto& raw = const_cast<httplib::Request&>(req);  // the request object itself is not const
        raw.headers.erase(kRawContentType);
        if (raw.has_header("Content-Type")) {
            auto type = raw.get_header_value("Content-Type");
            raw.headers.erase("Content-Type");
            raw.headers.emplace(kRawContentType, type);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // The desktop bridge of a page in a browser.
    http_->Post(std::string(kCommandPrefix) + ".*", [this](const httplib::Request& req, httplib::Response& res,
                                                          const httplib::ContentReader& reader) {
        auto body = read_body(req, res, reader, max_body_);
        if (!body) return;
        auto fail = [&](int status, const std::string& text) {
            res.status = status;
            send(res, text, "text/plain; charset=utf-8");
            res.set_header("Cache-Control", "no-store");
        };
        if (!bridge_ || !bridge_->command) return fail(404, "没有桌面桥接");
        auto name = httplib::detail::decode_url(req.path.substr(kCommandPrefix.size()), false);
        auto read = body->empty() ? std::optional(nlohmann::json::object()) : api::http::read_json(*body);
        if (!read) return fail(400, "命令参数不是 JSON");
        auto args = std::move(*read);
        auto answer = std::make_shared<std::promise<core::platform::CommandAnswer>>();
        auto future = answer->get_future();
        core::platform::CommandCall call{name, std::make_shared<const nlohmann::json>(std::move(args)),
                                   [answer](core::platform::CommandAnswer a) { answer->set_value(std::move(a)); }};
        desktop::commands::dispatch(std::move(call), "main", bridge_->command);
        // A command that never answers (an update that restarts the
        // program) holds the connection until the server stops.
        while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
            if (!http_->is_running()) return fail(503, "程序正在退出");
        auto a = future.get();
        if (!a) return fail(400, a.error());
        res.status = 200;
        send(res, core::util::json_text(*a), "application/json");
        res.set_header("Cache-Control", "no-store");
    });
    // The desktop as the person at it sees and uses it.
    auto plain = [](httplib::Response& res, int status, const std::string& text) {
        res.status = status;
        send(res, text, "text/plain; charset=utf-8");
        res.set_header("Cache-Control", "no-store");
    };
    http_->Get("/__desktop/state", [this, plain](const httplib::Request&, httplib::Response& res) {
        if (!bridge_ || !bridge_->desktop_state) return plain(res, 404, "没有桌面桥接");
        send(res, core::util::json_text(bridge_->desktop_state()), "application/json");
        res.set_header("Cache-Control", "no-store");
    });
    http_->Post(R"(/__desktop/notifications/(\d{1,6})/click)", [this, plain](const httplib::Request& req, httplib::Response& res,
                                                                      const httplib::ContentReader& reader) {
        if (!read_body(req, res, reader, max_body_)) return;
        if (!bridge_ || !bridge_->click_notification) return plain(res, 404, "没有桌面桥接");
        if (!bridge_->click_notification(std::stoul(req.matches[1].str()))) return plain(res, 404, "没有这条通知");
        plain(res, 200, "ok");
    });
    http_->Post("/__desktop/focus", [this, plain](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
        auto body = read_body(req, res, reader, max_body_);
        if (!body) return;
        if (!bridge_ || !bridge_->set_focus) return plain(res, 404, "没有桌面桥接");
        auto read = api::http::read_json(*body);
        if (!read || !read->is_object() || !read->contains("focused") || !(*read)["focused"].is_boolean())
            return plain(res, 400, "要 {\"focused\": true 或 false}");
        bridge_->set_focus((*read)["focused"].get<bool>());
        plain(res, 200, "ok");
    });
    // The page's events: a stream kept by the waiting room, never a worker.
    http_->stream_path(kEventsPath, [this](const RequestHead& head, std::shared_ptr<EventSink> sink)
                                        -> std::optional<api::http::Response> {
        if (!from_own_page(port_, api::http::find_header(head.headers, "Host"), api::http::find_header(head.headers, "Origin"),
                           api::http::find_header(head.headers, "Sec-Fetch-Site")))
            return not_from_own_page();
        if (!bridge_ || !bridge_->subscribe) return api::http::Response{404, {{"Cache-Control", "no-store"}}, ""};
        int id = bridge_->subscribe([sink](const std::string& event, const std::string& payload) {
            sink->send("event: " + event + "\ndata: " + payload + "\n\n");
        });
        sink->on_close([bridge = bridge_, id] {
            if (bridge->unsubscribe) bridge->unsubscribe(id);
        });
        return std::nullopt;
    });

    // Mail images: fetched off the request workers, answered when the fetch
    // ends. The mail's own frame is a sandboxed document without an origin
    // of its own, so its image loads come as another site's, with the
    // origin "null"; the route takes them (the host must still be this
    // server's own, another named origin is still refused). Another site's
    // page gains nothing there it could not load itself: the proxy fetches
    // public addresses only and its answers are inert.
    http_->deferred_path(std::string(kImagePrefix), [this](const RequestHead& head, Gate::Respond respond) {
        auto header = [&](const char* name) { return api::http::find_header(head.headers, name); };
        auto host = header("Host"), origin = header("Origin"), site = header("Sec-Fetch-Site"), dest = header("Sec-Fetch-Dest");
        if (dest && *dest == "image") {
            site = nullptr;
            if (origin && *origin == "null") origin = nullptr;
        }
        if (!from_own_page(port_, host, origin, site)) return respond(not_from_own_page());
        api::http::Request r;
        r.method = head.method;
        r.headers = head.headers;
        auto rest = std::string_view(head.target).substr(kImagePrefix.size());
        r.uri = "tidepost-img://localhost" + std::string(rest.starts_with('/') ? rest : "/" + std::string(rest));
        outgoing::image_proxy::handle(std::move(r), std::move(respond));
    });

    auto handler = [this](const httplib::Request& req, httplib::Response& res, std::string body) {
        api::http::Request r;
        r.method = req.method;
        r.body = std::move(body);
        for (auto& [k, v] : req.headers) {
            if (core::util::ascii_iequal(k, kRawContentType)) r.headers.emplace_back("content-type", v);
            else r.headers.emplace_back(k, v);
        }
        std::string_view target = req.target;
        if (target.starts_with(kImagePrefix) && (target.size() == kImagePrefix.size() || target[kImagePrefix.size()] == '/' ||
                                                 target[kImagePrefix.size()] == '?')) {
            // GETs and HEADs of images never come here (see above)
            write(outgoing::image_proxy::status(405), res);
            return;
        }
        // Everything outside the local API is the page: its files, and for
        // every route of the page the page itself.
        if (req.method == "GET" && !req.path.starts_with("/api/") && req.path != "/api") {
            auto file = config::assets::serve(req.path);
            if (!file) {
                res.status = 404;
                send(res, file.error(), "text/plain; charset=utf-8");
                return;
            }
            res.status = 200;
            send(res, std::move(file->bytes), file->content_type);
            return;
        }
        r.uri = base_url() + std::string(target);
        write(api::serve(registry_, std::move(r)), res);
    };
    auto without_body = [handler](const httplib::Request& req, httplib::Response& res) { handler(req, res, req.body); };
    auto with_body = [this, handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        if (auto body = read_body(req, res, reader, max_body_)) handler(req, res, std::move(*body));
    };
    http_->Get(".*", without_body);
    http_->Post(".*", with_body);
    http_->Put(".*", with_body);
    http_->Patch(".*", with_body);
    http_->Delete(".*", with_body);
    http_->Delete(".*", without_body);
    http_->Options(".*", without_body);
    // What the HTTP layer refuses on its own (a malformed request, a body
    // over the limit) carries the local API's error envelope too, and ends
    // the connection: what follows on it is no request to trust. Answers
    // of the handlers (always with a content type) and of the image proxy
    // stay as they are.
    http_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || res.has_header("Content-Type") || std::string_view(req.path).starts_with(kImagePrefix))
            return httplib::Server::HandlerResponse::Unhandled;
        write(api::http::into_http(std::unexpected(api::http::ApiError(res.status, transport_text(res.status)))), res);
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    }));

    // One program per port. The library's own socket options share the port
    // (SO_REUSEPORT), so a second program would bind it too and take part of
    // its connections; only a port still held by closed connections of a
    // program that ended is taken again (a restart on the same port).
    http_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    int bound = port_ == 0 ? http_->bind_to_any_port("127.0.0.1") : (http_->bind_to_port("127.0.0.1", port_) ? port_ : -1);
    const int why = errno;
    if (bound <= 0) {
        http_.reset();
        port_in_use_ = port_ != 0 && why == EADDRINUSE;
        if (port_in_use_)
            return std::unexpected(fmt::format("端口 {} 已被占用，可能另一个 Tidepost 正在用它 / port {} is in use", port_, port_));
        return std::unexpected(fmt::format("端口 {} 用不了", port_));
    }
    port_ = static_cast<std::uint16_t>(bound);
    http_->set_backlog(kBacklog);
    thread_ = std::make_unique<Thread>();
    thread_->t = std::thread([srv = http_.get()] { srv->listen_after_bind(); });
    // The socket already listens (connections wait in its queue); wait for
    // the accept loop so a stop right after start finds it running.
    for (int i = 0; i < 5000 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    core::logging::write("[HEADLESS] 本机接口在 {}", base_url());
    return {};
}

void Server::stop() {
    if (!http_) return;
    http_->stop();
    if (thread_ && thread_->t.joinable()) thread_->t.join();
    http_->shutdown();
    thread_.reset();
    http_.reset();
}

}  // namespace tidepost::desktop::platform::headless

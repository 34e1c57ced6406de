// The local API between the shells and the feature handlers: the route
// table (data: method, path pattern, handler id), the registry in which
// feature modules install their handler functions for those ids, the router
// with its role guard and e-mail visibility check, and the transport that
// turns one shell request into one answer on the shell's worker thread.
//
// The transport names no feature: every subsystem hands its handlers over
// from the install function in its routes.cpp, and start-up hands over what
// the router asks around every request (the guards and the owner key), e.g.
//   api::set_handler("works::detail", [](api::Call& c) { return works::detail(c.state, c.arg(0), c.req.lang); });
// A row whose handler is not installed answers 501 with code "not_built".
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::api {

// What a handler receives: the shared state, the request, and the path
// segments its row passes ("segment 2, segment 4" gives two args).
struct Call {
    const core::state::AppState& state;
    const http::Req& req;
    std::vector<std::string_view> args;

    std::string_view arg(std::size_t i) const { return i < args.size() ? args[i] : std::string_view(); }
};

using Handler = std::function<http::Result(Call&)>;

// One row of the route table.
struct Route {
    std::string_view method;   // "GET", "POST", "PUT", "PATCH" or "DELETE"
    std::string_view path;     // segments after "/api/" joined by "/"; "{id}" matches any one segment
    std::string_view handler;  // handler id, e.g. "works::detail"; "router::…" for the router's own answers
    std::string_view passes;   // what the handler gets besides the state, e.g. "segment 2, request"; "" for nothing
};

// The whole table, fixed at build time.
std::span<const Route> routes();

// Installs `h` for a handler id (replacing one installed before) and gives
// back what was installed before, if anything.
Handler set_handler(std::string_view id, Handler h);
// Removes the handler of `id`; the id answers "not_built" again.
void clear_handler(std::string_view id);

// Calls every subsystem's install function in build order and hands over
// the guards and the owner key; defined by the program's start-up code
// (desktop/handlers.cpp), which knows every subsystem.
void install_handlers();

// Runs `install_handlers` once; the router calls it before its first
// lookup, start-up calls it before anything else may need a handler.
void ensure_installed();

enum class Guard { None, Member, Manager };

// The role guard level of a request, from the guard rules alone.
Guard guard_level(std::string_view method, std::span<const std::string> segments);

// The row a request matches (method, segment count, fixed segments; the
// more specific pattern wins), or nothing.
const Route* match(std::string_view method, std::span<const std::string> segments);

// What the router asks of the features before a handler runs; tests give
// their own.
struct Guards {
    // Connects the caller's space-scoped access and checks its team role
    // (managers only, or any member).
    std::function<std::expected<void, http::ApiError>(const core::state::AppState&, bool managers_only)> require_role;
    // Connects the caller's space-scoped access once and refuses the first
    // of the e-mails (by id, in order) that the caller may not see.
    std::function<std::expected<void, http::ApiError>(const core::state::AppState&, std::span<const std::string_view> ids)>
        require_visible;
};
// The guards start-up handed over (`route` installs first).
Guards default_guards();
void set_guards(Guards guards);

// The owner key of the page cache after a request (the "x-tidepost-owner"
// header), as start-up hands it over; none without it.
using OwnerKey = std::function<std::optional<std::string>(const core::state::AppState&)>;
void set_owner_key(OwnerKey owner);

// Role guard, e-mail visibility, match, handler. Never throws on its own;
// a handler's exception passes through.
http::Result route(const core::state::AppState& state, const http::Req& req);
http::Result route_with(const Guards& guards, const core::state::AppState& state, const http::Req& req);

// One routed request: the handler's result and the owner key read after it.
struct Outcome {
    http::Result result;
    std::optional<std::string> owner;
};

// Runs the router on the calling thread, which blocks for the handler: a
// shell's worker that owns the request already (a loopback server worker,
// the pool task of a scheme request), so the request is handed over once.
// A handler that throws gives 500 "处理请求时出错：…" and no owner.
Outcome run_here(const core::state::AppState& state, const http::Req& req);

// The same on the blocking pool, waited for; a task that is abandoned gives
// the 500 too.
Outcome run(core::state::AppState state, http::Req req);

// The whole local API answer for one shell request: OPTIONS, "starting",
// 404 outside "/api/", routed answers with owner and timing headers. The
// route runs on the calling thread.
http::Response serve(const core::state::Registry& registry, http::Request request);

// The scheme handler for a shell whose callback must return at once: one
// task on the blocking pool serves the request; the answer is delivered
// through `respond`, exactly once, from that task.
void handle_scheme(const core::state::Registry& registry, http::Request request, std::function<void(http::Response)> respond);

}  // namespace tidepost::api
